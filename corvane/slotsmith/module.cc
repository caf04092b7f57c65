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

// Names the configuration may give for a callable. Built-ins are limited to
// types and conversions: nothing that evaluates or compiles text, imports,
// opens files or reads input.
const char* const kBuiltins[] = {"str",   "int",   "float", "bool", "list",  "dict",   "tuple",    "set",
                                 "frozenset", "bytes", "complex", "abs", "round", "min", "max", "sum",
                                 "len",   "sorted", "repr"};

// The module's own top-level names that the table also holds.
const char* const kModuleNames[] = {
    "get_configs",       "Parameters",  "create_config_runnable", "create_single_config_runnable",
    "create_multi_config_runnable", "Runnable", "RunnableLambda", "identity", "Any", "Dict", "List", "Union",
    "Optional",          "Literal",     "Tuple",    "Callable",  "ApplicationError", "lru_cache", "logger",
    "_create_variable_cached", "create_variable", "load_config", "reload_config", "Slotsmith"};

py::dict type_names(py::module_& m) {
  py::dict table;
  py::module_ builtins = import("builtins");
  for (const char* name : kBuiltins) table[py::str(name)] = builtins.attr(name);
  for (const char* name : kModuleNames) table[py::str(name)] = m.attr(name);
  return table;
}

}  // namespace

py::object lookup_type(const State& s, py::handle name) {
  if (PyUnicode_Check(name.ptr()))
    if (py::object found = find(s.type_names, name)) return found;
  py::str shown = PyUnicode_Check(name.ptr()) ? concat(concat(py::str("'"), name), py::str("'")) : py::repr(name);
  py::object error = py::reinterpret_borrow<py::object>(PyExc_NameError)(
      concat(concat(py::str("name "), shown), py::str(" is not defined")));
  py::setattr(error, "name", name);
  raise_object(error);
}

[[noreturn]] void application_error(const State& s, const char* prefix, py::handle value) {
  raise_object(s.application_error(concat(py::str(prefix), py::str(value))));
}

}  // namespace corvane::slotsmith

CORVANE_MODULE(slotsmith, m) {
  using namespace corvane;
  using namespace corvane::slotsmith;
  bind_imports(m, kImports);
  auto state = make_state<State>(m);
  state->application_error = m.attr("ApplicationError");
  state->create_config_runnable = m.attr("create_config_runnable");
  state->create_single_config_runnable = m.attr("create_single_config_runnable");
  state->create_multi_config_runnable = m.attr("create_multi_config_runnable");
  state->cache_info = m.attr("_CacheInfo");

  define_memo(m, state);
  define_loader(m, state);
  define_factory_class(m, state);
  state->type_names = type_names(m);
}
