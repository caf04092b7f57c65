// Module corvane.synonyms: start-up, the published functions and the three
// rewriting chains.
#include "synonyms/synonyms.h"

namespace corvane::synonyms {

namespace {

const Import kImports[] = {
    {"json", "json", nullptr, AtImport},
    {"ahocorasick", "ahocorasick", nullptr, AtImport},
    {"RunnableLambda", "langchain_core.runnables", "RunnableLambda", AtImport},
    {"RunnableSequence", "langchain_core.runnables", "RunnableSequence", AtImport},
    {"RunnableBranch", "langchain_core.runnables", "RunnableBranch", AtImport},
    {"get_redis_data", "utils.dbs", "get_redis_data", PerCall},
    {"getall_redis_data", "utils.dbs", "getall_redis_data", PerCall},
    {"logger", "utils.logger", "logger", AtImport},
    {"get_langfuse_trace", "utils.langfuse_tools", "get_langfuse_trace", PerCall},
};

// A text whose rewrite goes off the loop's thread: at least kReleaseFrom
// bytes of UTF-8 (a lone surrogate counts the three bytes it crosses as).
bool long_text(py::handle text) {
  PyObject* p = text.ptr();
  if (!p || !PyUnicode_Check(p)) return false;
  Py_ssize_t n = PyUnicode_GET_LENGTH(p);
  if (static_cast<size_t>(n) >= kReleaseFrom) return true;
  if (PyUnicode_IS_ASCII(p)) return false;
  return utf8_view(text).bytes.size() >= kReleaseFrom;
}

// Whether a step's input holds a long text: the question, or the content of
// a message of the history. Only a look: an input the step refuses is left
// for the step, on the loop, to raise its own error about.
bool holds_long_text(const State& s, py::handle context, bool history) {
  try {
    if (!history) return long_text(get_or(context, s.question, s.empty));
    py::object messages = find(context, s.history);
    if (!messages || !PyList_Check(messages.ptr())) return false;
    for (py::handle message : messages) {
      py::object content = PyDict_Check(message.ptr()) ? find(message, s.content) : find_attr(message, s.content);
      if (long_text(content)) return true;
    }
    return false;
  } catch (py::error_already_set& e) {
    if (!ordinary(e)) throw;
    return false;
  }
}

// The rewriting steps. Short texts are rewritten on the event loop without
// suspending: each body does all its work before its first (and only)
// resumption ends. A long text is rewritten by `in_place` on the package's
// executor, so the loop keeps running: the question's step whole, the
// history's up to what it would store, which is stored back on the loop.
Task run_detect(Ref<State> s, Kept<> context, Kept<> in_place, bool history) {
  if (!holds_long_text(*s, context, history)) co_return (history ? detect_history : detect_word)(*s, context);
  Task rewrite = off_loop(s->off_loop, in_place, {context});
  py::object rewritten = co_await std::move(rewrite);
  co_return history ? store_history(*s, context, rewritten) : rewritten;
}

// A published rewriting step, of the question or of the history.
py::object detect_step(py::module_& m, const Ref<State>& s, const char* name, bool history) {
  py::object in_place = Def(m, name).params({arg("input_data")}).plain([s, history](Args& a) {
    auto [input_data] = a.take<1>();
    return (history ? rewrite_history : detect_word)(*s, input_data);
  });
  return Def(m, name).params({arg("input_data")}).coroutine([s, in_place, history](Args a) {
    auto [input_data] = a.take<1>();
    return run_detect(s, input_data, in_place, history);
  });
}

}  // namespace

void define_chains(py::module_& m, const Ref<State>& s) {
  py::object lambda = m.attr("RunnableLambda"), sequence = m.attr("RunnableSequence");
  py::object init = m.attr("init_synonym_word_actree");
  py::dict named;
  named["name"] = py::str("synonym_word_detect_chain");
  py::object word_chain = call(sequence, py::make_tuple(lambda(init), lambda(m.attr("synonym_word_detect"))), named);
  py::object history_chain = call(sequence, py::make_tuple(lambda(init), lambda(m.attr("synonym_history_detect"))),
                                  named);
  publish(m, "synonym_word_detect_chain", word_chain);
  publish(m, "synonym_history_detect_chain", history_chain);

  // Without an application there is nothing to rewrite: the question passes
  // as the request holds it.
  py::object no_app = Def(m, "no_app_id").params({arg("x")}).plain([s](Args& a) -> py::object {
    auto [x] = a.take<1>();
    return py::bool_(!truthy(get(x, s->app_id)));
  });
  py::object question = Def(m, "question_of").params({arg("x")}).plain([s](Args& a) -> py::object {
    auto [x] = a.take<1>();
    return get(x, s->question);
  });
  py::object branch = m.attr("RunnableBranch")(py::make_tuple(lambda(no_app), lambda(question)), word_chain);
  branch.attr("name") = py::str("synonyms_chain_branch");
  publish(m, "chain", branch);
}

void define(py::module_& m) {
  bind_imports(m, kImports);
  Ref<State> s = make_state<State>(m, m);
  s->logger = m.attr("logger");
  s->json_loads = m.attr("json").attr("loads");
  s->automaton_class = m.attr("ahocorasick").attr("Automaton");

  publish(m, "build_actree", Def(m, "build_actree").params({arg("words_str", "str")}).plain([s](Args& a) {
    auto [words_str] = a.take<1>();
    return build_actree(*s, utf8(words_str));
  }));
  publish(
      m, "synonym_word_redis_data_handle",
      Def(m, "synonym_word_redis_data_handle").params({arg("redis_data_synonym")}).plain([s](Args& a) -> py::object {
        auto [redis_data_synonym] = a.take<1>();
        auto [variants, words] = flatten_groups(*s, redis_data_synonym);
        return py::make_tuple(variants, words);
      }));
  publish(m, "init_synonym_word_actree",
          Def(m, "init_synonym_word_actree").params({arg("input_data"), arg("config")}).coroutine([s](Args a) {
            auto [input_data, config] = a.take<2>();
            return init_actree(s, input_data, config);
          }));
  publish(m, "synonym_word_detect", detect_step(m, s, "synonym_word_detect", false));
  publish(m, "synonym_history_detect", detect_step(m, s, "synonym_history_detect", true));
  define_chains(m, s);
}

}  // namespace corvane::synonyms

CORVANE_MODULE(synonyms, m) { corvane::synonyms::define(m); }
