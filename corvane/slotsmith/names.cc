// The names configuration text may give for a callable, and the errors for
// a name or a type it may not give. The loader, the factory and its mappings
// all look names up here, apart from the module's import, which only fills
// the table.
#include "slotsmith/slotsmith.h"

namespace corvane::slotsmith {

namespace {

// Names the configuration may give for a callable. Built-ins are limited to
// types and conversions: nothing that evaluates or compiles text, imports,
// opens files or reads input.
const char* const kBuiltins[] = {"str", "int",       "float", "bool",    "list", "dict",  "tuple",
                                 "set", "frozenset", "bytes", "complex", "abs",  "round", "min",
                                 "max", "sum",       "len",   "sorted",  "repr"};

// The module's own top-level names that the table also holds.
const char* const kModuleNames[] = {"get_configs",
                                    "Parameters",
                                    "create_config_runnable",
                                    "create_single_config_runnable",
                                    "create_multi_config_runnable",
                                    "Runnable",
                                    "RunnableLambda",
                                    "identity",
                                    "Any",
                                    "Dict",
                                    "List",
                                    "Union",
                                    "Optional",
                                    "Literal",
                                    "Tuple",
                                    "Callable",
                                    "ApplicationError",
                                    "lru_cache",
                                    "logger",
                                    "_create_variable_cached",
                                    "create_variable",
                                    "load_config",
                                    "reload_config",
                                    "Slotsmith"};

}  // namespace

py::dict type_names(py::module_& m) {
  py::dict table;
  py::module_ builtins = import("builtins");
  for (const char* name : kBuiltins) table[py::str(name)] = builtins.attr(name);
  for (const char* name : kModuleNames) table[py::str(name)] = m.attr(name);
  return table;
}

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
  raise_with(s.application_error, prefixed(prefix, value));
}

}  // namespace corvane::slotsmith
