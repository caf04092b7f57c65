#include "common/module.h"

namespace corvane {

void register_layer(py::module_& m) {
  register_function_type(m);
  register_coroutine_types(m);
}

}  // namespace corvane
