// The rewriting steps: the matches of the automaton over a text are gathered
// here, with the interpreter, and applied in plain C++ (apply.cc).
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "synonyms/apply.h"
#include "synonyms/synonyms.h"

namespace corvane::synonyms {

namespace {

// The variant of one match: item[1][1] of (end, (index, variant)).
py::object variant_of(py::handle item) {
  PyObject* pair = item.ptr();
  if (PyTuple_CheckExact(pair) && PyTuple_GET_SIZE(pair) == 2) {
    PyObject* payload = PyTuple_GET_ITEM(pair, 1);
    if (PyTuple_CheckExact(payload) && PyTuple_GET_SIZE(payload) == 2)
      return py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(payload, 1));
  }
  return py::reinterpret_borrow<py::object>(item)[py::int_(1)][py::int_(1)];
}

// Ids by key: a short list looked through while it is short (the few
// variants of an ordinary text), hashed once it grows.
template <class K>
class Ids {
 public:
  const uint32_t* find(const K& key) const {
    if (hashed_.empty()) {
      for (const auto& [k, id] : list_)
        if (k == key) return &id;
      return nullptr;
    }
    auto it = hashed_.find(key);
    return it == hashed_.end() ? nullptr : &it->second;
  }
  void add(K key, uint32_t id) {
    if (hashed_.empty() && list_.size() < 16) {
      list_.emplace_back(std::move(key), id);
      return;
    }
    for (auto& [k, i] : list_) hashed_.emplace(std::move(k), i);
    list_.clear();
    hashed_.emplace(std::move(key), id);
  }

 private:
  std::vector<std::pair<K, uint32_t>> list_;
  std::unordered_map<K, uint32_t> hashed_;
};

// Every match of the automaton over the text as given, before anything
// changes: the distinct variants that have a canonical word, and the order
// in which their matches come.
struct Matches {
  std::vector<Variant> variants;
  std::vector<uint32_t> order;
};

// About a millisecond of gathering matches, and the pause after it.
constexpr uint64_t kMatchesBetweenSwitches = 1024;
constexpr std::chrono::microseconds kSwitchPause{20};

Matches collect(const State& s, py::handle automaton, py::handle words, py::handle text, size_t bytes) {
  static constexpr uint32_t kLeftAlone = UINT32_MAX;
  // Nested variants can give a text many matches per character: the
  // matches count against the rewrite's budget as they come.
  const uint64_t budget = work_budget(bytes), most = budget / kStepsPerMatch;
  uint64_t seen = 0;
  Matches out;
  // The automaton hands out the one payload it stores per key, so most
  // matches are known by their object; equal texts share one entry.
  Ids<PyObject*> by_object;
  Ids<std::string> by_text;
  std::vector<py::object> held;  // keeps the objects' addresses unique
  // A long text's matches are gathered off the loop's thread, but holding
  // the GIL all the while would hold the loop up just the same: every so
  // many matches the GIL is let go for a moment. Let go and taken back at
  // once, it would wake a waiting thread only to find it taken again, so
  // the pause is long enough for that thread to take it.
  const bool long_text = bytes >= kReleaseFrom;
  for (py::handle item : automaton.attr(s.iter)(text)) {
    if (++seen > most) throw RewriteTooCostly(bytes, budget);
    if (long_text && seen % kMatchesBetweenSwitches == 0) {
      py::gil_scoped_release let_others_run;
      std::this_thread::sleep_for(kSwitchPause);
    }
    py::object variant = variant_of(item);
    uint32_t id;
    if (const uint32_t* known = by_object.find(variant.ptr())) {
      id = *known;
    } else {
      // A variant without a canonical word (a piece of a variant that held
      // the separator) is left alone: rewriting it to nothing would delete
      // text.
      py::object word = find(words, variant);
      id = kLeftAlone;
      if (word) {
        std::string v = utf8(variant);
        if (!v.empty()) {
          if (const uint32_t* same = by_text.find(v)) {
            id = *same;
          } else {
            id = static_cast<uint32_t>(out.variants.size());
            by_text.add(v, id);
            out.variants.push_back(Variant{std::move(v), utf8(word)});
          }
        }
      }
      by_object.add(variant.ptr(), id);
      held.push_back(std::move(variant));
    }
    if (id != kLeftAlone) out.order.push_back(id);
  }
  return out;
}

// The request ends with a clear error when the rewrite of one text would go
// past its budget: the variants found meet one another so that most
// matches rewrite most of the text.
[[noreturn]] void too_costly(const char* step, py::handle text, const RewriteTooCostly& e) {
  raise(PyExc_ValueError, std::string(step) + ": the synonym rewrite of a text of " +
                              std::to_string(PyUnicode_Check(text.ptr()) ? PyUnicode_GET_LENGTH(text.ptr()) : 0) +
                              " characters was stopped: its synonym variants overlap or rewrite one another "
                              "so that it would take more than " +
                              std::to_string(e.budget) + " steps (" + std::to_string(kStepsPerByte) +
                              " per byte of the text)");
}

}  // namespace

