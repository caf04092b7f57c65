/*
 * Moves text between Python strings and UTF-8 bytes, and shortens it by characters rather than
 * bytes. Reading goes through utf8_view, which borrows the interpreter's cached UTF-8 where it can
 * and encodes lone surrogates itself; utf8, text_of and the repr writer build on it. text_start
 * hands plain containers to StartOfRepr, which stops once enough characters are in, while
 * userinfo_secrets works on bytes alone. Failed interpreter calls surface as
 * py::error_already_set, and the functions that touch Python objects need the GIL.
 */
#include "common/text.h"

#include <algorithm>

#include "common/redaction.h"

namespace corvane {

std::string utf8(py::handle text) {
  // Without this check utf8_view would turn the value into its str() form, so the integer 5 would
  // pass as "5".
  if (!PyUnicode_Check(text.ptr()))
    throw py::type_error(std::string("expected str, not ") + Py_TYPE(text.ptr())->tp_name);
  return std::string(utf8_view(text).bytes);
}

py::str to_str(std::string_view bytes) {
  PyObject* s = PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "surrogatepass");
  if (!s) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(s);
}

py::str message_str(std::string_view bytes) {
  PyObject* s = PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), nullptr);
  if (s) return py::reinterpret_steal<py::str>(s);
  if (!PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) throw py::error_already_set();
  PyErr_Clear();
  // A lone surrogate arrives as the three bytes ED A0..BF 80..BF that
  // "surrogatepass" writes for it.
  static const char kHex[] = "0123456789abcdef";
  std::string escaped;
  escaped.reserve(bytes.size() + 8);
  for (size_t i = 0; i < bytes.size(); ++i) {
    auto b = [&](size_t k) { return static_cast<unsigned char>(bytes[k]); };
    // The second byte tells surrogates apart: ED 80..9F begins the ordinary characters U+D000 to
    // U+D7FF, which are copied as they are. The length test comes first, so nothing is read past
    // the end.
    if (b(i) == 0xED && i + 2 < bytes.size() && (b(i + 1) & 0xE0) == 0xA0 && (b(i + 2) & 0xC0) == 0x80) {
      // ED A0 80 gives 0xD000 | 0x20 << 6 | 0 = 0xD800, written below as the four hex digits d800,
      // highest first.
      unsigned code = 0xD000u | ((b(i + 1) & 0x3Fu) << 6) | (b(i + 2) & 0x3Fu);
      escaped += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) escaped += kHex[(code >> shift) & 0xF];
      i += 2;
    } else {
      escaped += bytes[i];
    }
  }
  // What is still invalid here is stray bytes, so the codec's handler writes FF as "\xff".
  s = PyUnicode_DecodeUTF8(escaped.data(), static_cast<Py_ssize_t>(escaped.size()), "backslashreplace");
  if (!s) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(s);
}

namespace {

// How many code points of `text` are surrogates (none in a text whose
// characters all fit one byte).
size_t surrogates_in(PyObject* text) {
  int kind = PyUnicode_KIND(text);
  if (kind == PyUnicode_1BYTE_KIND) return 0;
  const void* data = PyUnicode_DATA(text);
  size_t count = 0;
  for (Py_ssize_t i = 0, n = PyUnicode_GET_LENGTH(text); i < n; ++i) {
    Py_UCS4 c = PyUnicode_READ(kind, data, i);
    count += c >= 0xD800 && c <= 0xDFFF;
  }
  return count;
}

py::str substring(py::handle text, size_t n) {
  PyObject* part = PyUnicode_Substring(text.ptr(), 0, static_cast<Py_ssize_t>(n));
  if (!part) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(part);
}

}  // namespace

