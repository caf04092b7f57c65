// The memo of automata and their building.
#include <string_view>
#include <vector>

#include "synonyms/synonyms.h"

namespace corvane::synonyms {

py::object Memo::find(const std::string& key) {
  SharedLock::Guard guard(lock_);
  if (!guard.owns()) return py::object();
  auto it = index_.find(key);
  if (it == index_.end()) return py::object();
  order_.splice(order_.begin(), order_, it->second);
  return it->second->automaton;
}

py::object Memo::store(const std::string& key, py::object made) {
  std::vector<Entry> dropped;  // released after the lock: their destructors may run Python code
  SharedLock::Guard guard(lock_);
  if (!guard.owns()) return made;
  auto it = index_.find(key);
  if (it != index_.end()) {
    order_.splice(order_.begin(), order_, it->second);
    return it->second->automaton;
  }
  order_.push_front(Entry{key, made});
  index_.emplace(key, order_.begin());
  while (order_.size() > kMaxSize) {
    auto last = std::prev(order_.end());
    index_.erase(last->key);
    dropped.push_back(std::move(*last));
    order_.erase(last);
  }
  return made;
}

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
