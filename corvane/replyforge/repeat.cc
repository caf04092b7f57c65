// Repetition detection: a model caught in a loop writes the window's first
// run of three outputs again and again.
#include <cmath>
#include <cstdint>

#include "replyforge/replyforge.h"

namespace corvane::replyforge {

namespace {

using Entries = std::deque<RepeatWindow::Entry>;

// Any odd base does; this one spreads the bytes of short texts well.
constexpr uint64_t kBase = 0x100000001b3ULL;

// The entries of the gram that starts at `at`: three, or fewer at the end.
struct Gram {
  std::string_view part[3];
  size_t parts = 0, size = 0;
};

Gram gram_at(Entries::const_iterator at, Entries::const_iterator end) {
  Gram g;
  for (; at != end && g.parts < 3; ++at) {
    g.part[g.parts++] = at->text;
    g.size += at->text.size();
  }
  return g;
}

std::string gram_text(const Gram& g) {
  std::string text;
  for (size_t i = 0; i < g.parts; ++i) text += g.part[i];
  return text;
}

std::string gram(const Entries& window, size_t i) {
  return gram_text(gram_at(window.begin() + static_cast<std::ptrdiff_t>(i), window.end()));
}

// Whether two grams spell the same text, compared piece by piece.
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

void RepeatWindow::push(std::string text) {
  Entry e;
  for (unsigned char c : text) {
    e.hash = e.hash * kBase + c;
    e.scale *= kBase;
  }
  e.gram_hash = e.hash;
  e.gram_size = text.size();
  e.text = std::move(text);
  entries_.push_back(std::move(e));
  // The grams of the two entries before reach this one now. The arithmetic
  // is modular, so a gram's fingerprint depends on its text only, not on
  // where the outputs split it.
  const Entry& last = entries_.back();
  size_t n = entries_.size();
  for (size_t k = n >= 3 ? n - 3 : 0; k + 1 < n; ++k) {
    entries_[k].gram_hash = entries_[k].gram_hash * last.scale + last.hash;
    entries_[k].gram_size += last.text.size();
  }
}

void RepeatWindow::trim(size_t size) {
  while (entries_.size() > size) entries_.pop_front();
}

std::string first_gram(const RepeatWindow& window) {
  return window.empty() ? std::string() : gram(window.entries(), 0);
}

Repeat check_repeat(const RepeatWindow& window, size_t size, std::optional<double> threshold) {
  Repeat r;
  const Entries& entries = window.entries();
  if (entries.empty() || entries.size() < size || entries.size() < 2) return r;
  r.counted = true;
  if (!threshold) return r;
  // Only the first gram is weighed, so only its recurrences are counted; a
  // gram whose size or fingerprint differs cannot spell it, and most do.
  const RepeatWindow::Entry& first = entries.front();
  Gram first_parts = gram_at(entries.begin(), entries.end());
  size_t count = 0;
  auto at = entries.begin(), end = entries.end();
  for (size_t i = 0; i + 1 < entries.size(); ++i, ++at)
    if (at->gram_hash == first.gram_hash && at->gram_size == first.gram_size)
      count += same_text(gram_at(at, end), first_parts);
  r.hit = static_cast<double>(count) > static_cast<double>(entries.size()) * *threshold;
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
  py::object size = get(configurable, s.window_size);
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
    for (size_t i = 0; i + 1 < entries.size(); ++i) grams.append(to_str(gram(entries.entries(), i)));
    s.logger.attr("debug")(std::string("output window is:") + utf8(py::repr(window)) + "\nrepeat counting is " +
                           utf8(py::repr(s.counter(grams))));
  }
  return py::make_tuple(py::bool_(r.hit), to_str(r.counted ? first_gram(entries) : std::string()));
}

}  // namespace corvane::replyforge
