// Blocking host calls made from a coroutine body without holding up the
// event loop.
//
//   py::object value = co_await off_loop(s->off_loop, s->set_thought(), {id, end, one});
//
// The host's helpers (its Redis helpers, for one) are synchronous: called on
// the loop's thread they stall every other task for as long as the store
// takes, up to its time-out, and concurrent callers then wait one after
// another. `off_loop` runs the call on the package's own executor, in a copy
// of the caller's context (so context variables read the same as they would
// on the loop), and the awaiting body gets the call's result, or its error
// unchanged. Without a running asyncio loop (a caller driving the coroutine
// by hand) the call is made in place, as before.
//
// The executor is one per interpreter, shared by every module of the
// package: `kOffLoopThreads` threads at most, named "corvane-off-loop_<n>",
// started as calls need them. It is not the loop's default executor, so a
// hung store never holds up the host's own steps, which run there. Its size
// stays under the connections the host's Redis client pools (redis-py's
// default: 100) with room for the loop's default executor (32 threads at
// most): more calls at once would fail in the client itself, at once, even
// with a healthy store. A few hundred requests meeting a hung store wait out
// a few time-outs, no more (200: four).
//
// A cancellation ends the awaiting body at once, and so does closing it. A
// call still waiting for a thread is then dropped and never runs; a call
// already running cannot be stopped: it ends within the host's own time-out
// and its result (or error) is dropped.
#pragma once

#include <initializer_list>

#include "common/coro.h"
#include "common/py.h"

namespace corvane {

// The most threads the package's executor runs at once.
inline constexpr int kOffLoopThreads = 64;

// What `off_loop` needs, taken once (a module's State holds it).
struct OffLoop {
  OffLoop();
  py::object running_loop, interpreter_dict;
  py::str executor_key, run_in_executor;
};

// `fn(*args)` off the loop's thread; see above.
Task off_loop(const OffLoop& o, py::handle fn, std::initializer_list<py::handle> args);

}  // namespace corvane
