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

namespace corvane::replyforge {

struct State {
  explicit State(const py::module_& m)
      : get_now_time(m, "get_now_time"), get_langfuse_trace(m, "get_langfuse_trace"), set_thought(m, "set_thought"),
        getall_redis_data(m, "getall_redis_data"), hscan_redis_data(m, "hscan_redis_data"),
        model_option_mapping(m, "model_option_mapping"), answer_type_feedback_base(m, "answer_type_feedback_base"),
        make_sources_documents(m, "make_sources_documents"), extract_sup_numbers(m, "extract_sup_numbers"),
        map_sup_numbers(m, "map_sup_numbers"), remove_sup_tags(m, "remove_sup_tags"),
        filter_documents_by_indices(m, "filter_documents_by_indices"),
        filter_documents_by_mapping(m, "filter_documents_by_mapping"), citation_manager(m, "CitationManager") {}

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

  // Key texts.
  Key metadata{"metadata"}, configurable{"configurable"}, input{"input"}, session_id{"session_id"},
      response_variables{"response_variables"}, model_output{"model_output"}, response_metadata{"response_metadata"},
      finish_reason{"finish_reason"}, reasoning_content{"reasoning_content"}, content{"content"},
      messages{"messages"}, time_stamp{"time_stamp"}, first_char_time{"first_char_time"},
      chain_end_time{"chain_end_time"}, window_size{"duplicated_window_size"},
      threshold{"duplicated_threashold"}, subscript{"response_subscript_enabled"}, status_code{"status_code"},
      message{"message"}, event{"event"}, data{"data"}, errors{"errors"}, error{"error"}, error_code{"error_code"},
      response_type{"response_type"}, llm{"LLM"}, usage{"usage"}, token_cost_key{"token_cost"},
      model_name{"model_name"}, id{"id"}, answer{"answer"}, thoughts{"thoughts"},
      sources_documents{"sources_documents"}, feedback{"feedback"}, recall_missing{"recall_missing"},
      image_url{"image_url"}, answer_image_urls{"answer_image_urls"}, mapping{"mapping"},
      get_mapped_number{"get_mapped_number"}, relevance{"relevance"}, high_quality{"high_quality_answer"},
      similar{"similar_answer"}, unknown{"UNKNOWN"}, end{"end"}, span{"span"},
      span_name{"qorStrOutputParser"}, append{"append"}, dict_method{"dict"}, strftime{"strftime"},
      date_format{"%Y-%m-%d %H:%M:%S.%f"}, recall_nodes{"recall_nodes"}, score{"score"},
      page_number{"page_number"}, metric_id{"metric_id"}, type{"type"}, definition{"definition"},
      show_content{"show_content"}, doc_content{"doc_content"}, source{"source"}, question{"question"},
      title{"title"}, used{"used"}, data_type{"data_type"}, qa_id{"qa_id"}, doc_file_id{"doc_file_id"},
      chunk_id{"chunk_id"}, segmentation_query{"segmentation_query"}, url{"url"}, page_content{"page_content"},
      output_llm{"output_llm"}, chat_assistant_llm{"chat_assistant_llm"},
      analysis_llm{"sql_or_api_analysis_llm"}, external_service{"external_service"},
      external_service_info{"external_service_response_info"}, data_source_query{"data_source_query"},
      data_source_query_info{"data_source_query_info"}, confidence{"confidence"}, empty{""},
      getattribute_hook{"__getattribute__"}, getattr_hook{"__getattr__"},
      private_attributes{"__private_attributes__"}, pydantic_extra{"__pydantic_extra__"},
      fields_set{"__pydantic_fields_set__"};
  // The notice lists of the run's metadata, in the order their events go
  // out: the list's key, the event's level and the notice's code attribute.
  struct NoticeKind {
    Key list, level, code;
  };
  NoticeKind notice_kinds[3] = {{Key("debugs"), Key("debug"), Key("debug_code")},
                                {Key("infos"), Key("info"), Key("info_code")},
                                {Key("warnings"), Key("warning"), Key("warning_code")}};
};

// --- plain text work -------------------------------------------------------

// The pending answer text between the model's outputs and the client.
struct Window {
  enum class Status { Go, Never, StopOnce };
  std::string pending;
  Status status = Status::Go;
  bool first_sent = false;
  long counter = 0;
};

// What a release step gives out: whether a step was counted, and the text
// to yield (none when swallowed or emptied by the leading line breaks).
struct Release {
  bool counted = false;
  std::optional<std::string> text;
};

// Numbering off: one step over the whole pending text.
Release step_plain(Window& w);
// Numbering on: how much of the pending text may go now (0: hold); a mark
// still open, or a trailing beginning of "<sup>", waits for its end.
size_t releasable(const Window& w);
// Numbering on: release `text` (the renumbered first `consumed` bytes).
Release release_prefix(Window& w, std::string text, size_t consumed);
// After the last output: whatever is still pending.
Release release_tail(Window& w);

// The repetition window: the latest outputs' texts, oldest first. Each entry
// keeps a fingerprint of its text (a polynomial hash and the base's power
// for its length) and of the gram that starts there, kept up as outputs
// come, so the check after every output compares grams' text only when
// their fingerprints agree.
class RepeatWindow {
 public:
  struct Entry {
    std::string text;
    uint64_t hash = 0, scale = 1;
    // The gram that starts here: this entry and the next two, or as many
    // as have come.
    uint64_t gram_hash = 0;
    size_t gram_size = 0;
  };
  void push(std::string text);
  // Drops the oldest entries beyond `size`.
  void trim(size_t size);
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const std::deque<Entry>& entries() const { return entries_; }

