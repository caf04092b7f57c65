// The four factories that wrap a value runnable in LangChain's
// RunnableConfigurableFields, so that the run configuration's `configurable`
// entries choose its value per call. They build and return; nothing is
// copied, checked or converted here: the library and the value runnable do
// that at invocation.
#include "values/values.h"

namespace corvane::values {

// Each factory body holds its own reference to the state and reads the runnable classes from it
// when called, so define_value_runnables must have filled them before the first call. The names
// unpacked by take stand in the order of that function's params.
void define_factories(py::module_& m, const Ref<State>& state) {
  // The keys of `fields` must be field names of `default_runnable`: LangChain passes the
  // configured values to that class's constructor under these keys, over the default's own fields.
  // When plain fields are all left unconfigured, the default object itself is invoked, not a copy.
  auto wrap = [state](py::handle name, py::object default_runnable, py::dict fields) {
    return state->configurable_fields(py::arg("name") = name, py::arg("default") = default_runnable,
                                      py::arg("fields") = fields);
  };
  // The single- and the multiple-option factory differ only in the field
  // they fill and the kind of configurable field that fills it.
  auto options_body = [state, wrap](const char* field, py::object State::* kind) {
    // `field` is kept as a bare pointer, which holds because both callers pass string literals.
    return [state, wrap, field, kind](Args& a) -> py::object {
      auto [name, id, default_, options, description, cast_fn] = a.take<6>();
      const State& s = *state;
      // No value is given here, since the option field supplies one on every call. `default` and
      // the configured entry are keys of `options`: with options {"a": "1", "b": "2"}, default "a"
      // and cast_fn int, configuring "b" returns 2 and configuring nothing returns 1.
      py::object runnable = s.runnable_value(py::arg("cast_fn") = cast_fn);
      py::dict fields;
      fields[field] = (s.*kind)(py::arg("id") = id, py::arg("options") = options, py::arg("default") = default_,
                                py::arg("name") = name, py::arg("description") = description);
      return wrap(name, runnable, fields);
    };
  };

  publish(m, "create_config_runnable",
          Def(m, "create_config_runnable")
              .doc(" create a configurable runnable with a single value and return the value when invoked")
              .params({arg("name", "str"), arg("id", "str"), arg("default", "str"),
                       arg("description", "Union[str, None]"), arg("cast_fn", "callable")})
              .plain([state, wrap](Args& a) -> py::object {
                auto [name, id, default_, description, cast_fn] = a.take<5>();
                const State& s = *state;
                // ConfigurableField carries no default, so `default` goes into the runnable's own
                // `value`. With default "5" and cast_fn int, an unconfigured call returns 5, and
                // one that sets `id` to "7" returns 7.
                py::object runnable = s.runnable_value(py::arg("value") = default_, py::arg("cast_fn") = cast_fn);
                py::dict fields;
                fields["value"] = s.field(py::arg("id") = id, py::arg("name") = name,
                                          py::arg("description") = description);
                return wrap(name, runnable, fields);
              }));

  publish(m, "create_single_config_runnable",
          Def(m, "create_single_config_runnable")
              .doc(" create a configurable runnable with a options and return a list of a value when invoked")
              .params({arg("name", "str"), arg("id", "str"), arg("default", "str"), arg("options", "Dict[str, str]"),
                       arg("description", "str"), arg("cast_fn", "callable")})
              .plain(options_body("value", &State::single_option)));

  // Each chosen option becomes one item of dict_values, so cast_fn must return something
  // dict.update takes. With json.loads, the options '{"x": 1}' and '{"y": 2}' together give one
  // dict, {"x": 1, "y": 2}.
  publish(m, "create_multi_config_runnable",
          Def(m, "create_multi_config_runnable")
              .doc(" create a configurable runnable with a options and return a list of values when invoked")
              .params({arg("name", "str"), arg("id", "str"), arg("default", "List"), arg("options", "Dict[str, str]"),
                       arg("description", "str"), arg("cast_fn", "callable")})
              .plain(options_body("dict_values", &State::multi_option)));

  publish(m, "create_json_config_runnable",
          Def(m, "create_json_config_runnable")
              .doc(" create a configurable runnable with a single value and return the value when invoked")
              .params({arg("name", "str"), arg("id", "str"), arg("default", "str"),
                       arg("description", "Union[str, None]"), arg("basemodel", "BaseModel")})
              .plain([state, wrap](Args& a) -> py::object {
                auto [name, id, default_, description, basemodel] = a.take<5>();
                const State& s = *state;
                py::object runnable = s.runnable_pydantic_model(py::arg("json_str") = default_,
                                                                py::arg("basemodel") = basemodel);
                // Two fields are configurable, so one id becomes two: "user" gives
                // "user_basemodel" and "user_json_str". The caller's `name` reaches only the
                // wrapper.
                py::str id_text(id);
                py::str basemodel_id = concat(id_text, py::str("_basemodel"));
                py::str json_id = concat(id_text, py::str("_json_str"));
                py::dict fields;
                fields["basemodel"] = s.field(py::arg("id") = basemodel_id, py::arg("name") = basemodel_id,
                                              py::arg("description") = description);
                fields["json_str"] = s.field(py::arg("id") = json_id, py::arg("name") = json_id,
                                             py::arg("description") = description);
                return wrap(name, runnable, fields);
              }));
}

}  // namespace corvane::values
