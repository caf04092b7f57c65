// The four factories that wrap a value runnable in LangChain's
// RunnableConfigurableFields, so that the run configuration's `configurable`
// entries choose its value per call. They build and return; nothing is
// copied, checked or converted here: the library and the value runnable do
// that at invocation.
#include "values/values.h"

namespace corvane::values {

void define_factories(py::module_& m, const ValueClasses& classes) {
  py::object configurable_fields = m.attr("RunnableConfigurableFields");
  py::object field = m.attr("ConfigurableField");
  py::object single_option = m.attr("ConfigurableFieldSingleOption");
  py::object multi_option = m.attr("ConfigurableFieldMultiOption");
  py::object value_class = classes.runnable_value;
  py::object model_class = classes.runnable_pydantic_model;

  auto wrap = [configurable_fields](py::handle name, py::object default_runnable, py::dict fields) {
    return configurable_fields(py::arg("name") = name, py::arg("default") = default_runnable, py::arg("fields") = fields);
  };

  m.attr("create_config_runnable") =
      Def(m, "create_config_runnable")
          .doc(" create a configurable runnable with a single value and return the value when invoked")
          .params({arg("name", "str"), arg("id", "str"), arg("default", "str"), arg("description", "Union[str, None]"),
                   arg("cast_fn", "callable")})
          .plain([=](Args& a) -> py::object {
            py::object runnable = value_class(py::arg("value") = a[2], py::arg("cast_fn") = a[4]);
            py::dict fields;
            fields["value"] = field(py::arg("id") = a[1], py::arg("name") = a[0], py::arg("description") = a[3]);
            return wrap(a[0], runnable, fields);
          });

  m.attr("create_single_config_runnable") =
      Def(m, "create_single_config_runnable")
          .doc(" create a configurable runnable with a options and return a list of a value when invoked")
          .params({arg("name", "str"), arg("id", "str"), arg("default", "str"), arg("options", "Dict[str, str]"),
                   arg("description", "str"), arg("cast_fn", "callable")})
          .plain([=](Args& a) -> py::object {
            py::object runnable = value_class(py::arg("cast_fn") = a[5]);
            py::dict fields;
            fields["value"] = single_option(py::arg("id") = a[1], py::arg("options") = a[3], py::arg("default") = a[2],
                                            py::arg("name") = a[0], py::arg("description") = a[4]);
            return wrap(a[0], runnable, fields);
          });

  m.attr("create_multi_config_runnable") =
      Def(m, "create_multi_config_runnable")
          .doc(" create a configurable runnable with a options and return a list of values when invoked")
          .params({arg("name", "str"), arg("id", "str"), arg("default", "List"), arg("options", "Dict[str, str]"),
                   arg("description", "str"), arg("cast_fn", "callable")})
          .plain([=](Args& a) -> py::object {
            py::object runnable = value_class(py::arg("cast_fn") = a[5]);
            py::dict fields;
            fields["dict_values"] = multi_option(py::arg("id") = a[1], py::arg("options") = a[3], py::arg("default") = a[2],
                                                 py::arg("name") = a[0], py::arg("description") = a[4]);
            return wrap(a[0], runnable, fields);
          });

  m.attr("create_json_config_runnable") =
      Def(m, "create_json_config_runnable")
          .doc(" create a configurable runnable with a single value and return the value when invoked")
          .params({arg("name", "str"), arg("id", "str"), arg("default", "str"), arg("description", "Union[str, None]"),
                   arg("basemodel", "BaseModel")})
          .plain([=](Args& a) -> py::object {
            py::object runnable = model_class(py::arg("json_str") = a[2], py::arg("basemodel") = a[4]);
            py::str id(a[1]);
            py::str basemodel_id(std::string(id) + "_basemodel");
            py::str json_id(std::string(id) + "_json_str");
            py::dict fields;
            fields["basemodel"] = field(py::arg("id") = basemodel_id, py::arg("name") = basemodel_id, py::arg("description") = a[3]);
            fields["json_str"] = field(py::arg("id") = json_id, py::arg("name") = json_id, py::arg("description") = a[3]);
            return wrap(a[0], runnable, fields);
          });
}

}  // namespace corvane::values
