// The streaming answer parser: notice events, the answer text in fragments,
// then one final record (or error events that end the stream).
#include "replyforge/replyforge.h"

namespace corvane::replyforge {

// Key texts that only this file reads; the State owns one set, made with it.
struct ParserKeys {
  Key input{"input"}, response_variables{"response_variables"}, model_output{"model_output"},
      response_metadata{"response_metadata"}, finish_reason{"finish_reason"}, content{"content"}, messages{"messages"},
      subscript{"response_subscript_enabled"}, errors{"errors"}, error{"error"}, error_code{"error_code"},
      get_mapped_number{"get_mapped_number"}, span{"span"}, span_name{"qorStrOutputParser"};
  // The notice lists of the run's metadata, in the order their events go
  // out: the list's key, the event's level and the notice's code attribute.
  struct NoticeKind {
    Key list, level, code;
  };
  NoticeKind notice_kinds[3] = {{Key("debugs"), Key("debug"), Key("debug_code")},
                                {Key("infos"), Key("info"), Key("info_code")},
                                {Key("warnings"), Key("warning"), Key("warning_code")}};
};

Ref<const ParserKeys> make_parser_keys() { return std::make_shared<const ParserKeys>(); }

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
  const ParserKeys& k = *s.parser_keys;
  py::object input = get(st.config, k.input);
  if (input.is_none()) input = get(st.configurable, k.input);
  if (input.is_none()) return py::str("default_session_id");
  return get_or(input, s.session_id, py::str("default_session_id"));
}

bool cite_enabled(const State& s, const Stream& st) {
  const ParserKeys& k = *s.parser_keys;
  return is_text(get(st.config, k.subscript), "true") || is_text(get(st.configurable, k.subscript), "true");
}

// The fragment of a release step, through `emit`; `same` is a str already
// holding the released bytes, when there is one.
py::object fragment(const State& s, Stream& st, const Release& r, py::handle same = py::handle()) {
  if (!r.text) return py::object();
  py::object text = same ? py::reinterpret_borrow<py::object>(same) : py::object(to_str(*r.text));
  return emit_own(s, text, st.session_id, st.window.counter);
}

// One accepted output through the window: at most one fragment. With
// numbering on, the host's citation functions renumber what may go.
py::object window_step(const State& s, Stream& st) {
  const ParserKeys& k = *s.parser_keys;
  Window& w = st.window;
  if (!st.cite) return fragment(s, st, step_plain(w));
  py::object renumbered;
  size_t size = 0;
  Release r = step_numbered(w, [&](std::string_view held) {
    bool known = st.pending_text && held.size() == w.pending.size();
    py::object text = known ? st.pending_text : py::object(to_str(held));
    py::object numbers = vectorcall(s.extract_sup_numbers(), {text.ptr()});
    for (py::handle number : numbers) {
      PyObject* mapped = PyObject_CallMethodOneArg(st.manager.ptr(), k.get_mapped_number.ptr(), number.ptr());
      if (!mapped) throw py::error_already_set();
      Py_DECREF(mapped);
    }
    renumbered = text;
    if (truthy(numbers)) {
      py::object map_sup_numbers = s.map_sup_numbers();
      py::object mapping = st.manager.attr(s.mapping);
      renumbered = vectorcall(map_sup_numbers, {text.ptr(), mapping.ptr()});
    }
    std::string bytes = renumbered.is(text) ? std::string(held) : utf8(renumbered);
    size = bytes.size();
    return bytes;
  });
  // Unless the leading line breaks went, the fragment is that very text.
  bool whole = r.text && r.text->size() == size && PyUnicode_CheckExact(renumbered.ptr());
  return fragment(s, st, r, whole ? renumbered : py::handle());
}

