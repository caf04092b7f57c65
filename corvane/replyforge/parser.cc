// The streaming answer parser: notice events, the answer text in fragments,
// then one final record (or error events that end the stream).
#include "replyforge/replyforge.h"

namespace corvane::replyforge {

namespace {

// chunk[key] when `key in chunk`, else null.
py::object entry(py::handle chunk, py::handle key) {
  if (PyDict_CheckExact(chunk.ptr())) return find(chunk, key);
  if (!contains(chunk, key)) return py::object();
  return py::reinterpret_borrow<py::object>(chunk)[key];
}

// Whether the text holds a character other than white space, as str.isspace
// counts it (U+3000 and U+00A0 are white space too).
bool visible(const std::string& text) {
  py::str t = to_str(text);
  Py_ssize_t n = PyUnicode_GET_LENGTH(t.ptr());
  int kind = PyUnicode_KIND(t.ptr());
  const void* data = PyUnicode_DATA(t.ptr());
  for (Py_ssize_t i = 0; i < n; ++i)
    if (!Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, i))) return true;
  return false;
}

// The session the stream belongs to: the run's "input", at the top level of
// the configuration or (as newer LangChain moves unknown keys) under
// "configurable".
py::object session_of(const State& s, const Stream& st) {
  py::object input = get(st.config, s.input);
  if (input.is_none()) input = get(st.configurable, s.input);
  if (input.is_none()) return py::str("default_session_id");
  return get_or(input, s.session_id, py::str("default_session_id"));
}

bool cite_enabled(const State& s, const Stream& st) {
  return is_text(get(st.config, s.subscript), "true") || is_text(get(st.configurable, s.subscript), "true");
}

// The fragment of a release step, through `emit`; `same` is a str already
// holding the released bytes, when there is one.
py::object fragment(const State& s, Stream& st, const Release& r, py::handle same = py::handle()) {
  if (!r.text) return py::object();
  py::object text = same ? py::reinterpret_borrow<py::object>(same) : py::object(to_str(*r.text));
  return emit_own(s, text, st.session_id, st.window.counter);
}

// One accepted output through the window: at most one fragment.
py::object window_step(const State& s, Stream& st) {
  Window& w = st.window;
  if (!st.cite) return fragment(s, st, step_plain(w));
  size_t n = releasable(w);
  if (n == 0) return py::object();
  bool known = st.pending_text && n == w.pending.size();
  py::object text = known ? st.pending_text : py::object(to_str(std::string_view(w.pending).substr(0, n)));
  py::object numbers = vectorcall(s.extract_sup_numbers(), {text.ptr()});
  for (py::handle number : numbers) {
    PyObject* r = PyObject_CallMethodOneArg(st.manager.ptr(), s.get_mapped_number.ptr(), number.ptr());
    if (!r) throw py::error_already_set();
    Py_DECREF(r);
  }
  py::object renumbered = text;
  if (truthy(numbers)) {
    py::object map_sup_numbers = s.map_sup_numbers();
    py::object mapping = st.manager.attr(s.mapping);
    renumbered = vectorcall(map_sup_numbers, {text.ptr(), mapping.ptr()});
  }
  std::string bytes = renumbered.is(text) ? w.pending.substr(0, n) : utf8(renumbered);
  size_t size = bytes.size();
  Release r = release_prefix(w, std::move(bytes), n);
  // Unless the leading line breaks went, the fragment is that very text.
  bool whole = r.text && r.text->size() == size && PyUnicode_CheckExact(renumbered.ptr());
  return fragment(s, st, r, whole ? renumbered : py::handle());
}

// The output's text; think tags are entered into the repetition window
// character by character. Returns false when the output is dropped.
// `whole` is the output's own str when the text is that one str.
bool take_output(const State& s, Stream& st, py::handle output, std::string& delta, py::object& whole) {
  auto enter_tag = [&](std::string_view tag) {
    for (char c : tag) st.context.push(std::string(1, c));
    delta += tag;
  };
  // A real subclass answers at once; isinstance() (an ABC check through
  // pydantic's metaclass, a Python frame) only for anything else but a
  // plain text, which streams chunk after chunk.
  int is_message = PyType_IsSubtype(Py_TYPE(output.ptr()), reinterpret_cast<PyTypeObject*>(s.base_message.ptr()));
  if (!is_message && !PyUnicode_CheckExact(output.ptr()))
    is_message = PyObject_IsInstance(output.ptr(), s.base_message.ptr());
  if (is_message < 0) throw py::error_already_set();
  if (is_message) {
    if (py::object meta = find_attr(output, s.response_metadata)) {
      if (is_text(get(meta, s.finish_reason), "length")) {
        s.logger.attr("warning")("model output stop by length.");
        return false;
      }
    }
    py::object reasoning = reasoning_of(s, st.extra_route, output);
    py::object content = py::reinterpret_steal<py::object>(PyObject_GetAttr(output.ptr(), s.content.ptr()));
    if (!content) throw py::error_already_set();
    bool has_content = truthy(content), has_reasoning = truthy(reasoning);
    if (!has_content && !has_reasoning) return false;
    if (has_reasoning && !st.thinking) {
      enter_tag("<think>");
      st.thinking = true;
    } else if (!has_reasoning && st.thinking) {
      enter_tag("</think>");
      st.thinking = false;
    }
    py::object chosen = has_content ? content : reasoning;
    std::string text = utf8(chosen);
    if (delta.empty() && PyUnicode_CheckExact(chosen.ptr())) whole = chosen;
    delta += text;
    st.context.push(std::move(text));
  } else if (PyUnicode_CheckExact(output.ptr())) {
    delta = utf8(output);
    whole = py::reinterpret_borrow<py::object>(output);
    st.context.push(delta);
  } else if (Py_TYPE(output.ptr()) == reinterpret_cast<PyTypeObject*>(s.chat_prompt_template.ptr())) {
    for (py::handle message : output.attr(s.messages)) {
      std::string text = utf8(message.attr(s.content));
      delta += text;
      st.context.push(std::move(text));
    }
  } else {
    s.logger.attr("error")(py::str("wrong model output type:{}").format(py::type::of(output)));
  }
  return true;
}

}  // namespace

