#include "shared/http_call.h"

#include <sys/socket.h>

#include <cstdio>
#include <string>

#include "common/errors.h"
#include "common/function.h"
#include "common/helpers.h"
#include "common/text.h"

namespace corvane {

namespace {

// How often the watcher cuts again once the deadline has passed: a
// connection still in its TLS handshake (its socket not yet in reach) or
// made after the cut is ended this soon after.
constexpr double kRecut = 0.02;

// Shut down every socket the call has reached, which wakes the thread
// waiting on it. `opened` holds the call's connections (while the status
// line and headers come) and the urllib3 responses whose headers have come
// (a connection that will close hands its socket to the response then).
// A connection's descriptor is read and shut down with the GIL held: a
// socket closes its descriptor only after giving it up under the GIL, so it
// cannot be another file's by then. One without a socket yet (or with one
// closed, or handed to its TLS layer), or a response already done, is
// passed over.
void cut(py::handle opened) {
  for (py::handle entry : py::list(py::reinterpret_borrow<py::object>(opened))) {
    go_on(
        [&] {
          if (!py::hasattr(entry, "sock")) {
            entry.attr("shutdown")();
            return;
          }
          py::object sock = entry.attr("sock");
          if (sock.is_none()) return;
          int fd = sock.attr("fileno")().cast<int>();
          if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
        },
        [](py::error_already_set&) {});
  }
}

// Gives a pool manager pool classes whose connections join `opened` (the
// hook `pool` bound to each of its own classes), in a mapping of the
// manager's own: the library's shared one stays as it is.
void watch_pools(py::handle partial, py::handle pool, py::handle manager, py::handle opened) {
  py::dict swapped;
  for (auto item : py::dict(manager.attr("pool_classes_by_scheme")))
    set_item(swapped, item.first, partial(pool, item.second, opened));
  py::setattr(manager, "pool_classes_by_scheme", swapped);
}

// The origin of an address as requests would reach it: scheme, host (lower
// case) and port (the scheme's own when none is written; -2 for one that is
// not a port, which matches no other), and its text without user-info.
struct Endpoint {
  std::string scheme;
  py::object host;
  long port = -1;
  std::string shown;

