// Folding one chunk's response variables into the stream's response, and
// releasing text through `emit`.
#include "replyforge/replyforge.h"

namespace corvane::replyforge {

// Key texts that only this file reads; the State owns one set, made with it.
struct MergeKeys {
  Key status_code{"status_code"}, message{"message"}, event{"event"}, data{"data"};
};

Ref<const MergeKeys> make_merge_keys() { return std::make_shared<const MergeKeys>(); }

namespace {

bool adds(py::handle value) { return py::hasattr(value, "__add__"); }

py::object in_place_add(py::handle a, py::handle b) {
  PyObject* sum = PyNumber_InPlaceAdd(a.ptr(), b.ptr());
  if (!sum) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(sum);
}

// What a later value makes of an earlier one under the same key: mappings
// merged, addable values added up, anything else (None, a record object, a
// mapping against a number) replaced by the later chunk's newer truth.
py::object folded(py::handle old, py::handle value) {
  if (PyDict_Check(old.ptr()) && PyDict_Check(value.ptr())) return merge_dicts(old, value);
  if (adds(old) && adds(value)) return in_place_add(old, value);
  return py::reinterpret_borrow<py::object>(value);
}

}  // namespace

py::object merge_dicts(py::handle d1, py::handle d2) {
  // Nested mappings from a host may be deep: the interpreter's own depth
  // guard turns a runaway into RecursionError instead of a crash.
  if (Py_EnterRecursiveCall(" in merge_dicts")) throw py::error_already_set();
  struct Leave {
    ~Leave() { Py_LeaveRecursiveCall(); }
  } leave;
  for (py::handle key : d2) {
    py::object value = py::reinterpret_borrow<py::object>(d2)[key];
    if (!contains(d1, key)) {
      set_item(d1, key, value);
      continue;
    }
    py::object old = py::reinterpret_borrow<py::object>(d1)[key];
    // A nested mapping is merged in place and stays where it is.
    if (PyDict_Check(old.ptr()) && PyDict_Check(value.ptr()))
      merge_dicts(old, value);
    else
      set_item(d1, key, folded(old, value));
  }
  return py::reinterpret_borrow<py::object>(d1);
}

void merge_response(py::handle response, py::handle key, py::handle value) {
  py::object old = find(response, key);
  set_item(response, key, old ? folded(old, value) : py::reinterpret_borrow<py::object>(value));
}

namespace {

void log_release(const State& s, py::handle text, py::handle session_id, py::handle counter, py::handle when) {
  log_line(s.logger, "info",
           py::str("Session: {}, Counter: {}, Timestamp: {}, Text: {}").format(session_id, counter, when, text));
}

}  // namespace

py::object emit(const State& s, py::handle text, py::handle session_id, py::handle counter, py::handle timestamp) {
  int logs = PyObject_RichCompareBool(counter.ptr(), py::int_(3).ptr(), Py_LE);
  if (logs < 0) throw py::error_already_set();
  py::object when = stamp_text(s, timestamp);
  if (logs) log_release(s, text, session_id, counter, when);
  return py::reinterpret_borrow<py::object>(text);
}

py::object emit_own(const State& s, py::handle text, py::handle session_id, long counter) {
  // The stream's own stamps (the clock's now) always format, so only the
  // logged steps need one.
  if (counter <= 3) log_release(s, text, session_id, py::int_(counter), stamp_text(s, py::float_(now())));
  return py::reinterpret_borrow<py::object>(text);
}

py::dict notice_event(const State& s, py::handle level, py::handle code_key, py::handle notice) {
  const MergeKeys& k = *s.merge_keys;
  py::dict data;
  data[k.status_code] = notice.attr(k.status_code);
  data[code_key] = py::getattr(notice, code_key);
  data[k.message] = notice.attr(k.message);
  py::dict event;
  event[k.event] = level;
  event[k.data] = data;
  return event;
}

}  // namespace corvane::replyforge