AsyncGen parse(Ref<State> s, Args a) {
  Stream st;
  st.config = a[1];
  st.trace = s->get_langfuse_trace()(st.config);
  st.traced = truthy(st.trace);
  st.metadata = st.config[s->metadata];

  // Two passes over the notices: before the answer, and after its record.
  // Recorded errors end the stream at either point.
  for (int pass = 0;; ++pass) {
    for (const State::NoticeKind& kind : s->notice_kinds) {
      if (!contains(st.metadata, kind.list)) continue;
      py::object notices = pop(st.metadata, kind.list);
      for (py::handle notice : notices) co_yield py::object(notice_event(*s, kind.level, kind.code, notice));
    }
    if (contains(st.metadata, s->errors)) {
      py::object errors = pop(st.metadata, s->errors);
      for (py::handle e : errors) co_yield py::object(notice_event(*s, s->error, s->error_code, e));
      co_return;
    }
    if (pass == 1) co_return;

    std::vector<py::object> exceptions;
    st.configurable = configurable_of(*s, st.config);
    st.session_id = session_of(*s, st);
    st.session_text = py::str(st.session_id);
    st.cite = cite_enabled(*s, st);
    st.manager = s->citation_manager()();

    py::object next_chunk = a[0].attr("__aiter__")().attr("__anext__");
    while (py::object chunk = co_await NextItem{next_chunk}) {
      if (py::object variables = entry(chunk, s->response_variables)) {
        if (truthy(variables)) {
          for (py::handle key : variables) merge_response(st.response, key, variables[key]);
          co_await py::object(s->sleep(0));
        }
      }
      py::object output = entry(chunk, s->model_output);
      if (!output || output.is_none()) continue;
      if (PyDict_Check(output.ptr())) {
        s->logger.attr("warning")(py::str("wrong model output content:{}").format(output));
        continue;
      }
      if (!st.thought_set) {
        Task marked = off_loop(s->off_loop, s->set_thought(), {st.session_id, s->end, py::int_(1)});
        co_await std::move(marked);
        st.thought_set = true;
      }
      if (!truthy(output)) continue;
      std::string delta;
      py::object whole;
      if (!take_output(*s, st, output, delta, whole)) continue;

      size_t size = read_window_size(*s, st.configurable);
      st.context.trim(size);
      Repeat hit = check_repeat(st.context, size, read_threshold(get(st.configurable, s->threshold)));
      if (hit.hit) {
        py::str term = to_str(first_gram(st.context));
        s->logger.attr("info")(py::str("hit repeat, repeat word is:{}").format(term));
        exceptions.push_back(s->llm_call_error(py::str("检测到重复生成相同文字：{}").format(term)));
        break;
      }

      py::object stamps = get_or(st.metadata, s->time_stamp, py::none());
      if (stamps.is_none()) stamps = py::dict();
      if (!truthy(get(stamps, s->first_char_time))) set_item(stamps, s->first_char_time, s->get_now_time()());

      st.pending_text = st.window.pending.empty() ? whole : py::object();
      st.window.pending += delta;
      st.answer += delta;
      py::object out = window_step(*s, st);
      if (st.traced && !st.span && visible(delta)) st.span = st.trace.attr(s->span)(py::arg("name") = s->span_name);
      if (out) co_yield std::move(out);
    }

    if (py::object tail = fragment(*s, st, release_tail(st.window))) co_yield std::move(tail);
    if (!exceptions.empty()) {
      co_yield py::object(notice_event(*s, s->error, s->error_code, exceptions.front()));
      co_return;
    }
    // The record reads usage, then thoughts, from Redis. Each read is set
    // off in a statement of its own, so the body holds none of its
    // arguments while it waits.
    begin_record(*s, st);
    Task usage = off_loop(s->off_loop, s->hscan_redis_data(), {prefixed("usage:", st.session_text), py::str("*")});
    take_usage(*s, st, co_await std::move(usage));
    Task thoughts = off_loop(s->off_loop, s->getall_redis_data(), {prefixed("thought:", st.session_text)});
    py::object record = finish_record(*s, st, co_await std::move(thoughts));
    co_yield std::move(record);
  }
}

}  // namespace corvane::replyforge
