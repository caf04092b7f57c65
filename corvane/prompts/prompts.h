// Module corvane.prompts: the prompt chain `chain`, which renders the prompt
// template that a request names, with values chosen per call.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/module.h"

namespace corvane::prompts {

// Text work on UTF-8 text. Braces and the placeholders are ASCII, so byte
// matching finds exactly what the interpreter's str.replace finds.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to);

// The configured answer text made literal: custom placeholders filled in
// order, then every brace doubled, inserted values included.
std::string prepare_answer_text(std::string text, const std::vector<std::pair<std::string, std::string>>& custom_items);

// The answer template's text with {context}, {question} and
// {current_time_info} as placeholders again, and the tail and time line
// added when they are missing. Applied to its own result it changes nothing.
std::string complete_answer_template(std::string_view text);

// "你和用户的历史对话记录如下：\n" followed by the history.
std::string history_text(std::string_view history);

// The router step; `ns` is the module namespace (its table of known classes),
// `copy` the interpreter's copy.copy.
py::object prompt_route(py::dict ns, py::handle copy, py::handle inputs, py::handle config);

void define_steps(py::module_& m);

// Makes the router's key texts at import, before worker threads can race
// for them.
void prepare_router();
void compose_chain(py::module_& m);

}  // namespace corvane::prompts
