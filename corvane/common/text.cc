#include "common/text.h"

namespace corvane {

py::str text_prefix(py::handle value, Py_ssize_t n) {
  py::str text(value);
  if (PyUnicode_GET_LENGTH(text.ptr()) <= n) return text;
  PyObject* prefix = PyUnicode_Substring(text.ptr(), 0, n);
  if (!prefix) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(prefix);
}

py::str concat(py::handle a, py::handle b) {
  PyObject* joined = PyUnicode_Concat(a.ptr(), b.ptr());
  if (!joined) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(joined);
}

}  // namespace corvane
