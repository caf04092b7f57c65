// model_binding and the composed extraction chain.
#include <string>

#include "kvminer/kvminer.h"

namespace corvane::kvminer {

// Turns a request into typed retrieval fields by way of a language model. The composed chain first
// adds the field descriptions to the request; without any it answers with an empty dict and calls
// no model. Otherwise two steps get the same input, one asking the model and one reading the
// definitions, and generate_retriever_kvs joins their outputs. bind_model supplies the prompt and
// model for the first step.
py::object bind_model(const State& s, py::handle x, py::handle config) {
  // The request's own settings mapping is the merged one (it changes for the
  // caller too); the run's settings win on equal keys.
  py::object merged = find(x, s.configurable);
  // A request without the mapping gets a fresh dict that is not stored back into x.
  if (!merged) merged = py::dict();
  // For example, request {"a": 1} and run {"a": 2, "b": 3} merge to {"a": 2, "b": 3}. The run's
  // config is indexed directly, so it must hold `configurable`.
  merged.attr(s.update)(py::reinterpret_borrow<py::object>(config)[s.configurable]);
  auto bound_to = [&](py::object runnable) {
    py::dict settings, kwargs;
    settings[s.configurable] = merged;
    kwargs[s.bound] = runnable;
    kwargs[s.config] = settings;
    return call(s.runnable_binding, py::tuple(), kwargs);
  };
  // A request that names no model uses the entry under the key "output_llm".
  py::object model = s.models()[get_or(x, s.model_name, s.output_llm)];
  return bound_to(s.prompt) | bound_to(model);
}

namespace {

// A plain one-argument function made into a lambda runnable.
template <class Body>
py::object step(const py::module_& m, const char* name, Body body) {
  return m.attr("RunnableLambda")(Def(m, name).params({arg("x")}).plain(std::move(body)));
}

py::object assign(const py::module_& m, const char* key, py::object runnable) {
  return assign_key(m.attr("RunnablePassthrough"), py::str(key), runnable);
}

}  // namespace

void define_chain(py::module_& m, const Ref<State>& s) {
  py::object lambda = m.attr("RunnableLambda");
  py::object log_app = step(m, "log_app_doc_kvs", [s](Args& a) -> py::object {
    auto [x] = a.take<1>();
    // The text is built before log_line is called, so a request without app_id fails here whatever
    // the log level.
    log_line(s->logger, "debug",
             "app_id:" + text_of(x[s->app_id]) + ",app_doc_kvs_str:" + text_of(get(x, s->app_doc_kvs_str)));
    return x;
  });
  py::object log_llm = step(m, "log_llm_result", [s](Args& a) -> py::object {
    auto [x] = a.take<1>();
    log_line(s->logger, "debug", "kvminer llm_result:" + text_of(x));
    return x;
  });
  py::object log_json = step(m, "log_kvs_json", [s](Args& a) -> py::object {
    auto [x] = a.take<1>();
    log_line(s->logger, "debug", "kvminer json:" + text_of(x));
    return x;
  });
  py::object question = step(m, "question_of", [s](Args& a) -> py::object {
    auto [x] = a.take<1>();
    return x[s->question];
  });
  py::object chat_history = step(m, "chat_history_of", [s](Args& a) -> py::object {
    auto [x] = a.take<1>();
    // Read in order, as the call's arguments would be in Python: a request
    // lacking `history` fails on it whatever its round count holds.
    py::object history = x[s->history];
    // format_history multiplies this by -2, so 3 rounds select history[-6:].
    py::object rounds = as_int(x[s->multi_round_num]);
    return format_history(*s, history, rounds);
  });

  py::dict template_value;
  template_value["value"] = py::str("retriever_kvminer_template");
  py::object template_name = call(m.attr("RunnableValue"), py::tuple(), template_value);
  publish(m, "template_name", template_name);

  // The three keys are added before model_binding runs, so the prompt receives them. The reply is
  // logged before it is parsed, which leaves it in the log when parsing fails.
  py::object result = assign(m, "template_name", template_name) | assign(m, "question", question) |
                      assign(m, "chat_history", chat_history) | m.attr("model_binding") | m.attr("parser") | log_llm |
                      lambda(m.attr("parse_llm_kvs_result")) | log_json;
  // retriever_kvs reads its input under these same two keys, so they must change together.
  py::dict entries;
  entries[s->doc_kvs_result] = result;
  entries[s->doc_kvs_def] = lambda(m.attr("get_app_document_kvs_from_redis"));
  py::object extraction = call(m.attr("RunnableParallel"), py::tuple(), entries) |
                          lambda(m.attr("generate_retriever_kvs"));

  py::object has_fields = step(m, "has_fields", [s](Args& a) -> py::object {
    auto [x] = a.take<1>();
    // document_kvs_str gives None when no field is defined, which selects the empty answer.
    return py::bool_(truthy(get(x, s->app_doc_kvs_str)));
  });
  py::object nothing = step(m, "no_fields", [](Args&) -> py::object { return py::dict(); });
  py::object branch = m.attr("RunnableBranch")(py::make_tuple(has_fields, extraction), nothing);

  // The descriptions must be assigned first, since both log_app and the branch read them.
  py::object composed = assign(m, "app_doc_kvs_str", lambda(m.attr("get_app_document_kvs_str"))) | log_app | branch;
  publish(m, "chain", with_types(composed, m.attr("KvminerInputModel"), m.attr("KvminerOutputModel")));
}

}  // namespace corvane::kvminer
