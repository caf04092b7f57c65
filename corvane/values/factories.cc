// The four factories that wrap a value runnable in LangChain's
// RunnableConfigurableFields, so that the run configuration's `configurable`
// entries choose its value per call. They build and return; nothing is
// copied, checked or converted here: the library and the value runnable do
// that at invocation.
#include "values/values.h"

namespace corvane::values {

void define_factories(py::module_& m, const Ref<State>& state) {
  auto wrap = [state](py::handle name, py::object default_runnable, py::dict fields) {
    return state->configurable_fields(py::arg("name") = name, py::arg("default") = default_runnable,
                                      py::arg("fields") = fields);
  };

  publish(m, "create_config_runnable",
      Def(m, "create_config_runnable")
          .doc(" create a configurable runnable with a single value and return the value when invoked")
          .params({arg("name", "str"), arg("id", "str"), arg("default", "str"), arg("description", "Union[str, None]"),
                   arg("cast_fn", "callable")})
          .plain([state, wrap](Args& a) -> py::object {
            const State& s = *state;
            py::object runnable = s.runnable_value(py::arg("value") = a[2], py::arg("cast_fn") = a[4]);
            py::dict fields;
            fields["value"] = s.field(py::arg("id") = a[1], py::arg("name") = a[0], py::arg("description") = a[3]);
            return wrap(a[0], runnable, fields);
          }));

  publish(m, "create_single_config_runnable",
      Def(m, "create_single_config_runnable")
          .doc(" create a configurable runnable with a options and return a list of a value when invoked")
          .params({arg("name", "str"), arg("id", "str"), arg("default", "str"), arg("options", "Dict[str, str]"),
                   arg("description", "str"), arg("cast_fn", "callable")})
          .plain([state, wrap](Args& a) -> py::object {
            const State& s = *state;
            py::object runnable = s.runnable_value(py::arg("cast_fn") = a[5]);
            py::dict fields;
            fields["value"] = s.single_option(py::arg("id") = a[1], py::arg("options") = a[3], py::arg("default") = a[2],
                                            py::arg("name") = a[0], py::arg("description") = a[4]);
            return wrap(a[0], runnable, fields);
          }));

  publish(m, "create_multi_config_runnable",
      Def(m, "create_multi_config_runnable")
          .doc(" create a configurable runnable with a options and return a list of values when invoked")
          .params({arg("name", "str"), arg("id", "str"), arg("default", "List"), arg("options", "Dict[str, str]"),
                   arg("description", "str"), arg("cast_fn", "callable")})
          .plain([state, wrap](Args& a) -> py::object {
            const State& s = *state;
            py::object runnable = s.runnable_value(py::arg("cast_fn") = a[5]);
            py::dict fields;
            fields["dict_values"] = s.multi_option(py::arg("id") = a[1], py::arg("options") = a[3], py::arg("default") = a[2],
                                                 py::arg("name") = a[0], py::arg("description") = a[4]);
            return wrap(a[0], runnable, fields);
          }));

  publish(m, "create_json_config_runnable",
      Def(m, "create_json_config_runnable")
          .doc(" create a configurable runnable with a single value and return the value when invoked")
          .params({arg("name", "str"), arg("id", "str"), arg("default", "str"), arg("description", "Union[str, None]"),
                   arg("basemodel", "BaseModel")})
          .plain([state, wrap](Args& a) -> py::object {
            const State& s = *state;
            py::object runnable = s.runnable_pydantic_model(py::arg("json_str") = a[2], py::arg("basemodel") = a[4]);
            py::str id(a[1]);
            py::str basemodel_id = concat(id, py::str("_basemodel"));
            py::str json_id = concat(id, py::str("_json_str"));
            py::dict fields;
            fields["basemodel"] = s.field(py::arg("id") = basemodel_id, py::arg("name") = basemodel_id, py::arg("description") = a[3]);
            fields["json_str"] = s.field(py::arg("id") = json_id, py::arg("name") = json_id, py::arg("description") = a[3]);
            return wrap(a[0], runnable, fields);
          }));
}

}  // namespace corvane::values
