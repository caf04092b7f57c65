// The rewriting steps: every match of the automaton over a text, applied one
// after another to the running text.
#include <string>
#include <string_view>
#include <vector>

#include "synonyms/synonyms.h"

namespace corvane::synonyms {

namespace {

// Non-overlapping occurrences of a non-empty `what` in `text`, left to
// right. UTF-8 is self-synchronising, so byte matches are character matches.
bool occurs(std::string_view text, std::string_view what) { return text.find(what) != std::string_view::npos; }

std::string replace_all(std::string_view text, std::string_view what, std::string_view with) {
  std::string out;
  size_t from = 0;
  for (size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, from)) {
    out.append(text.substr(from, at - from));
    out.append(with);
    from = at + what.size();
  }
  out.append(text.substr(from));
  return out;
}


void log_info(const State& s, const std::string& line) { s.logger.attr(s.info)(to_str(line)); }

}  // namespace

py::object rewrite_text(const State& s, py::handle automaton, py::handle words, py::handle text) {
  // Every match is found in the text as given, before anything changes.
  std::vector<py::object> matches;
  for (py::handle item : automaton.attr(s.iter)(text)) {
    py::object variant = py::reinterpret_borrow<py::object>(item)[py::int_(1)][py::int_(1)];
    matches.push_back(std::move(variant));
  }
  const std::string before = utf8(text);
  std::string running = before;
  bool applied = false;
  for (const py::object& match : matches) {
    // A variant without a canonical word (a piece of a variant that held the
    // separator) is left alone: rewriting it to nothing would delete text.
    py::object word = find(words, match);
    if (!word) continue;
    std::string variant = utf8(match), canonical = utf8(word);
    if (variant.empty()) continue;
    if (occurs(canonical, variant) && occurs(running, canonical)) continue;
    running = replace_all(running, variant, canonical);
    applied = true;
  }
  if (applied)
    log_info(s, "synonym_word: from\n" + before + "\nto\n" + running);
  else
    log_info(s, "no need synonym replace: " + running);
  return applied ? py::object(to_str(running)) : py::reinterpret_borrow<py::object>(text);
}

py::object detect_word(const State& s, py::handle context) {
  py::object question = get_or(context, s.question, s.empty);
  py::object automaton = get(context, s.actree);
  if (!truthy(automaton)) {
    log_info(s, "no synonym_word_actree ");
    return question;
  }
  return rewrite_text(s, automaton, get(context, s.word_new), question);
}

py::object detect_history(const State& s, py::handle context) {
  py::object automaton = get(context, s.actree);
  if (!truthy(automaton)) {
    log_info(s, "no synonym_word_actree ");
    py::object history = find(context, s.history);
    return history ? history : py::list();
  }
  py::object history = get(context, s.history);
  Py_ssize_t n = history.is_none() ? 0 : static_cast<Py_ssize_t>(py::len(history));
  // Every message is checked (and an object message turned into its
  // mapping) before any is rewritten, so a bad message leaves the caller's
  // history as it was.
  std::vector<py::object> mappings, contents;
  for (Py_ssize_t i = 0; i < n; ++i) {
    py::object message = history[py::int_(i)];
    if (!PyDict_CheckExact(message.ptr())) message = message.attr(s.dict)();
    contents.push_back(message[s.content]);
    mappings.push_back(std::move(message));
  }
  py::object words = get(context, s.word_new);
  for (Py_ssize_t i = 0; i < n; ++i) {
    py::object rewritten = rewrite_text(s, automaton, words, contents[i]);
    set_item(mappings[i], s.content, rewritten);
    set_item(history, py::int_(i), mappings[i]);
  }
  return py::reinterpret_borrow<py::object>(context)[s.history];
}

}  // namespace corvane::synonyms
