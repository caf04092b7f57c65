// Module corvane.values: value runnables and their configurable-field factories.
#include "values/values.h"

namespace {

using corvane::AtImport;

// The annotation texts and method bodies of this module name these.
const corvane::Import kImports[] = {
    {"logger", "utils.logger", "logger", AtImport},
    {"json", "json", nullptr, AtImport},
    {"Any", "typing", "Any", AtImport},
    {"Callable", "typing", "Callable", AtImport},
    {"Dict", "typing", "Dict", AtImport},
    {"List", "typing", "List", AtImport},
    {"Optional", "typing", "Optional", AtImport},
    {"Type", "typing", "Type", AtImport},
    {"Union", "typing", "Union", AtImport},
    {"BaseModel", "pydantic", "BaseModel", AtImport},
    {"RunnableSerializable", "langchain_core.runnables", "RunnableSerializable", AtImport},
    {"RunnableConfig", "langchain_core.runnables", "RunnableConfig", AtImport},
    {"ConfigurableField", "langchain_core.runnables", "ConfigurableField", AtImport},
    {"ConfigurableFieldSingleOption", "langchain_core.runnables", "ConfigurableFieldSingleOption", AtImport},
    {"ConfigurableFieldMultiOption", "langchain_core.runnables", "ConfigurableFieldMultiOption", AtImport},
    {"ensure_config", "langchain_core.runnables", "ensure_config", AtImport},
    {"RunnableConfigurableFields", "langchain_core.runnables.configurable", "RunnableConfigurableFields", AtImport},
};

}  // namespace

namespace corvane::values {

// The order matters. bind_imports comes first because the State constructor and the class
// definitions read the bound names from the module, and would find no such attribute otherwise.
// The runnables come before the factories, whose bodies look up the finished classes in the same
// state.
void define(py::module_& m) {
  bind_imports(m, kImports);
  // The State copies the imported objects out of the module once, so rebinding a name such as
  // `ConfigurableField` in the module later does not change what the factories use. The published
  // functions keep the state alive after this returns.
  auto state = make_state<values::State>(m, m);
  values::define_value_runnables(m, state);
  values::define_factories(m, state);
}

}  // namespace corvane::values

CORVANE_MODULE(values, m) { corvane::values::define(m); }
