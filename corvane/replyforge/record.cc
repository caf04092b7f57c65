// The final answer record: merged response variables, the answer, usage,
// thoughts, cited sources, feedback and the images of the cited sources.
#include "replyforge/replyforge.h"

namespace corvane::replyforge {

// Key texts that only this file reads; the State owns one set, made with it.
struct RecordKeys {
  Key chain_end_time{"chain_end_time"}, usage{"usage"}, token_cost_key{"token_cost"}, model_name{"model_name"},
      id{"id"}, thoughts{"thoughts"}, answer_image_urls{"answer_image_urls"}, dict_method{"dict"};
};

Ref<const RecordKeys> make_record_keys() { return std::make_shared<const RecordKeys>(); }

namespace {

// Distinct values, first appearance first.
py::object distinct(py::handle values) {
  // Dict keys keep their insertion order, so ["a", "b", "a"] becomes ["a", "b"]. The values must
  // be hashable; a dict or list among them raises TypeError.
  return py::list(
      py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyDict_Type)).attr("fromkeys")(values));
}

}  // namespace

// `merge_response` adds up lists from successive chunks, so ["x"] sent twice arrives here as ["x",
// "x"] and leaves as ["x"]. Missing or empty values stay untouched.
void begin_record(const State& s, Stream& st) {
  py::dict& r = st.response;
  for (const py::str* key : {&s.response_type, &s.llm}) {
    py::object values = get(r, *key);
    if (truthy(values)) r[*key] = distinct(values);
  }
}

void take_usage(const State& s, Stream& st, py::handle usage) {
  const RecordKeys& k = *s.record_keys;
  py::dict& r = st.response;
  py::list token_cost;
  py::object options = s.model_option_mapping();
  for (py::handle item : usage.attr("items")()) {
    py::object model = item[py::int_(0)], v = item[py::int_(1)];
    if (v.is_none()) continue;
    // Both keys are set before validation, so the model check below sees them. A model unknown to
    // the options gets None as its name.
    set_item(v, k.model_name, options.attr("get")(model));
    set_item(v, k.id, model);
    try {
      // Built only to validate: the instance is dropped and the plain `v` goes into the list. An
      // entry that fails validation is skipped, while other errors propagate.
      call(s.token_cost, py::tuple(), py::dict(v));
    } catch (py::error_already_set& e) {
      if (!e.matches(s.validation_error)) throw;
      continue;
    }
    token_cost.append(v);
  }
  py::object stamps = get_or(st.metadata, s.time_stamp, py::none());
  if (stamps.is_none()) stamps = py::dict();
  py::dict used;
  // Stores the same dict that is written to below, so the end time still shows up in the response.
  used[s.time_stamp] = stamps;
  used[k.token_cost_key] = token_cost;
  r[k.usage] = used;
  py::object end_time = s.get_now_time()();
  set_item(stamps, k.chain_end_time, end_time);
  // A stream that never recorded a first character gets the end time here, making the two stamps
  // equal.
  if (!truthy(get(stamps, s.first_char_time))) set_item(stamps, s.first_char_time, end_time);
  // The accumulated answer holds the text as received, before citation renumbering and with any
  // think tags.
  r[s.answer] = to_str(st.answer);
}

py::object finish_record(const State& s, Stream& st, py::handle thoughts) {
  const RecordKeys& k = *s.record_keys;
  py::dict& r = st.response;
  r[k.thoughts] = thoughts;
  if (st.cite)
    filter_by_mapping(s, r, st.manager.attr(s.mapping));
  else
    filter_by_sup(s, r);
  py::object out = feedback(s, r);
  // Must precede the image loop: emptying the sources also keeps their images out of the record.
  if (utf8(get_or(out, s.answer, py::str(""))).find("根据已知信息，无法回答该问题") != std::string::npos) {
    set_item(out, s.feedback, py::list(py::make_tuple(s.answer_type_feedback_base()[s.recall_missing])));
    set_item(out, s.sources_documents, py::list());
  }
  py::list images;
  bool found = go_on(
      [&] {
        for (py::handle source : out[s.sources_documents]) {
          if (!py::hasattr(source, s.image_url)) continue;
          py::object urls = source.attr(s.image_url);
          if (truthy(urls))
            for (py::handle u : urls) images.append(u);
        }
      },
      [&](py::error_already_set& e) {
        log_line(s.logger, "info", py::str(out));
        log_line(s.logger, "error", py::str("").attr("join")(s.format_exception(e.value())));
      });
  // The handler above logs without rethrowing, and the key is left out altogether when no image
  // was gathered.
  if (found && py::len(images) > 0) set_item(out, k.answer_image_urls, images);
  // `parse` opens the span at the first visible text, so it may be null even in a traced run.
  // Ending it before the final validation means a failure there does not leave it open.
  if (st.traced && st.span) st.span.attr(s.end)();
  return call(s.streaming_output, py::tuple(), py::dict(out)).attr(k.dict_method)();
}

}  // namespace corvane::replyforge
