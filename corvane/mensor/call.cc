// What every request of the client shares: the address, the header set, the
// one send, and log lines that never show the API key or the cookie.
#include "mensor/mensor.h"

namespace corvane::mensor {

// Carries one client request from address and headers to the reply, with log text passed through
// the secrets built here from the client's token and the caller's cookie. GETs go through fetch,
// and POSTs through service_post. A refused reply either raises the client's API error, from get
// and post, or becomes an empty optional, from read.
Call::Call(const State& state, py::handle client, py::handle caller_cookie)
    : s(state),
      self(py::reinterpret_borrow<py::object>(client)),
      cookie(py::reinterpret_borrow<py::object>(caller_cookie)),
      secrets(self.attr(s.token), cookie) {}

py::str Call::address(std::string_view path) const { return service_address(self.attr(s.url), path); }

py::dict Call::headers(bool json_body) const { return service_headers(cookie, self.attr(s.token), json_body); }

py::object Call::fetch(py::handle address, py::handle headers) const {
  py::dict kwargs;
  kwargs[s.headers] = headers;
  // Read from the client on each send, so a changed limit applies to the next request.
  kwargs[s.timeout] = self.attr(s.time_limit);
  kwargs[s.verify] = py::bool_(true);
  return s.http.request(s.requests, "GET", address, kwargs);
}

py::object Call::get(py::handle address, py::handle headers) const {
  try {
    return fetch(address, headers);
  } catch (const ReplyRefused& refused) {
    failed(refused);
  }
}

// Only a refused reply becomes nullopt; any other exception still reaches the caller.
std::optional<py::object> Call::read(py::handle address, py::handle headers, const char* failure) const {
  try {
    return fetch(address, headers);
  } catch (const ReplyRefused& refused) {
    log("error", failure, to_str(refused.what()));
    return std::nullopt;
  }
}

py::object Call::post(py::handle address, py::handle headers, py::handle body) const {
  try {
    return service_post(s.http, s.requests, address, headers, body, self.attr(s.time_limit));
  } catch (const ReplyRefused& refused) {
    failed(refused);
  }
}

// Always ends by raising, which get and post rely on, as they return nothing after calling it.
void Call::failed(const ReplyRefused& refused) const {
  py::str why = to_str(refused.what());
  log("info", "metric query api return error:", why);
  raise_with(s.api_call_error, why);
}

void Call::log(const char* level, std::string_view text) const {
  // The level is checked first so that no masking work is done for a line that would be dropped.
  if (log_enabled(s.logger, level)) log_line(s.logger, level, secrets.mask(text));
}

void Call::log(const char* level, std::string_view prefix, py::handle value) const {
  if (log_enabled(s.logger, level)) log_line(s.logger, level, secrets.line(prefix, value));
}

void Call::log_prefix(const char* level, std::string_view prefix, py::handle value, size_t n) const {
  if (log_enabled(s.logger, level)) log_line(s.logger, level, secrets.line_prefix(prefix, value, n));
}

}  // namespace corvane::mensor
