// Module corvane.kvminer: start-up and the published functions.
#include "kvminer/kvminer.h"

namespace corvane::kvminer {

namespace {

// Sets up the module in a fixed order: imports are bound as module attributes, the shared state is
// made and filled from them, the functions are published, and the chain is composed last. The
// published functions are thin wrappers that unpack their arguments and pass them on with the one
// State they all hold.
const Import kImports[] = {
    {"RunnablePassthrough", "langchain_core.runnables", "RunnablePassthrough", AtImport},
    {"RunnableBranch", "langchain_core.runnables", "RunnableBranch", AtImport},
    {"RunnableParallel", "langchain_core.runnables", "RunnableParallel", AtImport},
    {"RunnableLambda", "langchain_core.runnables", "RunnableLambda", AtImport},
    {"RunnableBinding", "langchain_core.runnables", "RunnableBinding", AtImport},
    {"chain_decorator", "langchain_core.runnables", "chain", AtImport},
    {"json", "json", nullptr, AtImport},
    {"qorStrOutputParser", "community.models.stroutput_parser", "qorStrOutputParser", AtImport},
    {"getall_redis_data", "utils.dbs", "getall_redis_data", PerCall},
    {"get_redis_data", "utils.dbs", "get_redis_data", PerCall},
    {"logger", "utils.logger", "logger", AtImport},
    {"RunnableValue", ".values", "RunnableValue", AtImport},
    {"models", ".models", "models", PerCall},
    {"prompt", ".prompts", "chain", AtImport},
    {"ConversationHistory", ".protocol", "ConversationHistory", AtImport},
    {"KvminerInputModel", ".protocol", "KvminerInputModel", AtImport},
    {"KvminerOutputModel", ".protocol", "KvminerOutputModel", AtImport},
};

// Needs the imports already bound on the module, as every value is looked up there by name.
void take_imports(const py::module_& m, State& s) {
  s.logger = m.attr("logger");
  py::object json = m.attr("json");
  s.json_loads = json.attr("loads");
  s.json_dumps = json.attr("dumps");
  s.runnable_binding = m.attr("RunnableBinding");
  s.prompt = m.attr("prompt");
  s.conversation_history = m.attr("ConversationHistory");
}

}  // namespace

void define(py::module_& m) {
  bind_imports(m, kImports);
  Ref<State> s = make_state<State>(m, m);
  take_imports(m, *s);
  // One parser instance is made here; define_chain picks it up by this name.
  publish(m, "parser", m.attr("qorStrOutputParser")());

  publish(m, "get_app_document_kvs_from_redis",
          Def(m, "get_app_document_kvs_from_redis").params({arg("input")}).plain([s](Args& a) -> py::object {
            auto [input] = a.take<1>();
            return document_kvs(*s, input);
          }));
  publish(m, "get_app_document_kvs_str", Def(m, "get_app_document_kvs_str").params({arg("input")}).plain([s](Args& a) {
    auto [input] = a.take<1>();
    return document_kvs_str(*s, input);
  }));
  // Unlike the chain's own history step, this passes multi_round_num on without as_int, so a
  // direct caller must give an integer: 2 selects history[-4:].
  publish(m, "format_history",
          Def(m, "format_history").params({arg("history"), arg("multi_round_num")}).plain([s](Args& a) {
            auto [history, multi_round_num] = a.take<2>();
            return format_history(*s, history, multi_round_num);
          }));
  // An empty JSON value such as [] gives an empty dict, while a non-empty array raises TypeError.
  publish(m, "parse_llm_kvs_result",
          Def(m, "parse_llm_kvs_result").params({arg("x")}).plain([s](Args& a) -> py::object {
            auto [x] = a.take<1>();
            return parse_reply(*s, x);
          }));
  // A result {"city": "Paris"} with the definition {"city": ("str", "Town")} becomes {"city":
  // ("str", "Paris")}.
  publish(m, "generate_retriever_kvs",
          Def(m, "generate_retriever_kvs").params({arg("x")}).plain([s](Args& a) -> py::object {
            auto [x] = a.take<1>();
            return retriever_kvs(*s, x);
          }));
  // The langchain decorator makes this a runnable that can be piped, and it invokes the runnable
  // bind_model returns with the same x. It hands over the run configuration because a parameter is
  // named `config`.
  publish(m, "model_binding",
          m.attr("chain_decorator")(Def(m, "model_binding").params({arg("x"), arg("config")}).plain([s](Args& a) {
            auto [x, config] = a.take<2>();
            return bind_model(*s, x, config);
          })));
  // Must stay last: it looks up parser, model_binding and the functions above as module
  // attributes.
  define_chain(m, s);
}

}  // namespace corvane::kvminer

CORVANE_MODULE(kvminer, m) { corvane::kvminer::define(m); }
