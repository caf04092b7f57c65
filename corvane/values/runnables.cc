// RunnableValue, RunnablePrompt, RunnablePydanticModel: runnables that hand
// back a value configured into their fields, whatever their input.
#include "common/text.h"
#include "values/values.h"

namespace corvane::values {

namespace {

// Computes the output of a RunnableValue and writes every cast result, and
// the run name, back into the object: later calls (and the configurable
// wrapper's shared default) see what this call stored.
py::object runnable_value_set_value(py::handle self) {
  py::object cast_fn = self.attr("cast_fn");
  if (!truthy(cast_fn)) {
    cast_fn = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyUnicode_Type));
    py::setattr(self, "cast_fn", cast_fn);
  }
  py::object value = self.attr("value");
  if (!value.is_none()) {
    value = cast_fn(value);
    py::setattr(self, "value", value);
  }
  py::object values = self.attr("values");
  if (truthy(values)) {
    py::list cast;
    for (py::handle v : values) cast.append(cast_fn(v));
    values = std::move(cast);
    py::setattr(self, "values", values);
  }
  py::object dict_values = self.attr("dict_values");
  if (truthy(dict_values)) {
    // dict.update keeps a repeated key at its first position with the later
    // value, and accepts a mapping or pairs, as configured casts return.
    py::dict merged;
    py::object update = merged.attr("update");
    for (py::handle item : dict_values) update(cast_fn(item));
    dict_values = std::move(merged);
    py::setattr(self, "dict_values", dict_values);
  }
  py::object output = !value.is_none() ? value : truthy(values) ? values : dict_values;
  static const char* prefix = "set_value:";
  py::setattr(self, "name", concat(py::str(prefix), text_prefix(output, 10)));
  return output;
}

py::object call_with_json_members(py::handle basemodel, py::handle members) {
  if (!PyDict_Check(members.ptr())) {
    std::string callee = py::str(py::getattr(basemodel, "__qualname__", py::repr(basemodel)));
    raise(PyExc_TypeError, callee + "() argument after ** must be a mapping, not " + Py_TYPE(members.ptr())->tp_name);
  }
  PyObject* instance = PyObject_Call(basemodel.ptr(), py::tuple().ptr(), members.ptr());
  if (!instance) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(instance);
}

}  // namespace

ValueClasses define_value_runnables(py::module_& m) {
  py::object base = m.attr("RunnableSerializable");
  py::object logger = m.attr("logger");
  py::object json_loads = m.attr("json").attr("loads");
  py::object ensure_config = m.attr("ensure_config");
  py::object none = py::none();
  ValueClasses classes;

  classes.runnable_value = make_model_class(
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
                 {"invoke", Def(m, "invoke")
                                .qualname("RunnableValue.invoke")
                                .params({arg("self"), arg("input", "Dict"), arg("config", "Optional[RunnableConfig]", none)})
                                .plain([](Args& a) { return runnable_value_set_value(a[0]); })},
                 {"set_value", Def(m, "set_value")
                                   .qualname("RunnableValue.set_value")
                                   .params({arg("self")})
                                   .plain([](Args& a) { return runnable_value_set_value(a[0]); })},
             },
             /*validate_init=*/false,
         });

  auto prompt_set_value = [logger](Args& a) -> py::object {
    py::object prompt = a[0].attr("prompt");
    py::object output = !prompt.is_none() ? prompt : py::object(a[0].attr("messages"));
    logger.attr("debug")(concat(py::str("RunnablePrompt:\n"), py::str(output)));
    return output;
  };
  classes.runnable_prompt = make_model_class(
      m, ClassSpec{
             "RunnablePrompt",
             base,
             {
                 {"prompt", "Optional[str]", none},
                 {"messages", "Optional[List[Dict]]", py::list()},
             },
             {
                 {"invoke", Def(m, "invoke")
                                .qualname("RunnablePrompt.invoke")
                                .params({arg("self"), arg("input", "Any"), arg("config", "Optional[RunnableConfig]", none)})
                                .plain(prompt_set_value)},
                 {"set_value", Def(m, "set_value").qualname("RunnablePrompt.set_value").params({arg("self")}).plain(prompt_set_value)},
             },
             /*validate_init=*/false,
         });

  classes.runnable_pydantic_model = make_model_class(
      m, ClassSpec{
             "RunnablePydanticModel",
             base,
             {
                 {"json_str", "Optional[str]", none},
                 {"basemodel", "Optional[Type[BaseModel]]", none},
             },
             {
                 {"invoke", Def(m, "invoke")
                                .qualname("RunnablePydanticModel.invoke")
                                .params({arg("self"), arg("input", "Dict"), arg("config", "Optional[RunnableConfig]", none)})
                                .plain([ensure_config](Args& a) -> py::object {
                                  py::object config = ensure_config(a[2]);
                                  return a[0].attr("_call_with_config")(a[0].attr("set_value"), a[1], config);
                                })},
                 {"set_value", Def(m, "set_value")
                                   .qualname("RunnablePydanticModel.set_value")
                                   .params({arg("self"), arg("input"), arg("config")})
                                   .plain([json_loads](Args& a) -> py::object {
                                     py::object json_str = a[0].attr("json_str");
                                     py::object basemodel = a[0].attr("basemodel");
                                     if (truthy(json_str)) return call_with_json_members(basemodel, json_loads(json_str));
                                     return basemodel;
                                   })},
             },
             /*validate_init=*/false,
         });

  m.attr("RunnableValue") = classes.runnable_value;
  m.attr("RunnablePrompt") = classes.runnable_prompt;
  m.attr("RunnablePydanticModel") = classes.runnable_pydantic_model;
  return classes;
}

}  // namespace corvane::values
