#include "common/text.h"

#include <algorithm>

namespace corvane {

std::string utf8(py::handle text) {
  if (!PyUnicode_Check(text.ptr()))
    throw py::type_error(std::string("expected str, not ") + Py_TYPE(text.ptr())->tp_name);
  Py_ssize_t size = 0;
  // The cached UTF-8 form serves every text without surrogates.
  if (const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size)) return std::string(data, static_cast<size_t>(size));
  PyErr_Clear();
  PyObject* encoded = PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogatepass");
  if (!encoded) throw py::error_already_set();
  py::bytes bytes = py::reinterpret_steal<py::bytes>(encoded);
  return std::string(PyBytes_AS_STRING(bytes.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(bytes.ptr())));
}

py::str to_str(std::string_view bytes) {
  PyObject* s = PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "surrogatepass");
  if (!s) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(s);
}

std::string text_of(py::handle value) {
  if (PyUnicode_Check(value.ptr())) return utf8(value);
  PyObject* text = PyObject_Str(value.ptr());
  if (!text) throw py::error_already_set();
  return utf8(py::reinterpret_steal<py::object>(text));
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

std::string without_userinfo(std::string_view address) {
  size_t scheme = address.find("://");
  if (scheme == std::string_view::npos) return std::string(address);
  size_t start = scheme + 3;
  size_t end = address.find_first_of("/?#", start);
  std::string_view authority = address.substr(start, end == std::string_view::npos ? address.npos : end - start);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(address);
  std::string out(address.substr(0, start));
  out.append(address.substr(start + at + 1));
  return out;
}

std::string redact(std::string text, std::vector<std::string> secrets) {
  std::sort(secrets.begin(), secrets.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const std::string& secret : secrets) {
    if (secret.empty()) continue;
    std::string out;
    size_t start = 0;
    for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, start)) {
      out.append(text, start, at - start);
      out.append("***");
      start = at + secret.size();
    }
    if (start == 0) continue;
    out.append(text, start);
    text = std::move(out);
  }
  return text;
}

}  // namespace corvane