 private:
  std::deque<Entry> entries_;
};

// Repetition: whether the window was long enough to count, and whether its
// first gram recurs more often than `threshold` times its length allows.
struct Repeat {
  bool counted = false, hit = false;
};
Repeat check_repeat(const RepeatWindow& window, size_t size, std::optional<double> threshold);
// The window's first gram: its first three entries.
std::string first_gram(const RepeatWindow& window);

// The last component of a path text.
std::string last_component(const std::string& path);

// --- glue ------------------------------------------------------------------

std::string entry_text(py::handle entry);
std::optional<double> read_threshold(py::handle value);
size_t read_window_size(const State& s, py::handle configurable);
py::object configurable_of(const State& s, py::handle config);

py::object merge_dicts(py::handle d1, py::handle d2);
void merge_response(py::handle response, py::handle key, py::handle value);
// `emit`: logs the first release steps of a stream, returns `text`.
py::object emit(const State& s, py::handle text, py::handle session_id, py::handle counter, py::handle timestamp);
// The same for the stream's own release steps, stamped with the clock.
py::object emit_own(const State& s, py::handle text, py::handle session_id, long counter);
// The clock: seconds since the epoch, as the standard `time.time` reads it.
double now();
// The log line's time text for a time stamp in seconds.
py::object stamp_text(const State& s, py::handle timestamp);
py::object check_repeat_times(const State& s, py::handle window, py::handle config);

py::object make_sources_documents(const State& s, py::handle recall_nodes);
py::object charge(const State& s, py::handle x);
py::object feedback(const State& s, py::handle x);
void filter_by_sup(const State& s, py::handle response);
void filter_by_mapping(const State& s, py::handle response, py::handle mappings);

py::dict notice_event(const State& s, py::handle level, py::handle code_key, py::handle notice);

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

// One answer stream's state, made anew for each run of the parser.
struct Stream {
  py::object config, metadata, configurable, trace, span, session_id, session_text, manager;
  py::dict response;
  std::string answer;
  RepeatWindow context;
  bool traced = false, cite = false, thought_set = false, thinking = false;
  Window window;
  py::object pending_text;  // the window's text as one str, when it is an output's own
  ExtraRoute extra_route;
};

// The final record, in three steps around its two Redis reads: the
// distinct values; then, given the usage hash, usage, time stamps and
// answer; then, given the thoughts, the rest, returning the record.
void begin_record(const State& s, Stream& st);
void take_usage(const State& s, Stream& st, py::handle usage);
py::object finish_record(const State& s, Stream& st, py::handle thoughts);

AsyncGen parse(Ref<State> s, Args a);

}  // namespace corvane::replyforge
