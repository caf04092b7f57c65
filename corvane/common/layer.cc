/*
 * Runs a module's init at import, once the function and coroutine types are registered, and turns
 * any C++ exception into a set Python error and -1.
 */
#include "common/module.h"

namespace corvane {

void register_layer(py::module_& m) {
  register_function_type(m);
  register_coroutine_types(m);
}

int exec_module(PyObject* module, void (*init)(py::module_&)) {
  try {
    auto m = py::reinterpret_borrow<py::module_>(module);
    register_layer(m);
    try {
      init(m);
    } catch (py::error_already_set& e) {
      label_import_failure(m, e);
      throw;
    }
    return 0;
  } catch (py::error_already_set& e) {
    e.restore();
  } catch (py::builtin_exception& e) {
    // Caught ahead of its base std::exception, so a py::type_error stays a TypeError instead of
    // becoming an ImportError.
    e.set_error();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_ImportError, e.what());
  } catch (...) {
    // Nothing may unwind into the interpreter's import machinery.
    PyErr_SetString(PyExc_ImportError, "unknown C++ exception while initialising the module");
  }
  return -1;
}

}  // namespace corvane
