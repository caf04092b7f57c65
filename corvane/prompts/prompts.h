// Module corvane.prompts: the prompt chain `chain`, which renders the prompt
// template that a request names, with values chosen per call.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/module.h"
#include "common/replace_all.h"

namespace corvane::prompts {

// What the module's functions need across calls.
struct State {
  // The module namespace: the table of known classes that prompt
  // configurations name, and where the router reads its specifications and
  // classes at each call (a host or a test may replace them).
  py::dict ns;
  py::object now;  // datetime.now
  py::object logger;
  py::dict message_classes;  // promptMessage's kinds: message kind -> message prompt template class
  py::object copy;  // copy.copy
  py::object runnable;  // langchain's Runnable: route entries that need no coercion
  // Route-table copies of chosen templates by template name (unchecked.cc);
  // as many entries as the configuration has template names.
  py::dict unchecked_copies;

  Key key{"key"}, input{"input"}, configurable{"configurable"}, custom_items{"custom_items"};
  Key answer_prompt_template{"answer_prompt_template"}, chinese_answer_template{"Chinese_answer_template"};
  Key template_{"template"}, free_mode{"free_mode"}, free_prompt{"free_prompt"};
  Key template_name{"template_name"}, question{"question"}, origin_question{"origin_question"};
  Key context{"context"}, history_context{"history_context"}, recall_nodes{"recall_nodes"};
  Key current_time_info{"current_time_info"}, input_variables{"input_variables"}, empty{""};
  Key build{"build"}, get{"get"}, map{"map"}, fields{"fields"}, update{"update"};
  Key slotsmith{"Slotsmith"}, router{"RouterRunnable"}, runnables{"runnables"}, model_construct{"model_construct"};
  Key variables{"variables"}, configurables{"configurables"}, mappings{"mappings"};
  Key variables_plugins{"variables_plugins"}, configurables_plugins{"configurables_plugins"},
      mappings_plugins{"mappings_plugins"};
};

// Text work on UTF-8 text (replace_all, common/replace_all.h). Braces and the
// placeholders are ASCII, so byte matching finds exactly what the
// interpreter's str.replace finds.

// The configured answer text made literal: custom placeholders filled in
// order, then every brace doubled, inserted values included.
std::string prepare_answer_text(std::string text, const std::vector<std::pair<std::string, std::string>>& custom_items);

// The answer template's text with {context}, {question} and
// {current_time_info} as placeholders again, and the tail and time line
// added when they are missing. Applied to its own result it changes nothing.
std::string complete_answer_template(std::string_view text);

// "你和用户的历史对话记录如下：\n" followed by the history.
std::string history_text(std::string_view history);

// The chosen template as the route table holds it: a copy with its declared
// variables emptied, the one made for `name` before while it still renders
// the same.
py::object unchecked_copy(const State& s, py::handle name, py::handle chosen);

// The router step.
py::object prompt_route(const State& s, py::handle inputs, py::handle config);

void define_steps(py::module_& m, const Ref<State>& state);
void compose_chain(py::module_& m, const Ref<State>& state);

}  // namespace corvane::prompts