// The output's text; think tags are entered into the repetition window
// character by character. Returns false when the output is dropped.
// `whole` is the output's own str when the text is that one str.
bool take_output(const State& s, Stream& st, py::handle output, std::string& delta, py::object& whole) {
  const ParserKeys& k = *s.parser_keys;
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
    if (py::object meta = find_attr(output, k.response_metadata)) {
      if (is_text(get(meta, k.finish_reason), "length")) {
        log_line(s.logger, "warning", "model output stop by length.");
        return false;
      }
    }
    py::object reasoning = reasoning_of(s, st.extra_route, output);
    py::object content = py::reinterpret_steal<py::object>(PyObject_GetAttr(output.ptr(), k.content.ptr()));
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
    for (py::handle message : output.attr(k.messages)) {
      std::string text = utf8(message.attr(k.content));
      delta += text;
      st.context.push(std::move(text));
    }
  } else {
    log_line(s.logger, "error", py::str("wrong model output type:{}").format(py::type::of(output)));
  }
  return true;
}

}  // namespace

AsyncGen parse(Ref<State> s, Args a) {
  const ParserKeys& k = *s->parser_keys;
  auto [chunks, config] = a.take<2>();
  Stream st;
  st.config = config;
  st.trace = s->get_langfuse_trace()(st.config);
  st.traced = truthy(st.trace);
  st.metadata = st.config[s->metadata];

  // Two passes over the notices: before the answer, and after its record.
  // Recorded errors end the stream at either point.
  for (int pass = 0;; ++pass) {
    for (const ParserKeys::NoticeKind& kind : k.notice_kinds) {
      if (!contains(st.metadata, kind.list)) continue;
      Kept<> notices = pop(st.metadata, kind.list);
      for (py::handle notice : each(notices)) co_yield py::object(notice_event(*s, kind.level, kind.code, notice));
    }
    if (contains(st.metadata, k.errors)) {
      Kept<> errors = pop(st.metadata, k.errors);
      for (py::handle e : each(errors)) co_yield py::object(notice_event(*s, k.error, k.error_code, e));
      co_return;
    }
    if (pass == 1) co_return;

    std::vector<Kept<>> exceptions;
    st.configurable = configurable_of(*s, st.config);
    st.session_id = session_of(*s, st);
    st.session_text = py::str(st.session_id);
    st.cite = cite_enabled(*s, st);
    st.manager = s->citation_manager()();

    Kept<> next_chunk = chunks.attr("__aiter__")().attr("__anext__");
    while (Kept<> chunk = co_await NextItem{next_chunk}) {
      if (Kept<> variables = entry(chunk, k.response_variables)) {
        if (truthy(variables)) {
          for (py::handle key : variables) merge_response(st.response, key, variables[key]);
          co_await py::object(s->sleep(0));
        }
      }
      Kept<> output = entry(chunk, k.model_output);
      if (!output || output.is_none()) continue;
      if (PyDict_Check(output.ptr())) {
        log_line(s->logger, "warning", py::str("wrong model output content:{}").format(output));
        continue;
      }
      if (!st.thought_set) {
        Task marked = off_loop(s->off_loop, s->set_thought(), {st.session_id, s->end, py::int_(1)});
        co_await std::move(marked);
        st.thought_set = true;
      }
      if (!truthy(output)) continue;
      std::string delta;
      Kept<> whole;
      if (!take_output(*s, st, output, delta, whole)) continue;

      size_t size = read_window_size(*s, st.configurable);
      st.context.trim(size);
      Repeat hit = check_repeat(st.context, size, read_threshold(get(st.configurable, s->threshold)));
      if (hit.hit) {
        py::str term = to_str(first_gram(st.context));
        log_line(s->logger, "info", py::str("hit repeat, repeat word is:{}").format(term));
        exceptions.push_back(s->llm_call_error(py::str("检测到重复生成相同文字：{}").format(term)));
        break;
      }

      Kept<> stamps = get_or(st.metadata, s->time_stamp, py::none());
      if (stamps.is_none()) stamps = py::dict();
      if (!truthy(get(stamps, s->first_char_time))) set_item(stamps, s->first_char_time, s->get_now_time()());

      st.pending_text = st.window.pending.empty() ? whole : py::object();
      st.window.pending += delta;
      st.answer += delta;
      py::object out = window_step(*s, st);
      if (st.traced && !st.span && visible(delta)) st.span = st.trace.attr(k.span)(py::arg("name") = k.span_name);
      if (out) co_yield std::move(out);
    }

    if (py::object tail = fragment(*s, st, release_tail(st.window))) co_yield std::move(tail);
    if (!exceptions.empty()) {
      co_yield py::object(notice_event(*s, k.error, k.error_code, exceptions.front()));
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
