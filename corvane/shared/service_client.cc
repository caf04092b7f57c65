/*
 * Builds the pieces of a REST call and sends it. A client forms the address and headers here, and
 * service_post hands them to HttpDeadline, which bounds the call in time and reply size. The reply
 * helpers then read the outcome, from either the decoded mapping or the response object.
 * CallSecrets keeps one call's credentials as text so that its log lines and errors can be masked
 * against them.
 */
#include "shared/service_client.h"

#include "common/helpers.h"
#include "common/secrets.h"
#include "common/text.h"

namespace corvane {

namespace {

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

}  // namespace

py::str service_address(py::handle base, std::string_view path) { return concat(py::str(base), to_str(path)); }

std::string path_segment(py::handle value) {
  py::str text(value);
  // Strict UTF-8: a lone surrogate has no bytes to send.
  PyObject* raw = PyUnicode_AsUTF8String(text.ptr());
  if (!raw) throw py::error_already_set();
  // Takes over the new reference; the view below points into this object's buffer, so it must live
  // until the loop ends.
  py::bytes bytes = py::reinterpret_steal<py::bytes>(raw);
  std::string_view view(PyBytes_AS_STRING(raw), static_cast<size_t>(PyBytes_GET_SIZE(raw)));
  // Only a whole value of dots is refused: "../a" passes, since its slash is escaped and it stays
  // one segment, "..%2Fa".
  if (view.empty() || view == "." || view == "..") {
    raise(PyExc_ValueError, "not a usable path segment: " + utf8(py::repr(text)));
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(view.size() * 3);
  // Unsigned, so that a byte above 127 gives valid kHex indexes: "é" is C3 A9 and becomes
  // "%C3%A9".
  for (unsigned char c : view) {
    if (unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

py::dict service_headers(py::handle cookie, py::handle api_key, bool json_body) {
  py::dict headers;
  if (json_body) headers["Content-Type"] = py::str("application/json");
  if (truthy(cookie)) {
    headers["cookie"] = cookie;
  } else {
    // Reached for a None or empty cookie too; the key is set without a check of its own.
    headers["qor-api-key"] = api_key;
  }
  return headers;
}

bool service_timed_out(py::handle reply) {
  py::object code = get(reply, "errorCode");
  return truthy(code) && contains(code, py::str("qormetadata001e"));
}

py::str service_message(py::handle reply) { return py::str(get_or(reply, "message", py::str(""))); }

py::str reply_failure(py::handle reply) {
  return concat(concat(py::str(reply.attr("status_code")), py::str(" - ")), reply.attr("text"));
}

CallSecrets::CallSecrets(py::handle api_key, py::handle cookie) {
  for (py::handle value : {api_key, cookie})
    if (truthy(value)) secrets_.push_back(text_of(value));
}

py::str CallSecrets::line(std::string_view prefix, py::handle value) const {
  return masked_line(prefix, value, secrets_);
}

py::str CallSecrets::mask(std::string_view text) const { return to_str(redacted_line({}, text, secrets_)); }

py::str CallSecrets::line_prefix(std::string_view prefix, py::handle value, size_t n) const {
  // The prefix is joined after masking, so it goes out as given.
  return to_str(std::string(prefix) + utf8(masked_prefix(value, secrets_, n)));
}

py::object CallSecrets::error_argument(py::handle value) const { return masked_value(value, secrets_); }

py::object service_post(const HttpDeadline& http, py::handle requests, py::handle address, py::handle headers,
                        py::handle data, py::handle timeout) {
  py::dict kwargs;
  kwargs["headers"] = headers;
  kwargs["data"] = data;
  // HttpDeadline derives the whole call's deadline from this entry and also passes it on to
  // requests.
  kwargs["timeout"] = timeout;
  kwargs["verify"] = py::bool_(true);
  return http.request(requests, "POST", address, kwargs);
}

}  // namespace corvane
