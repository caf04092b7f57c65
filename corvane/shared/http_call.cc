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
  if (!seconds) {  // no bound: requests.post / requests.get as they are
    try {
      py::object response = call(send, args, kwargs);
      session.attr("close")();
      return response;
    } catch (py::error_already_set&) {
      go_on([&] { session.attr("close")(); }, [](py::error_already_set&) {});  // the call's error is the one to see
      throw;
    }
  }

  py::list opened;
  for (py::handle adapter : session.attr("adapters").attr("values")()) watch_adapter(adapter, opened);
  get(session.attr("hooks"), "response").attr("append")(partial_(response_, opened));
  py::object done = event_();
  double deadline = monotonic_().cast<double>() + *seconds;
  py::dict options;
  options["target"] = watch_;
  options["args"] = py::make_tuple(done, opened, deadline);
  options["daemon"] = py::bool_(true);
  py::object watcher = call(thread_, py::tuple(), options);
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
    response = call(send, args, kwargs);
  } catch (py::error_already_set& e) {
    bool passed = finish(started);
    // Whatever the cut made of the call (a reset, a short read), it is the
    // deadline that ended it.
    if (!passed || !ordinary(e)) throw;
    py::raise_from(e, requests.attr("exceptions").attr("ReadTimeout").ptr(), late().c_str());
    throw py::error_already_set();
  }
  if (finish(started)) raise_with(requests.attr("exceptions").attr("ReadTimeout"), to_str(late()));
  return response;
}

}  // namespace corvane
