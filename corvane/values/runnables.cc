// RunnableValue, RunnablePrompt, RunnablePydanticModel: runnables that hand
// back a value configured into their fields, whatever their input.
#include "values/values.h"

namespace corvane::values {

namespace {

// Computes the output of a RunnableValue and writes every cast result, and
// the run name, back into the object: later calls (and the configurable
// wrapper's shared default) see what this call stored.
py::object runnable_value_set_value(const State& s, py::handle self) {
  py::object cast_fn = self.attr(s.cast_fn);
  // A missing cast_fn means str, and the choice is stored so that the field shows what was
  // applied. The type object is borrowed with a new reference, which balances the release when
  // `cast_fn` goes out of scope.
  if (!truthy(cast_fn)) {
    cast_fn = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyUnicode_Type));
    assign(s, s.value_layout, self, s.cast_fn, cast_fn);
  }
  py::object value = self.attr(s.value);
  // Only None counts as unset: 0, False and an empty string are still cast and stored. The stored
  // result is cast again if the same object is invoked again, so cast_fn has to accept its own
  // output, as int does with 5 after "5".
  if (!value.is_none()) {
    value = cast_fn(value);
    assign(s, s.value_layout, self, s.value, value);
  }
  py::object values = self.attr(s.values);
  if (truthy(values)) {
    // The casts go into a new list that replaces the field only once all have succeeded. If one
    // raises, `values` stays as it was, but the cast `value` above has already been stored.
    py::list cast;
    for (py::handle v : values) cast.append(cast_fn(v));
    values = std::move(cast);
    assign(s, s.value_layout, self, s.values, values);
  }
  py::object dict_values = self.attr(s.dict_values);
  if (truthy(dict_values)) {
    // dict.update keeps a repeated key at its first position with the later
    // value, and accepts a mapping or pairs, as configured casts return.
    py::dict merged;
    // Cast items {"a": 1}, {"b": 2} and {"a": 3} merge into {"a": 3, "b": 2}.
    py::object update = merged.attr(s.update);
    for (py::handle item : dict_values) update(cast_fn(item));
    dict_values = std::move(merged);
    assign(s, s.value_layout, self, s.dict_values, dict_values);
  }
  // All three fields are cast and stored, but one is returned: `value` unless it is None, then a
  // non-empty `values`, then `dict_values`, even if empty. With value "5", values ["1"] and
  // cast_fn int, the result is 5 while `values` becomes [1].
  py::object output = !value.is_none() ? value : truthy(values) ? values : dict_values;
  assign(s, s.value_layout, self, s.name, concat(s.set_value_prefix, text_prefix(output, 10)));
  return output;
}

// Does what `basemodel(**members)` does in Python, including its TypeError when the JSON text
// holds something other than an object: "[1]" parses to a list and is refused here, before
// basemodel is called. Field validation is left to basemodel's own constructor.
py::object call_with_json_members(py::handle basemodel, py::handle members) {
  if (!PyDict_Check(members.ptr())) {
    std::string callee = utf8(py::str(py::getattr(basemodel, "__qualname__", py::repr(basemodel))));
    raise(PyExc_TypeError, callee + "() argument after ** must be a mapping, not " + type_name(members));
  }
  return call(basemodel, py::tuple(), members);
}

}  // namespace

