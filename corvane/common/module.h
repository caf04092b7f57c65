// Module entry point for every corvane module.
//
//   CORVANE_MODULE(values, m) { ... }
//
// expands to the interpreter's PyInit_values (multi-phase initialisation, so
// the module is already in sys.modules while its body runs and pydantic finds
// its globals) and registers the binding layer's own types in the module
// before the body runs. An exception thrown by the body fails the import
// with that error.
#pragma once

#include "common/coro.h"
#include "common/errors.h"
#include "common/function.h"
#include "common/imports.h"
#include "common/model.h"
#include "common/py.h"

namespace corvane {
void register_layer(py::module_& m);
}

#define CORVANE_MODULE(name, variable)                    \
  static void corvane_init_##name(py::module_& variable); \
  PYBIND11_MODULE(name, module_object) {                  \
    ::corvane::register_layer(module_object);             \
    corvane_init_##name(module_object);                   \
  }                                                       \
  static void corvane_init_##name(py::module_& variable)
