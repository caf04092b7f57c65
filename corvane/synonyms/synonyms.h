// Module corvane.synonyms: rewrites an application's synonym variants in a
// question and in a conversation history to their canonical words, with an
// Aho-Corasick automaton shared between requests whose variants agree.
#pragma once

#include <string>

#include "common/lru_memo.h"
#include "common/module.h"
#include "common/off_loop.h"

namespace corvane::synonyms {

// The automata most recently used, by key text: equal key texts share one
// automaton. Lookups and insertions come from any thread; the automata
// themselves are only read once built.
using Memo = LruMemo<std::string>;

struct State {
  explicit State(const py::module_& m)
      : get_redis_data(m, "get_redis_data"),
        getall_redis_data(m, "getall_redis_data"),
        get_langfuse_trace(m, "get_langfuse_trace") {}

  // Read at each call: a host (or a test) may replace them.
  Global get_redis_data, getall_redis_data, get_langfuse_trace;

  // Taken once at import.
  py::object logger, json_loads, automaton_class;
  Memo memo;
  // Redis reads and the rewrite of long texts run here, off the loop.
  OffLoop off_loop;

  // Key texts.
  Key app_key{"app_key"}, app_id{"app_id"}, synonym_ids{"synonym_ids"}, question{"question"}, history{"history"},
      content{"content"}, word{"word"}, synonyms{"synonyms"}, actree{"synonym_word_actree"},
      word_new{"synonym_word_new"}, synonyms_hash{"synonyms"}, span{"span"}, name{"name"}, end{"end"},
      redis_span{"redis_synonym"}, build_span{"build_actree"}, add_word{"add_word"}, make_automaton{"make_automaton"},
      iter{"iter"}, dict{"dict"}, empty{""};
};

// The separator of variants in a key text.
inline constexpr const char* kSeparator = "\n-\n";

// Texts of at least this many UTF-8 bytes are rewritten with the GIL
// released, and off the loop's thread when a coroutine asks: shorter ones
// finish before another thread would get to run.
inline constexpr size_t kReleaseFrom = 16 * 1024;

// (variant list, variant -> canonical word) of a list of group records.
std::pair<py::list, py::dict> flatten_groups(const State& s, py::handle records);
// The automaton of a key text, through the memo.
py::object build_actree(State& s, const std::string& key);
// The synonym context of a request; the Redis reads run off the loop.
Task init_actree(Ref<State> s, Kept<> input, Kept<> config);

// The rewritten text of `text`, logging what changed. A rewrite past its
// work budget raises ValueError naming `step` and the text's length.
py::object rewrite_text(const State& s, py::handle automaton, py::handle words, py::handle text,
                        const char* step = "synonym_word_detect");
py::object detect_word(const State& s, py::handle context);
py::object detect_history(const State& s, py::handle context);
// detect_history in two halves: the history's messages and their rewritten
// contents, nothing stored yet (None without an automaton); then those
// stored into the context's history, which is returned. An awaited step
// rewrites a long history off the loop and stores it only once it is back,
// so a cancelled step leaves the history as it was.
py::object rewrite_history(const State& s, py::handle context);
py::object store_history(const State& s, py::handle context, py::handle rewritten);

void define_chains(py::module_& m, const Ref<State>& s);
void define(py::module_& m);

}  // namespace corvane::synonyms
