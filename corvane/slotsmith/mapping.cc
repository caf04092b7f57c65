// Slotsmith.map: one named mapping specification of the section turned into
// a value, bare or wrapped as {name: value}.
#include "slotsmith/slotsmith.h"

namespace corvane::slotsmith {

namespace {

bool equals(py::handle a, const char* text) {
  if (!PyUnicode_Check(a.ptr())) {
    int r = PyObject_RichCompareBool(a.ptr(), py::str(text).ptr(), Py_EQ);
    if (r < 0) throw py::error_already_set();
    return r == 1;
  }
  return PyUnicode_CompareWithASCIIString(a.ptr(), text) == 0;
}

py::object wrap(py::handle name, py::object value) {
  if (!truthy(name)) return value;
  py::dict wrapped;
  wrapped[name] = value;
  return wrapped;
}

py::object call(py::handle callee, py::handle value, py::dict kwargs) {
  PyObject* result = PyObject_Call(callee.ptr(), py::make_tuple(value).ptr(), kwargs.ptr());
  if (!result) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(result);
}

}  // namespace

py::object map(py::handle self, py::handle name, py::handle key, py::dict kwargs) {
  py::object mappings = self.attr("mappings");
  int present = PySequence_Contains(mappings.ptr(), key.ptr());
  if (present < 0) throw py::error_already_set();
  if (!present) application_error("wrong key not in mappings: ", key);

  py::object spec = mappings[key];
  py::object type = spec[py::str("type")];
  if (equals(type, "kwargs")) {
    py::object entry = spec[name];
    py::object convert = lookup_type(entry[py::str("type")]);
    return wrap(name, convert(entry[py::str("value")]));
  }
  if (equals(type, "class")) {
    py::object fields = self.attr("fields");
    py::dict map_kwargs;
    py::object specs = spec[py::str("kwargs")];
    for (py::handle keyword : specs) {
      py::object value_spec = specs[keyword];
      py::object value_type = value_spec[py::str("type")];
      if (equals(value_type, "variable")) {
        map_kwargs[keyword] = fields[value_spec[py::str("value")]];
      } else {
        py::object convert = lookup_type(value_type);
        map_kwargs[keyword] = convert(value_spec[py::str("value")]);
      }
    }
    py::object cls = self.attr("globals")[spec[py::str("class")]];
    for (auto item : kwargs) {
      int duplicate = PyDict_Contains(map_kwargs.ptr(), item.first.ptr());
      if (duplicate < 0) throw py::error_already_set();
      if (duplicate)
        raise(PyExc_TypeError,
              "create_variable() got multiple values for keyword argument '" + text_of(item.first) + "'");
      map_kwargs[item.first] = item.second;
    }
    return wrap(name, create_variable(cls, map_kwargs));
  }
  py::object convert = lookup_type(type);
  return wrap(name, call(convert, spec[py::str("value")], kwargs));
}

}  // namespace corvane::slotsmith
