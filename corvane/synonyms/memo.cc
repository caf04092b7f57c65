// The memo of automata and their building.
#include <string_view>

#include "synonyms/synonyms.h"

namespace corvane::synonyms {

namespace {

// A finished automaton over the segments of `key`; each segment's payload is
// (position, segment), so a repeated segment keeps its later position.
py::object make(const State& s, const std::string& key) {
  py::object automaton = s.automaton_class();
  py::object add_word = automaton.attr(s.add_word);
  std::string_view rest(key);
  const std::string_view separator(kSeparator);
  for (size_t index = 0;; ++index) {
    size_t at = rest.find(separator);
    py::str segment = to_str(rest.substr(0, at));
    add_word(segment, py::make_tuple(py::int_(index), segment));
    if (at == std::string_view::npos) break;
    rest.remove_prefix(at + separator.size());
  }
  automaton.attr(s.make_automaton)();
  return automaton;
}

}  // namespace

py::object build_actree(State& s, const std::string& key) {
  if (py::object found = s.memo.find(key)) return found;
  // Built outside the lock: building runs the library's code, and other
  // requests need not wait for it.
  return s.memo.store(key, make(s, key));
}

}  // namespace corvane::synonyms
