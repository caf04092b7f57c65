#include "values/values.h"

CORVANE_MODULE(values, m) {
  using corvane::import_attr;
  using corvane::publish;
  // What the annotation texts and method bodies of this module name.
  publish(m, "logger", import_attr("utils.logger", "logger"));
  publish(m, "json", corvane::import("json"));
  for (const char* name : {"Any", "Callable", "Dict", "List", "Optional", "Type", "Union"})
    publish(m, name, import_attr("typing", name));
  publish(m, "BaseModel", import_attr("pydantic", "BaseModel"));
  for (const char* name : {"RunnableSerializable", "RunnableConfig", "ConfigurableField", "ConfigurableFieldSingleOption",
                           "ConfigurableFieldMultiOption", "ensure_config"})
    publish(m, name, import_attr("langchain_core.runnables", name));
  publish(m, "RunnableConfigurableFields", import_attr("langchain_core.runnables.configurable", "RunnableConfigurableFields"));

  auto classes = corvane::values::define_value_runnables(m);
  corvane::values::define_factories(m, classes);
}
