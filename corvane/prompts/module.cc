#include "prompts/prompts.h"

CORVANE_MODULE(prompts, m) {
  using namespace corvane;
  // The module namespace is the table of known classes that prompt
  // configurations name, so these bindings are part of its interface.
  publish(m, "re", import("re"));
  for (const char* name : {"RunnablePassthrough", "chain", "RouterRunnable"})
    publish(m, name, import_attr("langchain_core.runnables", name));
  py::module_ values = import_relative(m, "values");
  for (const char* name : {"create_config_runnable", "create_single_config_runnable", "create_multi_config_runnable"})
    publish(m, name, values.attr(name));
  publish(m, "get_configs", import_attr("configs", "get_configs"));
  for (const char* name : {"PromptTemplate", "ChatPromptTemplate", "HumanMessagePromptTemplate", "AIMessagePromptTemplate",
                           "SystemMessagePromptTemplate"})
    publish(m, name, import_attr("langchain_core.prompts", name));
  publish(m, "chain_decorator", import_attr("langchain_core.runnables", "chain"));
  py::module_ slotsmith = import_relative(m, "slotsmith");
  py::object load_config = publish(m, "load_config", slotsmith.attr("load_config"));
  publish(m, "Slotsmith", slotsmith.attr("Slotsmith"));
  for (const char* name : {"AIMessage", "ChatMessage", "HumanMessage", "SystemMessage"})
    publish(m, name, import_attr("langchain_core.messages", name));
  publish(m, "logger", import_attr("utils.logger", "logger"));
  publish(m, "add_time_stamp_start", import_attr("utils.tools", "add_time_stamp_start"));
  publish(m, "datetime", import_attr("datetime", "datetime"));

  const char* const sections[2][4] = {{"variables", "configurables", "mappings", "config_map"},
                                      {"variables_plugins", "configurables_plugins", "mappings_plugins",
                                       "config_map_plugins"}};
  const char* const keys[2] = {"prompts", "prompts_plugins"};
  for (int s = 0; s < 2; ++s) {
    py::object loaded = load_config(keys[s]);
    // Unpacked into exactly four names, as the callers of load_config do.
    py::tuple four = py::reinterpret_steal<py::tuple>(PySequence_Tuple(loaded.ptr()));
    if (!four) throw py::error_already_set();
    if (four.size() != 4)
      raise(PyExc_ValueError, four.size() > 4 ? "too many values to unpack (expected 4)"
                                              : "not enough values to unpack (expected 4, got " +
                                                    std::to_string(four.size()) + ")");
    for (int i = 0; i < 4; ++i) publish(m, sections[s][i], four[i]);
  }

  corvane::prompts::define_steps(m);
  corvane::prompts::compose_chain(m);
}