py::str bounded_text(py::handle text, size_t limit, bool escape) {
  py::str line = py::reinterpret_borrow<py::str>(text);
  size_t length = static_cast<size_t>(PyUnicode_GET_LENGTH(line.ptr()));
  // Each escape writes six characters for one.
  size_t lone = escape ? surrogates_in(line.ptr()) : 0;
  // Ten characters with two lone surrogates count as 10 + 5 * 2 = 20.
  size_t total = length + 5 * lone;
  if (total <= limit) return lone ? message_str(utf8_view(line).bytes) : line;
  size_t room = kept_before_note(total, limit);
  // The start alone is escaped: escaping only lengthens, so the first
  // `room` characters of the whole escaped text are those of its start's.
  py::str head = substring(line, room);
  if (lone) head = substring(message_str(utf8_view(head).bytes), room);
  return concat(head, to_str(left_out_note(total - room)));
}

std::string text_of(py::handle value) { return std::string(utf8_view(value).bytes); }

Utf8View utf8_view(py::handle value) {
  // Both branches yield a new reference, which `owner` then takes over; a str is used as it is,
  // without calling str() on it.
  PyObject* text = PyUnicode_Check(value.ptr()) ? (Py_INCREF(value.ptr()), value.ptr()) : PyObject_Str(value.ptr());
  if (!text) throw py::error_already_set();
  py::object owner = py::reinterpret_steal<py::object>(text);
  Py_ssize_t size = 0;
  // The UTF-8 form the interpreter caches on the text itself serves every
  // text without lone surrogates; those are written as "surrogatepass" does.
  if (const char* data = PyUnicode_AsUTF8AndSize(text, &size))
    return {owner, std::string_view(data, static_cast<size_t>(size))};
  PyErr_Clear();
  PyObject* encoded = PyUnicode_AsEncodedString(text, "utf-8", "surrogatepass");
  if (!encoded) throw py::error_already_set();
  py::object bytes = py::reinterpret_steal<py::object>(encoded);
  return {bytes, std::string_view(PyBytes_AS_STRING(encoded), static_cast<size_t>(PyBytes_GET_SIZE(encoded)))};
}

namespace {

// Ties the interpreter's recursion counter to a scope, so it is restored when an item's repr
// raises. If the constructor throws, the destructor does not run, and no level is left that was
// not entered.
struct Nested {
  Nested() {
    if (Py_EnterRecursiveCall(" while writing the start of a repr")) throw py::error_already_set();
  }
  ~Nested() { Py_LeaveRecursiveCall(); }
  Nested(const Nested&) = delete;
  Nested& operator=(const Nested&) = delete;
};

// repr() of containers written until `room` characters are in.
class StartOfRepr {
 public:
  explicit StartOfRepr(size_t room) : room_(room) {}

  void write(PyObject* o) {
    if (full()) return;
    bool dict = PyDict_CheckExact(o), list = PyList_CheckExact(o), tuple = PyTuple_CheckExact(o);
    if (!dict && !list && !tuple) return put_repr(o);
    // A container inside itself, shown as repr() shows it.
    if (std::find(open_.begin(), open_.end(), o) != open_.end()) return put(dict ? "{...}" : list ? "[...]" : "(...)");
    // As deep as repr() would go, and no deeper: past the interpreter's
    // limit it raises RecursionError, as repr() does.
    Nested nested;
    open_.push_back(o);
    if (dict) {
      put("{");
      PyObject *key, *value;
      Py_ssize_t pos = 0;
      for (bool first = true; !full() && PyDict_Next(o, &pos, &key, &value); first = false) {
        // PyDict_Next lends its references; these hold the pair while a repr runs Python code that
        // could drop it.
        py::object k = py::reinterpret_borrow<py::object>(key), v = py::reinterpret_borrow<py::object>(value);
        if (!first) put(", ");
        write(k.ptr());
        put(": ");
        write(v.ptr());
      }
      // Added even when the text is already full, as the first `room` characters are settled by
      // then: with room 3, {'a': 1} comes out as "{'a': }".
      put("}");
    } else {
      put(list ? "[" : "(");
      // The size is read again per item: an item's repr may change a list.
      Py_ssize_t i = 0;
      for (; !full() && i < PySequence_Fast_GET_SIZE(o); ++i) {
        py::object item = py::reinterpret_borrow<py::object>(PySequence_Fast_GET_ITEM(o, i));
        if (i > 0) put(", ");
        write(item.ptr());
      }
      // A tuple of one item is written "(1,)"; the comma is left out if the room ran out before
      // the item.
      if (tuple && i == 1 && PyTuple_GET_SIZE(o) == 1) put(",");
      put(list ? "]" : ")");
    }
    open_.pop_back();
  }

