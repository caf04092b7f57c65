#include "common/text.h"
#include "slotsmith/slotsmith.h"

namespace corvane::slotsmith {

Bindings& bindings() {
  static Bindings* instance = new Bindings();
  return *instance;
}

namespace {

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

void build_type_names(py::module_& m) {
  py::dict table;
  py::module_ builtins = import("builtins");
  for (const char* name : kBuiltins) table[py::str(name)] = builtins.attr(name);
  for (const char* name : kModuleNames) table[py::str(name)] = m.attr(name);
  bindings().type_names = table;
}

}  // namespace

py::object lookup_type(py::handle name) {
  if (PyUnicode_Check(name.ptr())) {
    PyObject* found = PyDict_GetItemWithError(bindings().type_names.ptr(), name.ptr());
    if (found) return py::reinterpret_borrow<py::object>(found);
    if (PyErr_Occurred()) throw py::error_already_set();
  }
  py::str shown = PyUnicode_Check(name.ptr()) ? concat(message("'", name), py::str("'")) : py::repr(name);
  py::object error =
      py::reinterpret_borrow<py::object>(PyExc_NameError)(concat(message("name ", shown), py::str(" is not defined")));
  py::setattr(error, "name", name);
  raise_object(error);
}

py::str message(const char* prefix, py::handle value) { return concat(py::str(prefix), py::str(value)); }

[[noreturn]] void application_error(const char* prefix, py::handle value) {
  raise_object(bindings().application_error(message(prefix, value)));
}

}  // namespace corvane::slotsmith

CORVANE_MODULE(slotsmith, m) {
  using namespace corvane;
  using namespace corvane::slotsmith;
  py::module_ values = import_relative(m, "values");
  for (const char* name : {"create_config_runnable", "create_single_config_runnable", "create_multi_config_runnable"})
    publish(m, name, values.attr(name));
  publish(m, "get_configs", import_attr("configs", "get_configs"));
  publish(m, "Parameters", import_attr("configs", "Parameters"));
  publish(m, "ApplicationError", import_attr("utils.exceptions", "ApplicationError"));
  publish(m, "logger", import_attr("utils.logger", "logger"));
  publish(m, "Runnable", import_attr("langchain_core.runnables", "Runnable"));
  publish(m, "RunnableLambda", import_attr("langchain_core.runnables", "RunnableLambda"));
  publish(m, "identity", import_attr("langchain_core.runnables.passthrough", "identity"));
  for (const char* name : {"Any", "Dict", "List", "Union", "Optional", "Literal", "Tuple", "Callable"})
    publish(m, name, import_attr("typing", name));
  publish(m, "lru_cache", import_attr("functools", "lru_cache"));

  Bindings& b = bindings();
  b.application_error = m.attr("ApplicationError");
  b.create_config_runnable = m.attr("create_config_runnable");
  b.create_single_config_runnable = m.attr("create_single_config_runnable");
  b.create_multi_config_runnable = m.attr("create_multi_config_runnable");

  define_memo(m);
  define_loader(m);
  define_factory_class(m);
  build_type_names(m);
}
