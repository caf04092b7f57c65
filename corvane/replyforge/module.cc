// Module corvane.replyforge: `charge` turns a request and its recalled
// documents into response variables; `astreaming_parser` turns the model's
// stream into the client's answer stream.
#include "replyforge/replyforge.h"

namespace corvane::replyforge {

namespace {

// What the module takes from outside.
const Import kImports[] = {
    {"datetime", "datetime", nullptr, AtImport},
    {"os", "os", nullptr, AtImport},
    {"asyncio", "asyncio", nullptr, AtImport},
    {"re", "re", nullptr, AtImport},
    {"time", "time", nullptr, AtImport},
    {"ValidationError", "pydantic", "ValidationError", AtImport},
    {"RunnableGenerator", "langchain_core.runnables", "RunnableGenerator", AtImport},
    {"chain_decorator", "langchain_core.runnables", "chain", AtImport},
    {"AIMessageChunk", "langchain_core.messages", "AIMessageChunk", AtImport},
    {"Iterable", "typing", "Iterable", AtImport},
    {"AsyncIterator", "typing", "AsyncIterator", AtImport},
    {"Any", "typing", "Any", AtImport},
    {"BaseMessage", "langchain_core.messages", "BaseMessage", AtImport},
    {"ChatPromptTemplate", "langchain_core.prompts.chat", "ChatPromptTemplate", AtImport},
    {"get_global_config_info", "app.admin_operation", "get_global_config_info", AtImport},
    {"StreamingOutputModel", ".protocol", "StreamingOutputModel", AtImport},
    {"SourceDocumentModel", ".protocol", "SourceDocumentModel", AtImport},
    {"TokenCostModel", ".protocol", "TokenCostModel", AtImport},
    {"answer_type_feedback_base", "configs.chain.feedback", "answer_type_feedback_base", PerCall},
    {"get_configs", "configs", "get_configs", AtImport},
    {"logger", "utils.logger", "logger", AtImport},
    {"get_now_time", "utils.tools", "get_now_time", PerCall},
    {"get_langfuse_trace", "utils.langfuse_tools", "get_langfuse_trace", PerCall},
    {"LLMCallError", "utils.exceptions", "LLMCallError", AtImport},
    {"getall_redis_data", "utils.dbs", "getall_redis_data", PerCall},
    {"set_thought", "utils.dbs", "set_thought", PerCall},
    {"hscan_redis_data", "utils.dbs", "hscan_redis_data", PerCall},
    {"Counter", "collections", "Counter", AtImport},
    {"model_option_mapping", ".models", "model_option_mapping", PerCall},
    {"traceback", "traceback", nullptr, AtImport},
    {"extract_sup_numbers", ".utils", "extract_sup_numbers", PerCall},
    {"map_to_continuous", ".utils", "map_to_continuous", PerCall},
    {"map_sup_numbers", ".utils", "map_sup_numbers", PerCall},
    {"filter_documents_by_indices", ".utils", "filter_documents_by_indices", PerCall},
    {"remove_sup_tags", ".utils", "remove_sup_tags", PerCall},
    {"CitationManager", ".utils", "CitationManager", PerCall},
    {"filter_documents_by_mapping", ".utils", "filter_documents_by_mapping", PerCall},
};

// Looks the name up along the type's method resolution order without running descriptors, so a
// function comes back as the raw object that later lookups can compare by identity. The lookup
// hands out a borrowed reference and sets no error when nothing is found; the borrow takes a
// reference of its own, and an absent name gives a null object.
py::object type_attr(PyTypeObject* type, const char* name) {
  return py::reinterpret_borrow<py::object>(_PyType_Lookup(type, py::str(name).ptr()));
}

// Recognises a function by where it was defined, not by identity, so no pydantic internals need
// importing. A null function answers false, and a function without one of the two attributes is
// compared as None instead of raising.
bool is_named(py::handle function, const char* module, const char* qualname) {
  return function && is_text(py::getattr(function, "__module__", py::none()), module) &&
         is_text(py::getattr(function, "__qualname__", py::none()), qualname);
}

// Messages' attribute hooks: pydantic's own, which the parser's lookups
// mirror, or anything else, which the parser then always calls.
void find_model_hooks(State& s) {
  // Reads `base_message`, so `define` must have filled that field before it calls this.
  auto* message = reinterpret_cast<PyTypeObject*>(s.base_message.ptr());
  s.object_getattribute = type_attr(&PyBaseObject_Type, "__getattribute__");
  s.type_getattribute = type_attr(&PyType_Type, "__getattribute__");
  py::object model = type_attr(message, "__getattr__"), meta = type_attr(Py_TYPE(message), "__getattr__");
  // Both hooks must match before either is stored. `pydantic_hooks` in message.cc tests only
  // `model_getattr` for null, so storing one without the other would break its metaclass
  // comparison. With both left null every lookup answers Unsure and reasoning text is read through
  // the ordinary attribute route.
  if (is_named(model, "pydantic.main", "BaseModel.__getattr__") &&
      is_named(meta, "pydantic._internal._model_construction", "ModelMetaclass.__getattr__")) {
    s.model_getattr = model;
    s.meta_getattr = meta;
  }
}

}  // namespace

// The order matters: imports are bound first because the State's fields are read back from the
// module's names, the fields come before `find_model_hooks`, and the functions come last. Each
// lambda that needs the State captures its own `Ref`, so the State lives at least as long as those
// functions.
void define(py::module_& m) {
  bind_imports(m, kImports);
  Ref<State> s = make_state<State>(m, m);
  // These objects are read from the module once, here. Rebinding a name such as `logger` on the
  // module afterwards does not alter the field set from it.
  s->logger = m.attr("logger");
  s->sleep = m.attr("asyncio").attr("sleep");
  s->fromtimestamp = m.attr("datetime").attr("datetime").attr("fromtimestamp");
  s->validation_error = m.attr("ValidationError");
  s->base_message = m.attr("BaseMessage");
  s->chat_prompt_template = m.attr("ChatPromptTemplate");
  s->streaming_output = m.attr("StreamingOutputModel");
  s->source_document = m.attr("SourceDocumentModel");
  s->token_cost = m.attr("TokenCostModel");
  s->llm_call_error = m.attr("LLMCallError");
  s->counter = m.attr("Counter");
  s->format_exception = m.attr("traceback").attr("format_exception");
  find_model_hooks(*s);

  // The thoughts settings: a configuration without them fails the import.
  needs_configuration(m, "configurables.thoughts", [&] {
    // With dict settings, an absent "thoughts" section comes back as None and the `get` lookup on
    // it below raises. An absent `wait_time` or `max_time` inside an existing section raises
    // nothing and is published as None.
    py::object section = m.attr("get_configs")("configurables").attr("get")("thoughts");
    publish(m, "thoughts_config", section);
    publish(m, "wait_time", section.attr("get")("wait_time"));
    publish(m, "max_time", section.attr("get")("max_time"));
  });

  // One dict object serves both the module attribute and the State, so a change made to it from
  // Python is also seen by code that reads `s->metric_type`.
  py::dict metric_type;
  metric_type["原子指标"] = 0;
  metric_type["派生指标"] = 1;
  metric_type["复合指标"] = 2;
  publish(m, "metric_type", metric_type);
  s->metric_type = metric_type;

  // Changes `d1` in place and returns that same object. For example, {"a": 1} merged with {"a": 2,
  // "b": 3} becomes {"a": 3, "b": 3}: both values of "a" can be added, and "b" is new. Callers
  // that still need the old `d1` must copy it first.
  publish(m, "merge_dicts", Def(m, "merge_dicts").params({arg("d1"), arg("d2")}).plain([](Args& a) {
    auto [d1, d2] = a.take<2>();
    return merge_dicts(d1, d2);
  }));
  publish(m, "make_sources_documents",
          Def(m, "make_sources_documents").params({arg("recall_nodes")}).plain([s](Args& a) {
            auto [recall_nodes] = a.take<1>();
            return make_sources_documents(*s, recall_nodes);
          }));
  publish(m, "feedback", Def(m, "feedback").params({arg("x")}).plain([s](Args& a) {
    auto [x] = a.take<1>();
    return feedback(*s, x);
  }));
  // What gets published is the decorator's result, a LangChain runnable, so Python callers go
  // through `invoke` and its kin and not through a bare function call.
  publish(m, "charge", m.attr("chain_decorator")(Def(m, "charge").params({arg("x"), arg("config")}).plain([s](Args& a) {
    auto [x, config] = a.take<2>();
    return charge(*s, x);
  })));
  // Callers get None and must look at the `response` they passed in. `finish_record` calls the
  // same C++ function directly when citation numbering is off.
  publish(m, "filter_source_and_format_answer_by_sup",
          Def(m, "filter_source_and_format_answer_by_sup").params({arg("response")}).plain([s](Args& a) {
            auto [response] = a.take<1>();
            filter_by_sup(*s, response);
            return py::none();
          }));
  // The counterpart for numbered citations: `finish_record` takes this route, with the citation
  // manager's mapping, when numbering is on.
  publish(m, "filter_source_and_format_answer_by_mapping",
          Def(m, "filter_source_and_format_answer_by_mapping")
              .params({arg("response"), arg("mappings")})
              .plain([s](Args& a) {
                auto [response, mappings] = a.take<2>();
                filter_by_mapping(*s, response, mappings);
                return py::none();
              }));
  // Without keywords the counter is 0, which is within the limit of 3, so the text is logged under
  // "unknown_session" and returned unchanged. A counter of 4 logs nothing, yet the timestamp is
  // still formatted, so one that cannot be formatted can raise even then.
  publish(m, "emit", Def(m, "emit").params({arg("text", "str"), varkw("kwargs")}).plain([s](Args& a) {
    auto [text, kwargs] = a.take<2>();
    return emit(*s, text, get_or(kwargs, "session_id", py::str("unknown_session")),
                get_or(kwargs, "counter", py::int_(0)), get_or(kwargs, "timestamp", py::float_(0.0)));
  }));
  // `parse` takes the State and the arguments by value because its coroutine frame outlives this
  // call: the body runs later, while the consumer iterates. References to the lambda's capture or
  // to its parameter could dangle by then.
  py::object parse_fn = Def(m, "_astreaming_parse")
                            .params({arg("chunks", "AsyncIterator[Any]"), arg("config")})
                            .returns("AsyncIterator[str]")
                            .async_generator([s](Args a) { return parse(s, std::move(a)); });
  publish(m, "_astreaming_parse", parse_fn);
  publish(m, "check_substring_repeat_times",
          Def(m, "check_substring_repeat_times").params({arg("output_window"), arg("config")}).plain([s](Args& a) {
            auto [output_window, config] = a.take<2>();
            return check_repeat_times(*s, output_window, config);
          }));
  // Wraps the very function object published above, so replacing `_astreaming_parse` on the module
  // later leaves this runnable unchanged.
  publish(m, "astreaming_parser", m.attr("RunnableGenerator")(parse_fn));
}

}  // namespace corvane::replyforge

CORVANE_MODULE(replyforge, m) { corvane::replyforge::define(m); }
