// Module corvane.prompts. Its namespace is the table of known classes that
// prompt configurations name, so the names bound here are part of its
// interface.
#include "prompts/prompts.h"

namespace {

using corvane::AtImport;
using corvane::PerCall;

// langchain's `chain` is bound twice because compose_chain later publishes the composed chain over
// the first name; chain_decorator keeps the decorator reachable. RouterRunnable and Slotsmith are
// marked PerCall, and prompt_route looks both up in the namespace on each call.
const corvane::Import kImports[] = {
    {"re", "re", nullptr, AtImport},
    {"RunnablePassthrough", "langchain_core.runnables", "RunnablePassthrough", AtImport},
    {"chain", "langchain_core.runnables", "chain", AtImport},  // replaced by the composed chain
    {"RouterRunnable", "langchain_core.runnables", "RouterRunnable", PerCall},
    {"Runnable", "langchain_core.runnables", "Runnable", AtImport},
    {"RunnableLambda", "langchain_core.runnables", "RunnableLambda", AtImport},
    {"RunnableParallel", "langchain_core.runnables", "RunnableParallel", AtImport},
    {"create_config_runnable", ".values", "create_config_runnable", AtImport},
    {"create_single_config_runnable", ".values", "create_single_config_runnable", AtImport},
    {"create_multi_config_runnable", ".values", "create_multi_config_runnable", AtImport},
    {"get_configs", "configs", "get_configs", AtImport},
    {"PromptTemplate", "langchain_core.prompts", "PromptTemplate", AtImport},
    {"ChatPromptTemplate", "langchain_core.prompts", "ChatPromptTemplate", AtImport},
    {"HumanMessagePromptTemplate", "langchain_core.prompts", "HumanMessagePromptTemplate", AtImport},
    {"AIMessagePromptTemplate", "langchain_core.prompts", "AIMessagePromptTemplate", AtImport},
    {"SystemMessagePromptTemplate", "langchain_core.prompts", "SystemMessagePromptTemplate", AtImport},
    {"chain_decorator", "langchain_core.runnables", "chain", AtImport},
    {"load_config", ".slotsmith", "load_config", AtImport},
    {"Slotsmith", ".slotsmith", "Slotsmith", PerCall},
    {"AIMessage", "langchain_core.messages", "AIMessage", AtImport},
    {"ChatMessage", "langchain_core.messages", "ChatMessage", AtImport},
    {"HumanMessage", "langchain_core.messages", "HumanMessage", AtImport},
    {"SystemMessage", "langchain_core.messages", "SystemMessage", AtImport},
    {"logger", "utils.logger", "logger", AtImport},
    {"add_time_stamp_start", "utils.tools", "add_time_stamp_start", AtImport},
    {"datetime", "datetime", "datetime", AtImport},
    {"copy", "copy", "copy", AtImport},
};

// The four results of load_config for one configuration key, each bound as a
// module global.
struct Section {
  // Passed to load_config, and appended to "configurables." to name the configuration in
  // needs_configuration.
  const char* key;
  // Matched by position with what load_config returns: item i is published under names[i], so
  // reordering these would silently swap the tables.
  const char* names[4];
};
// The plugin names carry a suffix so that the second section does not overwrite the first.
// prompt_route builds from the plain set and lays the plugin fields over it when variables_plugins
// is not empty.
const Section kSections[] = {
    {"prompts", {"variables", "configurables", "mappings", "config_map"}},
    {"prompts_plugins", {"variables_plugins", "configurables_plugins", "mappings_plugins", "config_map_plugins"}},
};

// Unpacked into exactly four names, as the callers of load_config do.
void bind_section(py::module_& m, const Section& section) {
  py::object loaded = corvane::needs_configuration(m, std::string("configurables.") + section.key,
                                                   [&] { return py::object(m.attr("load_config")(section.key)); });
  // Accepts any iterable, not just a tuple. The call returns a new reference, which `four` takes
  // over, or null with a Python error set.
  py::tuple four = py::reinterpret_steal<py::tuple>(PySequence_Tuple(loaded.ptr()));
  if (!four) throw py::error_already_set();
  // Checked before anything is published, so a result of the wrong length binds none of the four
  // names. Three items give "not enough values to unpack (expected 4, got 3)".
  if (four.size() != 4)
    corvane::raise(PyExc_ValueError, four.size() > 4 ? "too many values to unpack (expected 4)"
                                                     : "not enough values to unpack (expected 4, got " +
                                                           std::to_string(four.size()) + ")");
  for (int i = 0; i < 4; ++i) corvane::publish(m, section.names[i], four[i]);
}

}  // namespace

namespace corvane::prompts {

// The order matters: the sections need the imported load_config, the state needs the imported
// names, and the chain needs both the steps and config_map.
void define(py::module_& m) {
  bind_imports(m, kImports);
  for (const Section& section : kSections) bind_section(m, section);

  auto state = make_state<prompts::State>(m);
  // This is the module's live dict, not a snapshot, so names published or replaced later are
  // visible to prompt_route.
  state->ns = m.attr("__dict__");
  // `datetime` is the class here, so this holds its bound `now`; check_time_info calls it for each
  // request that lacks a time.
  state->now = m.attr("datetime").attr("now");
  state->logger = m.attr("logger");
  // The function copy.copy, since this module's import table binds the attribute and not the
  // module.
  state->copy = m.attr("copy");
  state->runnable = m.attr("Runnable");
  prompts::define_steps(m, state);
  // Must follow define_steps, which publishes the check_time_info and prompt_route that the chain
  // is composed from.
  prompts::compose_chain(m, state);
}

}  // namespace corvane::prompts

CORVANE_MODULE(prompts, m) { corvane::prompts::define(m); }
