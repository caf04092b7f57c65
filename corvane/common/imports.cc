#include "common/imports.h"

#include "common/text.h"

namespace corvane {

py::module_ import(const char* module) { return py::module_::import(module); }

py::module_ import(const py::module_& self, const char* from) {
  if (from[0] != '.') return import(from);
  std::string own = text_of(self.attr("__name__"));
  auto dot = own.rfind('.');
  std::string package = dot == std::string::npos ? own : own.substr(0, dot);
  return py::module_::import((package + from).c_str());
}

void relabel(const py::module_& m, const std::string& what, py::error_already_set& e) {
  py::object error = e.value();
  if (!error) return;
  std::string label = text_of(m.attr("__name__")) + " needs " + what + ": ";
  py::str text = concat(py::str(label), py::str(error));
  // The message changes, the exception object (and so its class, its other
  // attributes and its traceback) stays the one raised.
  py::tuple args = error.attr("args");
  py::list new_args;
  new_args.append(text);
  for (size_t i = 1; i < args.size(); ++i) new_args.append(args[i]);
  error.attr("args") = py::tuple(new_args);
  if (PyObject_TypeCheck(error.ptr(), reinterpret_cast<PyTypeObject*>(PyExc_ImportError)))
    error.attr("msg") = text;  // ImportError shows `msg`, not `args`
}

void bind_imports(py::module_& m, const Import* table, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    const Import& entry = table[i];
    std::string what = entry.attr ? std::string(entry.from) + "." + entry.attr : std::string(entry.from);
    if (entry.from[0] == '.') what = "corvane" + what;
    py::object value = needs(m, what, [&]() -> py::object {
      py::module_ source = import(m, entry.from);
      return entry.attr ? py::object(source.attr(entry.attr)) : py::object(source);
    });
    m.attr(entry.name) = value;
  }
}

ModuleRef::ModuleRef(const py::module_& m) : name_(m.attr("__name__")) {
  PyObject* ref = PyWeakref_NewRef(m.ptr(), nullptr);
  if (!ref) throw py::error_already_set();
  ref_ = py::reinterpret_steal<py::object>(ref);
}

py::module_ ModuleRef::operator()() const {
  PyObject* m = PyWeakref_GetObject(ref_.ptr());
  if (!m) throw py::error_already_set();
  if (m == Py_None) {
    PyErr_SetObject(PyExc_ReferenceError, concat(name_, py::str(" was unloaded: its functions cannot run")).ptr());
    throw py::error_already_set();
  }
  return py::reinterpret_borrow<py::module_>(m);
}

py::object publish(py::module_& m, const char* name, py::object value) {
  m.attr(name) = value;
  return value;
}

}  // namespace corvane
