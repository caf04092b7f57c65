// Module corvane.replyforge: response variables for a request, and the
// streaming answer parser that turns a model's stream into the client's.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "common/module.h"
#include "common/off_loop.h"
#include "replyforge/repetition.h"
#include "replyforge/text_window.h"

namespace corvane::replyforge {

// Key texts that one file alone reads are defined in that file, in a struct
// of its own that the State holds (see the end of State).
struct ParserKeys;  // parser.cc
struct RecordKeys;  // record.cc
struct RepeatKeys;  // repetition_glue.cc
struct MergeKeys;   // merge.cc
struct SourceKeys;  // sources.cc
struct StampKeys;   // stamp.cc
struct MessageKeys;  // message.cc
Ref<const ParserKeys> make_parser_keys();
Ref<const RecordKeys> make_record_keys();
Ref<const RepeatKeys> make_repeat_keys();
Ref<const MergeKeys> make_merge_keys();
Ref<const SourceKeys> make_source_keys();
Ref<const StampKeys> make_stamp_keys();
Ref<const MessageKeys> make_message_keys();

struct State {
  explicit State(const py::module_& m)
      : get_now_time(m, "get_now_time"),
        get_langfuse_trace(m, "get_langfuse_trace"),
        set_thought(m, "set_thought"),
        getall_redis_data(m, "getall_redis_data"),
        hscan_redis_data(m, "hscan_redis_data"),
        model_option_mapping(m, "model_option_mapping"),
        answer_type_feedback_base(m, "answer_type_feedback_base"),
        make_sources_documents(m, "make_sources_documents"),
        extract_sup_numbers(m, "extract_sup_numbers"),
        map_sup_numbers(m, "map_sup_numbers"),
        remove_sup_tags(m, "remove_sup_tags"),
        filter_documents_by_indices(m, "filter_documents_by_indices"),
        filter_documents_by_mapping(m, "filter_documents_by_mapping"),
        citation_manager(m, "CitationManager") {}

  // Read at each call: a host (or a test) may replace them.
  Global get_now_time, get_langfuse_trace, set_thought, getall_redis_data, hscan_redis_data, model_option_mapping,
      answer_type_feedback_base, make_sources_documents, extract_sup_numbers, map_sup_numbers, remove_sup_tags,
      filter_documents_by_indices, filter_documents_by_mapping, citation_manager;

  // The host's Redis helpers are synchronous: the parser calls them through
  // this, off the event loop's thread.
  OffLoop off_loop;

  // Taken once at import.
  py::object logger, sleep, fromtimestamp, validation_error, base_message, chat_prompt_template, streaming_output,
      source_document, token_cost, llm_call_error, counter, format_exception, metric_type;

  // The attribute hooks that messages' lookups mirror (see message.cc):
  // pydantic's model and metaclass `__getattr__` (null when messages use
  // other hooks), and the interpreter's own `__getattribute__` of objects and
  // of classes.
  py::object model_getattr, meta_getattr, object_getattribute, type_getattribute;

  // Key texts that several files read.
  Key metadata{"metadata"}, configurable{"configurable"}, session_id{"session_id"}, time_stamp{"time_stamp"},
      first_char_time{"first_char_time"}, threshold{"duplicated_threashold"}, response_type{"response_type"},
      llm{"LLM"}, answer{"answer"}, sources_documents{"sources_documents"}, feedback{"feedback"},
      recall_missing{"recall_missing"}, image_url{"image_url"}, mapping{"mapping"}, end{"end"};

  // Each file's own key texts, made with the State and released with it.
  Ref<const ParserKeys> parser_keys = make_parser_keys();
  Ref<const RecordKeys> record_keys = make_record_keys();
  Ref<const RepeatKeys> repeat_keys = make_repeat_keys();
  Ref<const MergeKeys> merge_keys = make_merge_keys();
  Ref<const SourceKeys> source_keys = make_source_keys();
  Ref<const StampKeys> stamp_keys = make_stamp_keys();
  Ref<const MessageKeys> message_keys = make_message_keys();
};

// Where each function below is defined (the engines, text_window.h and
// repetition.h, have headers of their own).

// sources.cc: the sources documents, charge and feedback steps.
std::string last_component(const std::string& path);  // the last component of a path text
py::object make_sources_documents(const State& s, py::handle recall_nodes);
py::object charge(const State& s, py::handle x);
py::object feedback(const State& s, py::handle x);

// repetition_glue.cc: the repetition check's settings and window read from
// the interpreter's values, and its finding as the host's pair.
std::string entry_text(py::handle entry);
std::optional<double> read_threshold(py::handle value);
size_t read_window_size(const State& s, py::handle configurable);
py::object configurable_of(const State& s, py::handle config);
py::object check_repeat_times(const State& s, py::handle window, py::handle config);

// merge.cc: merged responses, the release log lines and notice events.
py::object merge_dicts(py::handle d1, py::handle d2);
void merge_response(py::handle response, py::handle key, py::handle value);
// `emit`: logs the first release steps of a stream, returns `text`.
py::object emit(const State& s, py::handle text, py::handle session_id, py::handle counter, py::handle timestamp);
// The same for the stream's own release steps, stamped with the clock.
py::object emit_own(const State& s, py::handle text, py::handle session_id, long counter);
py::dict notice_event(const State& s, py::handle level, py::handle code_key, py::handle notice);

// stamp.cc: the clock and its log text.
// The clock: seconds since the epoch, as the standard `time.time` reads it.
double now();
// The log line's time text for a time stamp in seconds.
py::object stamp_text(const State& s, py::handle timestamp);

// citations.cc: the answer's citation marks and the documents they keep.
void filter_by_sup(const State& s, py::handle response);
void filter_by_mapping(const State& s, py::handle response, py::handle mappings);

// message.cc: a message's reasoning text, read as pydantic's hooks would.
// How setting a missing attribute went for one message type: a value put
// into the extra store, the name added to the fields set or not. Holds for
// that type while its version tag stays (no class attribute changed).
struct ExtraRoute {
  PyTypeObject* type = nullptr;
  unsigned int version = 0;
  bool marks = false;
};

// A message's `reasoning_content`, set to "" first when it has none.
py::object reasoning_of(const State& s, ExtraRoute& route, py::handle message);

// One answer stream's state, made anew for each run of the parser. It lives
// in the parser's frame across its suspensions, so its Python objects are
// Kept.
struct Stream {
  Kept<> config, metadata, configurable, trace, span, session_id, session_text, manager;
  Kept<py::dict> response;
  std::string answer;
  RepeatWindow context;
  bool traced = false, cite = false, thought_set = false, thinking = false;
  Window window;
  Kept<> pending_text;  // the window's text as one str, when it is an output's own
  ExtraRoute extra_route;
};

// record.cc: the final record, in three steps around its two Redis reads: the
// distinct values; then, given the usage hash, usage, time stamps and
// answer; then, given the thoughts, the rest, returning the record.
void begin_record(const State& s, Stream& st);
void take_usage(const State& s, Stream& st, py::handle usage);
py::object finish_record(const State& s, Stream& st, py::handle thoughts);

// parser.cc: the streaming answer parser.
AsyncGen parse(Ref<State> s, Args a);

}  // namespace corvane::replyforge
