// Common includes and names for the binding layer.
//
// GIL rules, everywhere in corvane:
//  * every function called from Python runs with the GIL held;
//  * py::object handles are only created, copied or dropped with the GIL held;
//  * the GIL is released (py::gil_scoped_release) only around plain C++ work
//    on C++ values, never while a py::object is touched.
#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <string>
#include <string_view>

namespace py = pybind11;

namespace corvane {

inline bool truthy(py::handle value) {
  int r = PyObject_IsTrue(value.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

}  // namespace corvane
