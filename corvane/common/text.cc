#include "common/text.h"

#include <algorithm>

#include "common/redaction.h"

namespace corvane {

std::string utf8(py::handle text) {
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
    if (b(i) == 0xED && i + 2 < bytes.size() && (b(i + 1) & 0xE0) == 0xA0 && (b(i + 2) & 0xC0) == 0x80) {
      unsigned code = 0xD000u | ((b(i + 1) & 0x3Fu) << 6) | (b(i + 2) & 0x3Fu);
      escaped += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) escaped += kHex[(code >> shift) & 0xF];
      i += 2;
    } else {
      escaped += bytes[i];
    }
  }
  s = PyUnicode_DecodeUTF8(escaped.data(), static_cast<Py_ssize_t>(escaped.size()), "backslashreplace");
  if (!s) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(s);
}

std::string text_of(py::handle value) { return std::string(utf8_view(value).bytes); }

Utf8View utf8_view(py::handle value) {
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

py::str text_prefix(py::handle value, Py_ssize_t n) {
  py::str text(value);
  if (PyUnicode_GET_LENGTH(text.ptr()) <= n) return text;
  PyObject* prefix = PyUnicode_Substring(text.ptr(), 0, n);
  if (!prefix) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(prefix);
}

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