// Makes the three classes on the module's RunnableSerializable and keeps them in the state. Each
// __init__ is created before its layout is filled, which works because it holds only a pointer to
// the layout member and reads it when an instance is made.
void define_value_runnables(py::module_& m, const Ref<State>& state) {
  py::object base = m.attr("RunnableSerializable");
  py::object none = py::none();

  state->runnable_value = make_model_class(
      m, ClassSpec{
             "RunnableValue",
             base,
             {
                 {"value", "Optional[str]", none},
                 {"values", "Optional[List[Optional[str]]]", py::list()},
                 {"dict_values", "Optional[List[Optional[str]]]", py::list()},
                 {"cast_fn", "Callable", none},
             },
             {
                 {"__init__", unvalidated_init(m, state, &State::value_layout, "RunnableValue")},
                 {"invoke",
                  Def(m, "invoke")
                      .qualname("RunnableValue.invoke")
                      .params({arg("self"), arg("input", "Dict"), arg("config", "Optional[RunnableConfig]", none)})
                      .plain([state](Args& a) {
                        auto [self, input, config] = a.take<3>();
                        // Input and config are both dropped, so this invoke reports no run of its
                        // own to callbacks in the config.
                        return runnable_value_set_value(*state, self);
                      })},
                 {"set_value",
                  Def(m, "set_value").qualname("RunnableValue.set_value").params({arg("self")}).plain([state](Args& a) {
                    auto [self] = a.take<1>();
                    return runnable_value_set_value(*state, self);
                  })},
             },
         });

  // Shared by invoke and set_value; it only reads the fields and writes nothing back, unlike
  // RunnableValue. An empty prompt string still wins over `messages`, since only None counts as
  // unset.
  auto prompt_set_value = [state](py::handle self) -> py::object {
    const State& s = *state;
    py::object prompt = self.attr(s.prompt);
    // The explicit py::object gives both branches one type, as attr() returns an accessor and not
    // an object.
    py::object output = !prompt.is_none() ? prompt : py::object(self.attr(s.messages));
    log_line(s.logger, "debug", concat(s.prompt_prefix, py::str(output)));
    return output;
  };
  state->runnable_prompt = make_model_class(
      m, ClassSpec{
             "RunnablePrompt",
             base,
             {
                 {"prompt", "Optional[str]", none},
                 {"messages", "Optional[List[Dict]]", py::list()},
             },
             {
                 {"__init__", unvalidated_init(m, state, &State::prompt_layout, "RunnablePrompt")},
                 {"invoke",
                  Def(m, "invoke")
                      .qualname("RunnablePrompt.invoke")
                      .params({arg("self"), arg("input", "Any"), arg("config", "Optional[RunnableConfig]", none)})
                      .plain([prompt_set_value](Args& a) {
                        auto [self, input, config] = a.take<3>();
                        return prompt_set_value(self);
                      })},
                 {"set_value", Def(m, "set_value")
                                   .qualname("RunnablePrompt.set_value")
                                   .params({arg("self")})
                                   .plain([prompt_set_value](Args& a) {
                                     auto [self] = a.take<1>();
                                     return prompt_set_value(self);
                                   })},
             },
         });

  state->runnable_pydantic_model = make_model_class(
      m, ClassSpec{
             "RunnablePydanticModel",
             base,
             {
                 {"json_str", "Optional[str]", none},
                 {"basemodel", "Optional[Type[BaseModel]]", none},
             },
             {
                 {"__init__", unvalidated_init(m, state, &State::model_layout, "RunnablePydanticModel")},
                 {"invoke",
                  Def(m, "invoke")
                      .qualname("RunnablePydanticModel.invoke")
                      .params({arg("self"), arg("input", "Dict"), arg("config", "Optional[RunnableConfig]", none)})
                      .plain([state](Args& a) -> py::object {
                        auto [self, input, config] = a.take<3>();
                        py::object ensured = state->ensure_config(config);
                        // Going through _call_with_config makes this call a LangChain run with its
                        // callbacks. set_value is fetched from self, so a subclass's override is
                        // the one that runs.
                        return self.attr("_call_with_config")(self.attr("set_value"), input, ensured);
                      })},
                 {"set_value", Def(m, "set_value")
                                   .qualname("RunnablePydanticModel.set_value")
                                   .params({arg("self"), arg("input"), arg("config")})
                                   .plain([state](Args& a) -> py::object {
                                     auto [self, input, config] = a.take<3>();
                                     const State& s = *state;
                                     py::object json_str = self.attr(s.json_str);
                                     py::object basemodel = self.attr(s.basemodel);
                                     // With no JSON text, None or empty, the configured basemodel
                                     // itself is returned, not an instance built from it. With
                                     // '{"a": 1}' the result is basemodel(a=1).
                                     if (truthy(json_str))
                                       return call_with_json_members(basemodel, s.json_loads(json_str));
                                     return basemodel;
                                   })},
             },
         });

  // Describing needs the finished classes, and comes before publishing so that callers find the
  // layouts filled. Run it once per layout, because it appends to the field list without clearing
  // it.
  describe_layout(m, state->value_layout, state->runnable_value);
  describe_layout(m, state->prompt_layout, state->runnable_prompt);
  describe_layout(m, state->model_layout, state->runnable_pydantic_model);
  publish(m, "RunnableValue", state->runnable_value);
  publish(m, "RunnablePrompt", state->runnable_prompt);
  publish(m, "RunnablePydanticModel", state->runnable_pydantic_model);
}

}  // namespace corvane::values
