// Repetition detection: a model caught in a loop writes the window's first
// run of three outputs again and again.
#include "replyforge/replyforge.h"

namespace corvane::replyforge {

namespace {

using Entries = std::deque<std::string>;

std::string gram(const Entries& window, size_t i) {
  std::string g = window[i];
  for (size_t j = i + 1; j < window.size() && j < i + 3; ++j) g += window[j];
  return g;
}

// The entries of the gram that starts at `at` (three, or fewer at the end).
struct Gram {
  std::string_view part[3];
  size_t parts = 0, size = 0;
};

Gram gram_at(Entries::const_iterator at, Entries::const_iterator end) {
  Gram g;
  for (; at != end && g.parts < 3; ++at) {
    g.part[g.parts++] = *at;
    g.size += at->size();
  }
  return g;
}

// Whether two grams spell the same text, compared piece by piece: the
// check runs after every output, so it builds no text per gram.
bool same_text(const Gram& a, const Gram& b) {
  if (a.size != b.size) return false;
  size_t i = 0, j = 0;
  std::string_view x = a.part[0], y = b.part[0];
  while (i < a.parts && j < b.parts) {
    size_t n = std::min(x.size(), y.size());
    if (x.substr(0, n) != y.substr(0, n)) return false;
    x.remove_prefix(n);
    y.remove_prefix(n);
    if (x.empty() && ++i < a.parts) x = a.part[i];
    if (y.empty() && ++j < b.parts) y = b.part[j];
  }
  return true;
}

}  // namespace

std::string first_gram(const Entries& window) { return window.empty() ? std::string() : gram(window, 0); }

Repeat check_repeat(const Entries& window, size_t size, std::optional<double> threshold) {
  Repeat r;
  if (window.empty() || window.size() < size || window.size() < 2) return r;
  r.counted = true;
  if (!threshold) return r;
  // Only the first gram is weighed, so only its recurrences are counted.
  Gram first = gram_at(window.begin(), window.end());
  size_t count = 0;
  auto at = window.begin(), end = window.end();
  // The size of the gram at `at`, kept up as the gram slides along: a gram
  // of another size differs without a look at its text, and most do.
  size_t size_at = first.size;
  auto past = at + static_cast<std::ptrdiff_t>(first.parts);
  for (size_t i = 0; i + 1 < window.size(); ++i, ++at) {
    if (size_at == first.size) count += same_text(gram_at(at, end), first);
    size_at -= at->size();
    if (past != end) size_at += (past++)->size();
  }
  r.hit = static_cast<double>(count) > static_cast<double>(window.size()) * *threshold;
  return r;
}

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
  if (PyLong_Check(value.ptr()) || PyFloat_Check(value.ptr())) return py::cast<double>(value);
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
  py::object size = get(configurable, s.window_size);
  if (PyLong_CheckExact(size.ptr())) {
    long n = PyLong_AsLong(size.ptr());
    if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
    return n > 0 ? static_cast<size_t>(n) : 40;
  }
  if (!truthy(size)) return 40;
  long n = py::cast<long>(as_int(size));
  return n > 0 ? static_cast<size_t>(n) : 40;
}

py::object check_repeat_times(const State& s, py::handle window, py::handle config) {
  py::object configurable = get_or(config, s.configurable, py::dict());
  size_t size = read_window_size(s, configurable);
  std::optional<double> threshold = read_threshold(get(configurable, s.threshold));
  std::deque<std::string> entries;
  if (truthy(window))
    for (py::handle entry : window) entries.push_back(entry_text(entry));
  Repeat r = check_repeat(entries, size, threshold);
  if (r.hit) {
    py::list grams;
    for (size_t i = 0; i + 1 < entries.size(); ++i) grams.append(to_str(gram(entries, i)));
    s.logger.attr("debug")(std::string("output window is:") + utf8(py::repr(window)) + "\nrepeat counting is " +
                           utf8(py::repr(s.counter(grams))));
  }
  return py::make_tuple(py::bool_(r.hit), to_str(r.counted ? first_gram(entries) : std::string()));
}

}  // namespace corvane::replyforge
