// Module corvane.values: value runnables and their configurable-field factories.
#pragma once

#include <vector>

#include "common/module.h"

namespace corvane::values {

// How the instances of one value class are made and written without
// pydantic's Python code (construct.cc): its fields in pydantic's order with
// their defaults, and whether the class has none of what that code handles
// beyond plain fields. The configurable wrapper makes a new instance of its
// value runnable on every call with a configured value, and RunnableValue
// writes its results back on every call, so both are on every call's path.
struct Layout {
  struct Slot {
    py::str name;
    py::object default_value;
    bool fresh_list;  // the default is an empty list; each instance gets its own
  };
  std::vector<Slot> fields;
  PyTypeObject* cls = nullptr;  // the class described (its subclasses may add anything)
  bool direct_init = false;     // false: instances are made by model_construct
  bool direct_writes = false;   // false: fields are written through setattr
};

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
  Layout value_layout, prompt_layout, model_layout;
};

// __init__(self, **data) of the value class `state.*layout` describes: the
// instance model_construct would make.
py::object unvalidated_init(py::module_& m, const Ref<State>& state, Layout State::* layout, const std::string& owner);
// Fills `layout` from `cls`, the class made with that __init__.
void describe_layout(const py::module_& m, Layout& layout, py::handle cls);
// setattr(self, key, value) for the field `key` of an instance of the class
// `layout` describes, as pydantic's assignment does it.
void assign(const State& s, const Layout& layout, py::handle self, py::handle key, py::handle value);

void define_value_runnables(py::module_& m, const Ref<State>& state);
void define_factories(py::module_& m, const Ref<State>& state);

}  // namespace corvane::values
