// Start-up helpers: modules import what they use when they are imported.
// Every helper throws the import's own error, so a missing host module makes
// the importing corvane module fail with that error and stay unavailable.
#pragma once

#include "common/py.h"

namespace corvane {

// import `module` (absolute name, e.g. "utils.logger").
py::module_ import(const char* module);

// getattr(import(module), attr)
py::object import_attr(const char* module, const char* attr);

// A module of this package, relative to `self` (e.g. "values" from
// corvane.notices gives corvane.values): siblings and the host-supplied
// package modules "protocol", "models", "utils".
py::module_ import_relative(const py::module_& self, const char* name);

// Bind `value` as a module global and return it, so that annotation texts of
// classes made in this module resolve against it as they would in Python.
py::object publish(py::module_& m, const char* name, py::object value);

}  // namespace corvane
