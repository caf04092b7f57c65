// The one way the package sends an HTTP request (SQL service, metric
// service, external parser, image upload): through requests, bounded as a
// whole.
//
// requests' time-out bounds each wait on the socket, not the call: a
// service that sends a byte now and then, of its status line, its headers
// or its body, holds the caller for as long as it keeps sending. So each
// call also gets a deadline, derived from that same time-out: a number t
// bounds the whole call by t seconds, a (connect, read) pair by their sum,
// and None (or a None in the pair) sets no bound, as it does for requests.
//
// How: each call runs on a Session of its own, whose pools hand every
// connection they make to the call's list, and whose response hook adds
// each response once its headers are in (the body's socket may be the
// response's alone by then). A watcher thread waits for the deadline; once
// it passes, it shuts down the sockets of those connections and responses
// (again every few hundredths of a second, to catch one still in its TLS
// handshake or made later), which ends the wait on them. A call that ends
// after its deadline raises requests' ReadTimeout, whatever it received.
// The watcher is joined and the Session closed before the call returns, so
// no thread or socket outlives it; the callers' objects are not touched.
//
// The deadline bounds time, not bytes, so every reply is also bounded in
// size: its body is read as a stream, decoded (gzip, deflate) as requests
// decodes it, and a body that would pass kReplyLimit bytes is not read
// further. And the key a call sends is for its service alone: a redirect
// to another origin (scheme, host or port) is not followed. Either way the
// call ends with ReplyRefused, which each client turns into its own error
// for a failed reply.
#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>

#include "common/py.h"

namespace corvane {

// The deadline, in seconds, that a requests time-out value sets; none for
// None, a pair holding None, or a value requests itself will refuse.
std::optional<double> deadline_of(py::handle timeout);

// The most bytes a reply's body may hold once decoded: 128 MiB.
inline constexpr size_t kReplyLimit = size_t{128} << 20;

// A reply the call would not read: a body past kReplyLimit, or a redirect
// to another origin. what() says which (the limit, or the status and the
// target's origin, with no path, query or user-info).
class ReplyRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class HttpDeadline {
 public:
  // Made once per module at import (its hooks are functions of `m`).
  explicit HttpDeadline(const py::module_& m);

  // requests.Session().request(method, url, **kwargs), one send through
  // HTTPAdapter.send, kwargs passed on unchanged (the time-out included),
  // bounded by deadline_of(kwargs["timeout"]). `requests` is the module the
  // caller reads (a host that replaces it is followed); transport failures
  // other than the deadline pass to the caller as raised. The response
  // comes back with its body read (stream=True is sent, and the body read
  // here); ReplyRefused for a body past kReplyLimit or a redirect to another
  // origin.
  py::object request(py::handle requests, const char* method, py::handle url, const py::dict& kwargs) const;

 private:
  void watch_adapter(py::handle adapter, py::handle opened) const;

  py::object partial_, weakref_, thread_, event_, monotonic_;
  // Hooks bound to one call's list of connections with functools.partial:
  // a pool class's factory, a connection class's factory, the adapter's
  // proxy-manager lookup, the session's response hook, and the watcher's
  // body; and the response hook that stops a redirect to another origin.
  py::object pool_, connection_, proxy_manager_, response_, watch_, same_origin_;
};

}  // namespace corvane
