/*
 * Builds Python classes at run time by filling a namespace dict and calling a metaclass on it,
 * either from annotated fields and methods or from ready-made members.
 */
#include "common/model.h"

#include "common/errors.h"
#include "common/function.h"

namespace corvane {

py::object make_model_class(py::module_& m, ClassSpec spec) {
  py::dict ns;
  ns["__module__"] = m.attr("__name__");
  ns["__qualname__"] = spec.name;
  py::dict annotations;
  for (const Field& f : spec.fields) annotations[py::str(f.name)] = py::str(f.annotation);
  ns["__annotations__"] = annotations;
  for (const Field& f : spec.fields) ns[py::str(f.name)] = f.default_value;
  // A method's qualified name is the class's, as a class statement makes it.
  for (auto& [name, method] : spec.methods) {
    // With class `Chain`, method `run` becomes `Chain.run`; what is_function rejects is stored
    // under its name unchanged.
    if (is_function(method)) set_qualname(method, spec.name + "." + name);
    ns[py::str(name)] = method;
  }

  py::object metaclass = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(Py_TYPE(spec.base.ptr())));
  py::object cls = metaclass(spec.name, py::make_tuple(spec.base), ns);
  // A text that does not resolve must fail the import, not the first use.
  if (!truthy(py::getattr(cls, "__pydantic_complete__", py::bool_(true))))
    cls.attr("model_rebuild")(py::arg("raise_errors") = true);
  return cls;
}

py::object plain_class(const py::module_& m, py::str name, py::handle doc, py::dict members, py::handle base) {
  // Passing a py::dict by value shares the dict, so the caller's own object gains these three
  // keys, replacing any already there.
  members["__module__"] = m.attr("__name__");
  members["__qualname__"] = name;
  members["__doc__"] = doc;
  PyObject* bases_of = base ? base.ptr() : reinterpret_cast<PyObject*>(&PyBaseObject_Type);
  py::object type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type));
  return type(name, py::make_tuple(py::reinterpret_borrow<py::object>(bases_of)), members);
}

}  // namespace corvane
