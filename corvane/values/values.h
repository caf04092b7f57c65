// Module corvane.values: value runnables and their configurable-field factories.
#pragma once

#include "common/module.h"

namespace corvane::values {

// What the module's functions need across calls, taken once at import.
struct State {
  py::object logger, json_loads, ensure_config;
  py::object configurable_fields, field, single_option, multi_option;
  py::object runnable_value, runnable_prompt, runnable_pydantic_model;
  // Whether RunnableValue's fields may be written straight into the
  // instance: pydantic's own assignment would only do the same (no
  // assignment validation, not frozen), at several times the cost.
  bool direct_writes = false;

  py::str cast_fn{"cast_fn"}, value{"value"}, values{"values"}, dict_values{"dict_values"}, name{"name"};
  py::str prompt{"prompt"}, messages{"messages"}, json_str{"json_str"}, basemodel{"basemodel"};
  py::str fields_set{"__pydantic_fields_set__"}, update{"update"};
  py::str set_value_prefix{"set_value:"}, prompt_prefix{"RunnablePrompt:\n"};
};

void define_value_runnables(py::module_& m, const Ref<State>& state);
void define_factories(py::module_& m, const Ref<State>& state);

}  // namespace corvane::values