py::object rewrite_text(const State& s, py::handle automaton, py::handle words, py::handle text, const char* step) {
  // A text that is not a str fails in the automaton first, as it always did.
  const bool is_str = PyUnicode_Check(text.ptr());
  std::string before = is_str ? utf8(text) : std::string();
  Rewritten done;
  try {
    Matches matches = collect(s, automaton, words, text, before.size());
    if (!is_str) before = utf8(text);
    // Long texts are rewritten with the GIL released; short ones are not
    // worth the switch.
    std::optional<py::gil_scoped_release> release;
    if (before.size() >= kReleaseFrom) release.emplace();
    done = apply_matches(before, matches.variants, matches.order);
  } catch (const RewriteTooCostly& e) {
    too_costly(step, text, e);
  }
  if (done.applied)
    log_line(s.logger, "info", "synonym_word: from\n" + before + "\nto\n" + done.text);
  else
    log_line(s.logger, "info", "no need synonym replace: " + done.text);
  return done.applied ? py::object(to_str(done.text)) : py::reinterpret_borrow<py::object>(text);
}

py::object detect_word(const State& s, py::handle context) {
  py::object question = get_or(context, s.question, s.empty);
  py::object automaton = get(context, s.actree);
  if (!truthy(automaton)) {
    log_line(s.logger, "info", "no synonym_word_actree ");
    return question;
  }
  return rewrite_text(s, automaton, get(context, s.word_new), question, "synonym_word_detect");
}

py::object rewrite_history(const State& s, py::handle context) {
  py::object automaton = get(context, s.actree);
  if (!truthy(automaton)) {
    log_line(s.logger, "info", "no synonym_word_actree ");
    return py::none();
  }
  py::object history = get(context, s.history);
  Py_ssize_t n = history.is_none() ? 0 : static_cast<Py_ssize_t>(py::len(history));
  // Every message is checked (and an object message turned into its
  // mapping) before any is rewritten, so a bad message leaves the caller's
  // history as it was.
  py::list mappings, contents;
  for (Py_ssize_t i = 0; i < n; ++i) {
    py::object message = history[py::int_(i)];
    if (!PyDict_CheckExact(message.ptr())) message = message.attr(s.dict)();
    contents.append(message[s.content]);
    mappings.append(std::move(message));
  }
  // Every content is rewritten before any is stored, so a rewrite past its
  // budget leaves the history as it was too.
  py::object words = get(context, s.word_new);
  for (Py_ssize_t i = 0; i < n; ++i)
    contents[i] = rewrite_text(s, automaton, words, contents[i], "synonym_history_detect");
  return py::make_tuple(mappings, contents);
}

py::object store_history(const State& s, py::handle context, py::handle rewritten) {
  if (rewritten.is_none()) {
    py::object history = find(context, s.history);
    return history ? history : py::list();
  }
  py::object history = get(context, s.history);
  py::list mappings = py::reinterpret_borrow<py::tuple>(rewritten)[0],
           contents = py::reinterpret_borrow<py::tuple>(rewritten)[1];
  for (size_t i = 0; i < mappings.size(); ++i) {
    set_item(mappings[i], s.content, contents[i]);
    set_item(history, py::int_(i), mappings[i]);
  }
  return py::reinterpret_borrow<py::object>(context)[s.history];
}

py::object detect_history(const State& s, py::handle context) {
  return store_history(s, context, rewrite_history(s, context));
}

}  // namespace corvane::synonyms
