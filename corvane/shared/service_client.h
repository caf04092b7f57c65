// Request conventions shared by the clients of the outside REST services
// (the metric service, the SQL service): how an address is formed, which
// header set a call sends, how a value goes into a path, and how a reply
// reports the service's own time-out. Knows no module.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/py.h"
#include "shared/http_call.h"

namespace corvane {

// str(base) followed directly by `path`: no separator added or removed, so
// a base ending in "/" gives "//" before the path, as the host configured.
py::str service_address(py::handle base, std::string_view path);

// The text form of `value` as one percent-encoded path segment: every byte
// of its UTF-8 form outside the unreserved set escaped ("a/b" -> "a%2Fb",
// "%2e" -> "%252e"). "", "." and ".." are refused with ValueError: the HTTP
// stack folds dot segments, which would send the request elsewhere. A text
// that is not valid UTF-8 (a lone surrogate) fails with UnicodeEncodeError.
std::string path_segment(py::handle value);

// A fresh header mapping for one call. A truthy cookie is forwarded in
// place of the API key (the two are never sent together); with
// `json_body`, "Content-Type": "application/json" comes first.
py::dict service_headers(py::handle cookie, py::handle api_key, bool json_body);

// Whether a decoded reply reports the service's own time-out: its
// `errorCode` is truthy and holds the marker (case-sensitive). A reply that
// is not a mapping fails with the interpreter's error.
bool service_timed_out(py::handle reply);

// The reply's `message` as text, empty when absent (for the time-out line).
py::str service_message(py::handle reply);

// "<status> - <body text>" of a reply, for failure lines.
py::str reply_failure(py::handle reply);

// What the log lines and errors of one call must not show: the API key
// and the caller's cookie (when set), and whatever else redaction masks
// (common/redaction.h).
class CallSecrets {
 public:
  CallSecrets(py::handle api_key, py::handle cookie);
  // One log line: `prefix` and str(value) redacted, at most kLogLineLimit
  // characters in all.
  py::str line(std::string_view prefix, py::handle value) const;
  // The same for a line the caller has already put together.
  py::str mask(std::string_view text) const;
  // `prefix` and the first `n` characters of str(value) redacted, with no
  // note (a line whose own format cuts the value).
  py::str line_prefix(std::string_view prefix, py::handle value, size_t n) const;
  // The argument of an error built from the service's value: the value
  // itself when nothing in it is masked, else its redacted text.
  py::object error_argument(py::handle value) const;

 private:
  std::vector<std::string> secrets_;
};

// POST address with headers=, data=, timeout=, verify=True: the one send
// of a client's POST, bounded by `http` (requests' ReadTimeout once the
// time-out has passed for the whole call). `requests` is the module the
// client reads; a transport failure passes to the caller as raised.
py::object service_post(const HttpDeadline& http, py::handle requests, py::handle address, py::handle headers,
                        py::handle data, py::handle timeout);

}  // namespace corvane