  std::string take() { return std::move(out_); }

 private:
  bool full() const { return kept_ >= room_; }
  void put(std::string_view piece) {
    out_.append(piece);
    kept_ += code_points(piece);
  }
  void put_repr(PyObject* o) {
    PyObject* shown = PyObject_Repr(o);
    if (!shown) throw py::error_already_set();
    py::object owner = py::reinterpret_steal<py::object>(shown);
    put(utf8_view(owner).bytes);
  }

  size_t room_, kept_ = 0;
  std::string out_;
  std::vector<PyObject*> open_;
};

}  // namespace

std::string text_start(py::handle value, size_t n) {
  PyObject* o = value.ptr();
  if (PyUnicode_Check(o)) {
    if (static_cast<size_t>(PyUnicode_GET_LENGTH(o)) <= n) return text_of(value);
    return text_of(substring(value, n));
  }
  // For these exact types str() and repr() give the same text, so writing the repr yields the
  // start of str(value).
  if (!PyDict_CheckExact(o) && !PyList_CheckExact(o) && !PyTuple_CheckExact(o)) return text_of(value);
  StartOfRepr start(n);
  start.write(o);
  return start.take();
}

py::str text_prefix(py::handle value, Py_ssize_t n) {
  py::str text(value);
  if (PyUnicode_GET_LENGTH(text.ptr()) <= n) return text;
  PyObject* prefix = PyUnicode_Substring(text.ptr(), 0, n);
  if (!prefix) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(prefix);
}

// Neither side is converted: anything but a str raises TypeError, which is why prefixed() makes
// strings of both first.
py::str concat(py::handle a, py::handle b) {
  PyObject* joined = PyUnicode_Concat(a.ptr(), b.ptr());
  if (!joined) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(joined);
}

py::str prefixed(const char* prefix, py::handle value) { return concat(py::str(prefix), py::str(value)); }

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decoded(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // Needs two more bytes after the '%': "%40" gives 4 * 16 + 0 = 64, an '@', while "%4" at the
    // end or "%zz" is copied as written.
    int high = i + 2 < text.size() && text[i] == '%' ? hex_value(text[i + 1]) : -1;
    int low = high >= 0 ? hex_value(text[i + 2]) : -1;
    if (low >= 0) {
      out.push_back(static_cast<char>(high * 16 + low));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

}  // namespace

std::vector<std::string> userinfo_secrets(std::string_view text) {
  std::vector<std::string> out;
  for (size_t scheme = text.find("://"); scheme != std::string_view::npos; scheme = text.find("://", scheme + 3)) {
    size_t start = scheme + 3, at = userinfo_end(text, start);
    if (at == std::string_view::npos) continue;
    std::string_view info = text.substr(start, at - start);
    // The first colon ends the user name, so a password may hold colons itself: "user:a:b" gives
    // "a:b", and ":s%3At" gives "s%3At" and its decoded form "s:t".
    size_t colon = info.find(':');
    std::string_view secret = colon == std::string_view::npos ? info : info.substr(colon + 1);
    if (secret.empty()) continue;
    out.emplace_back(secret);
    std::string decoded = percent_decoded(secret);
    if (decoded != secret) out.push_back(std::move(decoded));
  }
  return out;
}

}  // namespace corvane
