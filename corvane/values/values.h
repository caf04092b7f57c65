// Module corvane.values: value runnables and their configurable-field factories.
#pragma once

#include "common/module.h"

namespace corvane::values {

// What the module's functions need across calls, taken once at import from
// the names the module bound.
struct State {
  explicit State(const py::module_& m)
      : logger(m.attr("logger")),
        json_loads(m.attr("json").attr("loads")),
        ensure_config(m.attr("ensure_config")),
        configurable_fields(m.attr("RunnableConfigurableFields")),
        field(m.attr("ConfigurableField")),
        single_option(m.attr("ConfigurableFieldSingleOption")),
        multi_option(m.attr("ConfigurableFieldMultiOption")) {}

  py::object logger, json_loads, ensure_config;
  py::object configurable_fields, field, single_option, multi_option;
  py::object runnable_value, runnable_prompt, runnable_pydantic_model;

  Key cast_fn{"cast_fn"}, value{"value"}, values{"values"}, dict_values{"dict_values"}, name{"name"};
  Key prompt{"prompt"}, messages{"messages"}, json_str{"json_str"}, basemodel{"basemodel"};
  Key fields_set{"__pydantic_fields_set__"}, update{"update"};
  Key dict{"__dict__"}, extra{"__pydantic_extra__"}, private_{"__pydantic_private__"};
  Key set_value_prefix{"set_value:"}, prompt_prefix{"RunnablePrompt:\n"};
};

// __init__(self, **data) of a value class: the instance model_construct
// would make.
py::object unvalidated_init(py::module_& m, const Ref<State>& state, const std::string& owner);

void define_value_runnables(py::module_& m, const Ref<State>& state);
void define_factories(py::module_& m, const Ref<State>& state);

}  // namespace corvane::values
