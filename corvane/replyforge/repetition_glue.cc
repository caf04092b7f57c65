// The repetition check's glue: the window and the settings read from the
// interpreter's values, the engine (repetition.h) run on them, and its
// finding logged and handed back as the host's pair.
#include <cmath>

#include "replyforge/replyforge.h"

namespace corvane::replyforge {

// Key texts that only this file reads; the State owns one set, made with it.
struct RepeatKeys {
  Key window_size{"duplicated_window_size"};
};

Ref<const RepeatKeys> make_repeat_keys() { return std::make_shared<const RepeatKeys>(); }

std::string entry_text(py::handle entry) {
  if (PyUnicode_Check(entry.ptr())) return utf8(entry);
  std::string text;
  for (py::handle item : entry) {
    if (!PyUnicode_Check(item.ptr()))
      raise(PyExc_TypeError, std::string("can only concatenate str (not \"") + type_name(item) + "\") to str");
    text += utf8(item);
  }
  return text;
}

std::optional<double> read_threshold(py::handle value) {
  if (value.is_none()) return std::nullopt;
  if (PyFloat_Check(value.ptr())) return PyFloat_AS_DOUBLE(value.ptr());
  if (PyLong_Check(value.ptr())) {
    double d = PyLong_AsDouble(value.ptr());
    if (d == -1.0 && PyErr_Occurred()) {
      if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw py::error_already_set();
      // An integer past every double weighs as an infinite share: the
      // count's comparison with it comes out as the interpreter's would.
      PyErr_Clear();
      int sign = 0;
      PyLong_AsLongLongAndOverflow(value.ptr(), &sign);
      return sign > 0 ? HUGE_VAL : -HUGE_VAL;
    }
    return d;
  }
  if (PyUnicode_Check(value.ptr())) {
    PyObject* number = PyFloat_FromString(value.ptr());
    if (!number) {
      PyErr_Clear();
      return std::nullopt;
    }
    double d = PyFloat_AsDouble(number);
    Py_DECREF(number);
    return d;
  }
  return std::nullopt;
}

py::object configurable_of(const State& s, py::handle config) {
  py::object c = get_or(config, s.configurable, py::none());
  return c.is_none() ? py::object(py::dict()) : c;
}

size_t read_window_size(const State& s, py::handle configurable) {
  const RepeatKeys& k = *s.repeat_keys;
  py::object size = get(configurable, k.window_size);
  if (!PyLong_CheckExact(size.ptr())) {
    if (!truthy(size)) return 40;
    size = as_int(size);
  }
  int overflow = 0;
  long long n = PyLong_AsLongLongAndOverflow(size.ptr(), &overflow);
  if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
  // A size beyond any window keeps every entry and never counts, as the
  // interpreter's comparison and slice do with so large a number.
  if (overflow > 0) return SIZE_MAX;
  return n > 0 ? static_cast<size_t>(n) : 40;
}

py::object check_repeat_times(const State& s, py::handle window, py::handle config) {
  py::object configurable = get_or(config, s.configurable, py::dict());
  size_t size = read_window_size(s, configurable);
  std::optional<double> threshold = read_threshold(get(configurable, s.threshold));
  RepeatWindow entries;
  if (truthy(window))
    for (py::handle entry : window) entries.push(entry_text(entry));
  Repeat r = check_repeat(entries, size, threshold);
  if (r.hit) {
    py::list grams;
    for (size_t i = 0; i + 1 < entries.size(); ++i) grams.append(to_str(gram(entries, i)));
    log_line(s.logger, "debug",
             std::string("output window is:") + utf8(py::repr(window)) + "\nrepeat counting is " +
                 utf8(py::repr(s.counter(grams))));
  }
  return py::make_tuple(py::bool_(r.hit), to_str(r.counted ? first_gram(entries) : std::string()));
}

}  // namespace corvane::replyforge
