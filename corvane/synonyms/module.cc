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

// The steps run on the event loop without suspending: each body does all its
// work before its first (and only) resumption ends.
Task run_init(Ref<State> s, py::object input, py::object config) { co_return init_actree(*s, input, config); }
Task run_word(Ref<State> s, py::object context) { co_return detect_word(*s, context); }
Task run_history(Ref<State> s, py::object context) { co_return detect_history(*s, context); }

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
            return run_init(s, input_data, config);
          }));
  publish(m, "synonym_word_detect", Def(m, "synonym_word_detect").params({arg("input_data")}).coroutine([s](Args a) {
    auto [input_data] = a.take<1>();
    return run_word(s, input_data);
  }));
  publish(m, "synonym_history_detect",
          Def(m, "synonym_history_detect").params({arg("input_data")}).coroutine([s](Args a) {
            auto [input_data] = a.take<1>();
            return run_history(s, input_data);
          }));
  define_chains(m, s);
}

}  // namespace corvane::synonyms

CORVANE_MODULE(synonyms, m) { corvane::synonyms::define(m); }
