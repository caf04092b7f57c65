// Blocking host calls made from a coroutine body without holding up the
// event loop.
//
//   py::object value = co_await off_loop(s->off_loop, s->set_thought(), {id, end, one});
//
// The host's helpers (its Redis helpers, for one) are synchronous: called on
// the loop's thread they stall every other task for as long as the store
// takes, up to its time-out, and concurrent callers then wait one after
// another. `off_loop` runs the call on the running loop's default executor,
// in a copy of the caller's context (so context variables read the same as
// they would on the loop), and the awaiting body gets the call's result, or
// its error unchanged. Without a running asyncio loop (a caller driving the
// coroutine by hand) the call is made in place, as before.
//
// A cancellation that arrives while the call runs is held back until the
// call has returned, then delivered: a thread cannot be stopped, and the
// caller's work must not go on in the background after the caller ended.
#pragma once

#include <initializer_list>

#include "common/coro.h"
#include "common/py.h"

namespace corvane {

// What `off_loop` needs of asyncio, taken once (a module's State holds it).
struct OffLoop {
  OffLoop();
  py::object running_loop, shield, cancelled_error;
};

// `fn(*args)` off the loop's thread; see above.
Task off_loop(const OffLoop& o, py::handle fn, std::initializer_list<py::handle> args);

}  // namespace corvane
