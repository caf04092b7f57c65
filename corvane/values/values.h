// Module corvane.values: value runnables and their configurable-field factories.
#pragma once

#include "common/module.h"

namespace corvane::values {

struct ValueClasses {
  py::object runnable_value, runnable_prompt, runnable_pydantic_model;
};

ValueClasses define_value_runnables(py::module_& m);
void define_factories(py::module_& m, const ValueClasses& classes);

}  // namespace corvane::values
