// Module entry point for every corvane module.
//
//   CORVANE_MODULE(values, m) { corvane::values::define(m); }
//
// (every module's body is a `define` in its namespace) defines the
// interpreter's PyInit_values with multi-phase initialisation, so
// the module is already in sys.modules while its body runs and pydantic finds
// its globals. The binding layer's own types are registered before the body
// runs. An error raised by the body fails the import with that very error
// (not a wrapper), and the interpreter then drops the half-made module.
#pragma once

#include "common/coro.h"
#include "common/errors.h"
#include "common/function.h"
#include "common/helpers.h"
#include "common/imports.h"
#include "common/lock.h"
#include "common/log.h"
#include "common/model.h"
#include "common/py.h"
#include "common/state.h"
#include "common/text.h"

namespace corvane {
void register_layer(py::module_& m);

// Runs `init` on the module being executed; returns -1 with the error set.
int exec_module(PyObject* module, void (*init)(py::module_&));
}  // namespace corvane

#define CORVANE_MODULE(name, variable)                                                                              \
  static void corvane_init_##name(py::module_& variable);                                                           \
  static int corvane_exec_##name(PyObject* module) { return ::corvane::exec_module(module, &corvane_init_##name); } \
  extern "C" PYBIND11_EXPORT PyObject* PyInit_##name() {                                                            \
    static PyModuleDef_Slot slots[] = {{Py_mod_exec, reinterpret_cast<void*>(&corvane_exec_##name)}, {0, nullptr}}; \
    static PyModuleDef def = {PyModuleDef_HEAD_INIT, #name, nullptr, 0, nullptr, slots, nullptr, nullptr, nullptr}; \
    return PyModuleDef_Init(&def);                                                                                  \
  }                                                                                                                 \
  static void corvane_init_##name(py::module_& variable)