  bool operator==(const Endpoint& other) const {
    return scheme == other.scheme && host.equal(other.host) && port == other.port;
  }
};

Endpoint origin_of(py::handle urlsplit, py::handle url) {
  py::object parts = urlsplit(url);
  Endpoint o;
  o.scheme = text_of(parts.attr("scheme"));
  o.host = parts.attr("hostname");
  go_on(
      [&] {
        py::object port = parts.attr("port");
        if (!port.is_none()) o.port = port.cast<long>();
      },
      [&](py::error_already_set&) { o.port = -2; });
  if (o.port == -1) o.port = o.scheme == "https" ? 443 : o.scheme == "http" ? 80 : -1;
  std::string netloc = text_of(parts.attr("netloc"));
  size_t at = netloc.rfind('@');
  o.shown = o.scheme + "://" + (at == std::string::npos ? netloc : netloc.substr(at + 1));
  return o;
}

// How much of a body is read at a time: a compressed body decodes a chunk
// at a time, so this also bounds what one read can inflate to.
constexpr int kChunk = 16 << 10;

// Reads the body of `response` (sent with stream=True) into it, where
// requests' own read puts it (`_content`, which .content, .text and .json()
// read), unless it decodes past kReplyLimit bytes: then the reply is closed
// unread and the refusal's text returned. A response whose body is already
// in (a transport adapter that answers from memory) is left as it is.
std::optional<std::string> read_body(py::handle response) {
  if (response.attr("_content").ptr() != Py_False) return std::nullopt;
  py::list parts;
  size_t total = 0;
  for (py::handle chunk : response.attr("iter_content")(kChunk)) {
    total += static_cast<size_t>(PyBytes_Size(chunk.ptr()));
    if (total > kReplyLimit) {
      response.attr("close")();
      return "the reply is larger than " + std::to_string(kReplyLimit >> 20) +
             " MiB once decoded, the most a reply may hold; it was not read further";
    }
    parts.append(chunk);
  }
  py::setattr(response, "_content", py::bytes("").attr("join")(parts));
  return std::nullopt;
}

}  // namespace

std::optional<double> deadline_of(py::handle timeout) {
  if (PyTuple_Check(timeout.ptr())) {
    if (PyTuple_GET_SIZE(timeout.ptr()) != 2) return std::nullopt;
    std::optional<double> connect = positive_seconds(PyTuple_GET_ITEM(timeout.ptr(), 0));
    std::optional<double> read = positive_seconds(PyTuple_GET_ITEM(timeout.ptr(), 1));
    if (!connect || !read) return std::nullopt;
    return *connect + *read;
  }
  return positive_seconds(timeout);
}

HttpDeadline::HttpDeadline(const py::module_& m) {
  py::module_ functools = py::module_::import("functools");
  py::module_ threading = py::module_::import("threading");
  partial_ = functools.attr("partial");
  weakref_ = py::module_::import("weakref").attr("ref");
  thread_ = threading.attr("Thread");
  event_ = threading.attr("Event");
  monotonic_ = py::module_::import("time").attr("monotonic");
  py::module_ parse = py::module_::import("urllib.parse");
  py::object urljoin = parse.attr("urljoin"), urlsplit = parse.attr("urlsplit");

  // urllib3 makes a connection with ConnectionCls(host=..., ...); this one
  // is the pool's own class, and joins the call's list.
  connection_ = Def(m, "_deadline_connection")
                    .params({arg("base"), arg("opened"), varargs("args"), varkw("kwargs")})
                    .plain([](Args& a) {
                      auto [base, opened, args, kwargs] = a.take<4>();
                      py::object connection = call(base, args, kwargs);
                      opened.attr("append")(connection);
                      return connection;
                    });
  // A pool manager makes a pool with pool_cls(host, port, **context); this
  // one is of the manager's own class, its connections made as above (set
  // on the pool alone: the class stays as it is).
  pool_ = Def(m, "_deadline_pool")
              .params({arg("base"), arg("opened"), varargs("args"), varkw("kwargs")})
              .plain([partial = partial_, connection = connection_](Args& a) {
                auto [base, opened, args, kwargs] = a.take<4>();
                py::object pool = call(base, args, kwargs);
                py::setattr(pool, "ConnectionCls", partial(connection, pool.attr("ConnectionCls"), opened));
                return pool;
              });
  // The adapter's proxy_manager_for, for the manager of a proxy (taken from
  // the environment) that the adapter makes during the call. The adapter is
  // held weakly: it holds this hook.
  proxy_manager_ = Def(m, "_deadline_proxy_manager")
                       .params({arg("adapter"), arg("opened"), arg("proxy"), varkw("kwargs")})
                       .plain([partial = partial_, pool = pool_](Args& a) {
                         auto [adapter_ref, opened, proxy, kwargs] = a.take<4>();
                         py::object adapter = adapter_ref();
                         bool known = contains(adapter.attr("proxy_manager"), proxy);
                         py::object manager = call(py::type::of(adapter).attr("proxy_manager_for"),
                                                   py::make_tuple(adapter, proxy), kwargs);
                         if (!known) watch_pools(partial, pool, manager, opened);
                         return manager;
                       });
  // requests' response hook, run once the headers are in and before the
  // body is read: the body's socket is reached through the response.
  response_ = Def(m, "_deadline_response").params({arg("opened"), arg("response"), varkw("kwargs")}).plain([](Args& a) {
    auto [opened, response, kwargs] = a.take<3>();
    opened.attr("append")(response.attr("raw"));
    return py::none();
  });
  // A response hook too: a redirect to another origin ends the call before
  // requests follows it (and sends the call's headers there), and so does a
  // redirect whose own body passes the limit. The reason goes to the call's
  // `refused` list; the error raised only unwinds.
  same_origin_ = Def(m, "_reply_same_origin")
                     .params({arg("refused"), arg("response"), varkw("kwargs")})
                     .plain([urljoin, urlsplit](Args& a) {
                       auto [refused, response, kwargs] = a.take<3>();
                       if (!truthy(response.attr("is_redirect"))) return py::none();
                       py::object here = response.attr("url");
                       py::object target = urljoin(here, response.attr("headers")[py::str("location")]);
                       Endpoint to = origin_of(urlsplit, target);
                       std::optional<std::string> why;
                       if (origin_of(urlsplit, here) == to) {
                         // Followed: requests reads the redirect's own body
                         // first, so it is read here, within the limit.
                         why = read_body(response);
                         if (!why) return py::none();
                       } else {
                         why = "the service answered " + text_of(response.attr("status_code")) +
                               " with a redirect to another origin, " + to.shown + ", not followed";
                         response.attr("close")();
                       }
                       refused.attr("append")(to_str(*why));
                       raise(PyExc_RuntimeError, *why);
                     });
  // The watcher: nothing until the deadline (or the call's end), then cut,
  // and cut again until the call ends.
  watch_ = Def(m, "_deadline_watch")
               .params({arg("done"), arg("opened"), arg("deadline")})
               .plain([monotonic = monotonic_](Args& a) {
                 auto [done, opened, deadline_at] = a.take<3>();
                 double deadline = deadline_at.cast<double>();
                 py::object wait = done.attr("wait");
                 for (double left; (left = deadline - monotonic().cast<double>()) > 0;)
                   if (truthy(wait(left))) return py::none();
                 do cut(opened);
                 while (!truthy(wait(kRecut)));
                 return py::none();
               });
}

void HttpDeadline::watch_adapter(py::handle adapter, py::handle opened) const {
  if (!py::hasattr(adapter, "poolmanager")) return;  // not requests' HTTPAdapter: nothing to reach
  watch_pools(partial_, pool_, adapter.attr("poolmanager"), opened);
  py::setattr(adapter, "proxy_manager_for", partial_(proxy_manager_, weakref_(adapter), opened));
}

py::object HttpDeadline::request(py::handle requests, const char* method, py::handle url,
                                 const py::dict& kwargs) const {
  std::optional<double> seconds = deadline_of(get(kwargs, "timeout"));
  py::object session = requests.attr("Session")();
  py::object send = session.attr("request");
  py::tuple args = py::make_tuple(py::str(method), url);
  py::dict options = py::reinterpret_steal<py::dict>(PyDict_Copy(kwargs.ptr()));
  options["stream"] = py::bool_(true);
  py::list refused;
  py::object hooks = get(session.attr("hooks"), "response");
  hooks.attr("append")(partial_(same_origin_, refused));
  // The send and the read of the body, within the deadline.
  auto exchange = [&] {
    py::object response = call(send, args, options);
    if (std::optional<std::string> why = read_body(response)) refused.append(to_str(*why));
    return response;
  };
  auto refuse_if_refused = [&] {
    if (py::len(refused) > 0) throw ReplyRefused(utf8(refused[0]));
  };
  if (!seconds) {  // no bound: requests.post / requests.get as they are
    py::object response;
    try {
      response = exchange();
    } catch (py::error_already_set&) {
      go_on([&] { session.attr("close")(); }, [](py::error_already_set&) {});  // the call's error is the one to see
      refuse_if_refused();
      throw;
    }
    session.attr("close")();
    refuse_if_refused();
    return response;
  }

  py::list opened;
  for (py::handle adapter : session.attr("adapters").attr("values")()) watch_adapter(adapter, opened);
  hooks.attr("append")(partial_(response_, opened));
  py::object done = event_();
  double deadline = monotonic_().cast<double>() + *seconds;
  py::dict watching;
  watching["target"] = watch_;
  watching["args"] = py::make_tuple(done, opened, deadline);
  watching["daemon"] = py::bool_(true);
  py::object watcher = call(thread_, py::tuple(), watching);
  // Ends the watcher (a cut under way finishes first) and the session's
  // connections; says whether the deadline passed.
  auto finish = [&](bool started) {
    done.attr("set")();
    if (started) watcher.attr("join")();
    session.attr("close")();
    return monotonic_().cast<double>() >= deadline;
  };
  auto late = [&] {
    char text[96];
    std::snprintf(text, sizeof text, "the request passed its deadline of %g s", *seconds);
    return std::string(text);
  };
  py::object response;
  bool started = false;
  try {
    watcher.attr("start")();
    started = true;
    response = exchange();
  } catch (py::error_already_set& e) {
    bool passed = finish(started);
    // Whatever the cut made of the call (a reset, a short read), it is the
    // deadline that ended it.
    if (!passed) refuse_if_refused();
    if (!passed || !ordinary(e)) throw;
    py::raise_from(e, requests.attr("exceptions").attr("ReadTimeout").ptr(), late().c_str());
    throw py::error_already_set();
  }
  if (finish(started)) raise_with(requests.attr("exceptions").attr("ReadTimeout"), to_str(late()));
  refuse_if_refused();
  return response;
}

}  // namespace corvane
