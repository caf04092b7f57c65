// Small text helpers on the interpreter's own str.
#pragma once

#include "common/py.h"

namespace corvane {

// The first `n` characters of str(value) (all of it when shorter).
py::str text_prefix(py::handle value, Py_ssize_t n);

// a + b for two str objects.
py::str concat(py::handle a, py::handle b);

}  // namespace corvane
