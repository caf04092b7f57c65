// Module corvane.slotsmith: configuration loading, the variable factory and
// the type-name table that configuration text names its callables from.
#include "slotsmith/slotsmith.h"

namespace corvane::slotsmith {

namespace {

using corvane::AtImport;
using corvane::PerCall;

// Every entry is also a name of the type-name table.
const Import kImports[] = {
    {"create_config_runnable", ".values", "create_config_runnable", AtImport},
    {"create_single_config_runnable", ".values", "create_single_config_runnable", AtImport},
    {"create_multi_config_runnable", ".values", "create_multi_config_runnable", AtImport},
    {"get_configs", "configs", "get_configs", PerCall},
    {"Parameters", "configs", "Parameters", AtImport},
    {"ApplicationError", "utils.exceptions", "ApplicationError", AtImport},
    {"logger", "utils.logger", "logger", AtImport},
    {"Runnable", "langchain_core.runnables", "Runnable", AtImport},
    {"RunnableLambda", "langchain_core.runnables", "RunnableLambda", AtImport},
    {"identity", "langchain_core.runnables.passthrough", "identity", AtImport},
    {"Any", "typing", "Any", AtImport},
    {"Dict", "typing", "Dict", AtImport},
    {"List", "typing", "List", AtImport},
    {"Union", "typing", "Union", AtImport},
    {"Optional", "typing", "Optional", AtImport},
    {"Literal", "typing", "Literal", AtImport},
    {"Tuple", "typing", "Tuple", AtImport},
    {"Callable", "typing", "Callable", AtImport},
    {"lru_cache", "functools", "lru_cache", AtImport},
    {"_CacheInfo", "functools", "_CacheInfo", AtImport},
};

}  // namespace

// Runs once at import, and the order matters: imports are bound before the state reads them off
// `m`, and the functions and class are published before the name table collects them.
void define(py::module_& m) {
  bind_imports(m, kImports);
  auto state = make_state<State>(m);
  // These attributes are copied into the state now, so replacing one on the module later does not
  // change what the loader, the factory or the errors use. The loader's get_configs differs: it is
  // read from the module on each call.
  state->application_error = m.attr("ApplicationError");
  state->create_config_runnable = m.attr("create_config_runnable");
  state->create_single_config_runnable = m.attr("create_single_config_runnable");
  state->create_multi_config_runnable = m.attr("create_multi_config_runnable");
  state->cache_info = m.attr("_CacheInfo");

  define_memo(m, state);
  define_loader(m, state);
  define_factory_class(m, state);
  // Comes last because type_names() reads create_variable, load_config, reload_config and
  // Slotsmith off `m`, and a missing attribute would fail the import. The functions defined above
  // already hold the state but look names up only when called, so they see the filled table.
  state->type_names = type_names(m);
}

}  // namespace corvane::slotsmith

CORVANE_MODULE(slotsmith, m) { corvane::slotsmith::define(m); }
