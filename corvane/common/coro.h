// C++20 coroutines that run under the interpreter's event loop.
//
// Three coroutine types are offered to module code:
//  * Task      - body of a coroutine function (`async def`); may co_await
//                any Python awaitable and co_return a value.
//  * AsyncGen  - body of an async generator function; co_await and co_yield.
//  * Gen       - body of a generator function; co_yield only.
//
// `co_await awaitable` delegates to awaitable.__await__() exactly like
// Python's `await`: every value the awaited iterator yields goes out to the
// event loop, every send/throw coming back is forwarded to it, and its result
// (or exception) is delivered at the co_await. Cancellation is a CancelledError
// thrown in this way, so it passes through C++ frames as a
// py::error_already_set and unwinds them like any other error.
//
// `co_yield value` evaluates to what the consumer sends back (asend/send), or
// throws what it throws in (athrow/throw, GeneratorExit on close).
//
// The wrappers make_coroutine/make_async_generator/make_generator turn a
// started-but-suspended frame into the Python object that drives it. That
// object takes part in garbage collection: it reports every reference its
// frame holds (the body's parameters, the awaited iterator, values in
// transit, and the body's own Kept locals, see common/kept.h), so a
// coroutine abandoned in a reference cycle is collected like a Python one.
// A body declares every Python object it keeps across a co_await or
// co_yield as a Kept; a plain py::object local must not live across one.
#pragma once

#include <array>
#include <coroutine>
#include <exception>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/kept.h"
#include "common/py.h"

namespace corvane {

// Bound arguments, one slot per parameter in declaration order (a tuple for
// *args, a dict for **kwargs).
//
// A body names them at its top, as its signature does, every slot included
// (an unused **kwargs too):
//
//   auto [self, sql, kwargs] = a.take<3>();
//
// The names are references to the slots, not copies: a coroutine's slots
// live in its frame, which reports them to the garbage collector, whereas a
// py::object copy kept across a suspension would be a reference nobody
// reports (a body that needs its own copy there makes it a Kept). Taking
// another count than the declared one is a mistake in the body, raised as
// SystemError at its first call.
class Args {
 public:
  explicit Args(std::vector<py::object> values) : values_(std::move(values)) {}
  size_t size() const { return values_.size(); }
  // Reports every slot to the garbage collector (for the frame holding them).
  int traverse(visitproc visit, void* arg) const;

  template <size_t N>
  auto take() {
    check_count(N);
    return [this]<size_t... I>(std::index_sequence<I...>) {
      return std::tie(values_[I]...);
    }(std::make_index_sequence<N>{});
  }

 private:
  void check_count(size_t taken) const {
    if (taken != values_.size()) wrong_count(taken);
  }
  [[noreturn]] void wrong_count(size_t taken) const;

  std::vector<py::object> values_;
};

struct Delivery;

// State shared by the three promise types; the driver works through it.
struct PromiseCore {
  py::object awaiting;   // iterator of the Python awaitable we are suspended on
  py::object yielded;    // item of the last co_yield
  bool has_yield = false;
  py::object result;     // co_return value (Task)
  std::exception_ptr error;
  py::object inbound;    // what the next resumption delivers ...
  std::exception_ptr inbound_error;  // ... or throws
  KeptList kept;         // the body's Kept locals

  // The frame's own copies of the body's parameters (the compiler hands
  // them to the promise's constructor), so the garbage collector can see
  // what the frame holds through them: an Args pack, Kept values and up to
  // kNotedObjects plain py::object values. Any other Python object held as
  // a parameter (a py::module_, a py::dict, a const py::object&, a fifth
  // py::object) would go unreported, so it does not compile: pass it as a
  // py::object, or gather the objects in a Kept.
  static constexpr size_t kNotedObjects = 4;
  template <class... P>
  void note_params(P&... params) {
    static_assert((size_t{0} + ... + size_t{std::is_same_v<P, py::object>}) <= kNotedObjects,
                  "a coroutine reports at most four py::object parameters to the collector: "
                  "gather the others in a Kept");
    (note(params), ...);
  }
  int traverse(visitproc visit, void* arg) const;

  std::suspend_always initial_suspend() noexcept { return {}; }
  std::suspend_always final_suspend() noexcept { return {}; }
  void unhandled_exception() noexcept { error = std::current_exception(); }
  Delivery yield_item(py::object value);

  // One step of the awaited iterator went `r` with `out`: true with the
  // value that goes out to the event loop, or false once the iterator has
  // ended and its result (or error) waits to be delivered at the co_await.
  bool stepped(PySendResult r, PyObject* out, py::object& to_loop);

 private:
  void note(Args& args) { args_ = &args; }
  template <class T>
  void note(Kept<T>& object) {
    object.enter_into(kept);
  }
  void note(py::object& object) {
    if (objects_used_ < objects_.size()) objects_[objects_used_++] = &object;
  }
  template <class T>
  void note(const T&) {
    static_assert(!std::is_base_of_v<py::object, T>,
                  "a coroutine parameter holding a Python object is a py::object, a Kept or the Args: "
                  "this one would go unreported to the collector");
  }

  Args* args_ = nullptr;
  std::array<py::object*, kNotedObjects> objects_{};
  size_t objects_used_ = 0;
};

// Awaiter for every suspension point: hands back what the driver delivered.
struct Delivery {
  PromiseCore* promise;
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<>) const noexcept {}
  py::object await_resume() const;
};

inline Delivery PromiseCore::yield_item(py::object value) {
  yielded = std::move(value);
  has_yield = true;
  return Delivery{this};
}

// Suspend on a Python awaitable (sets promise.awaiting).
Delivery await_python(PromiseCore& promise, py::object awaitable);

// The next item of an async iterator, taken as `async for` takes it:
// `co_await NextItem{anext}`, with `anext` the iterator's bound __anext__,
// gives the item, or null once the iterator raises StopAsyncIteration.
struct NextItem {
  py::handle anext;
};

// Awaiter of a NextItem: ready at once when calling __anext__ failed, so the
// error (or the end) surfaces at the co_await.
struct NextDelivery {
  PromiseCore* promise;
  bool failed;
  bool await_ready() const noexcept { return failed; }
  void await_suspend(std::coroutine_handle<>) const noexcept {}
  py::object await_resume() const;
};

NextDelivery await_next(PromiseCore& promise, NextItem next);

// Move-only owner of one coroutine frame.
class Frame {
 public:
  Frame() = default;
  Frame(std::coroutine_handle<> handle, PromiseCore* promise) : handle_(handle), promise_(promise) {}
  Frame(Frame&& other) noexcept
      : handle_(std::exchange(other.handle_, {})), promise_(std::exchange(other.promise_, nullptr)) {}
  Frame& operator=(Frame&& other) noexcept;
  Frame(const Frame&) = delete;
  Frame& operator=(const Frame&) = delete;
  ~Frame() { reset(); }

  enum class Kind { ToLoop, Item, Return, Raise };
  struct Outcome {
    Kind kind;
    py::object value;          // ToLoop: for the event loop; Item: yielded; Return: result
    std::exception_ptr error;  // Raise
  };

  // Run until the frame needs the event loop, yields, returns or raises.
  // Exactly one of `send` (may be None) and `exc` (an exception instance,
  // or a null handle) is delivered at the current suspension point. With
  // `close_awaited`, a GeneratorExit closes the awaited iterator and is then
  // raised in the frame, as close() and throw() of the interpreter's own
  // coroutines and generators do; an async generator's steps throw it in.
  Outcome advance(py::object send, py::object exc, bool close_awaited = false);

  bool started() const { return started_; }
  bool running() const { return running_; }
  // Drop the frame; local objects of the C++ body are destroyed.
  void reset();
  // Visit the references of the frame that the layer can see.
  int traverse(visitproc visit, void* arg) const { return promise_ ? promise_->traverse(visit, arg) : 0; }

 private:
  Outcome resume_loop();

  std::coroutine_handle<> handle_;
  PromiseCore* promise_ = nullptr;
  bool started_ = false;
  bool running_ = false;
};

// The three coroutine types only hand their frame over to the Python object
// that drives it (make_coroutine and friends); the Frame owns it meanwhile.
class Task {
 public:
  struct promise_type : PromiseCore {
    template <class... P>
    explicit promise_type(P&... params) {
      note_params(params...);
    }
    Task get_return_object() { return Task(Frame(std::coroutine_handle<promise_type>::from_promise(*this), this)); }
    void return_value(py::object value) { result = std::move(value); }
    Delivery await_transform(py::object awaitable) { return await_python(*this, std::move(awaitable)); }
    Delivery await_transform(Task&& task);
    NextDelivery await_transform(NextItem next) { return await_next(*this, next); }
  };
  explicit Task(Frame frame) : frame_(std::move(frame)) {}
  Frame release() && { return std::move(frame_); }

 private:
  Frame frame_;
};

class AsyncGen {
 public:
  struct promise_type : PromiseCore {
    template <class... P>
    explicit promise_type(P&... params) {
      note_params(params...);
    }
    AsyncGen get_return_object() {
      return AsyncGen(Frame(std::coroutine_handle<promise_type>::from_promise(*this), this));
    }
    void return_void() {}
    Delivery yield_value(py::object value) { return yield_item(std::move(value)); }
    Delivery await_transform(py::object awaitable) { return await_python(*this, std::move(awaitable)); }
    Delivery await_transform(Task&& task);
    NextDelivery await_transform(NextItem next) { return await_next(*this, next); }
  };
  explicit AsyncGen(Frame frame) : frame_(std::move(frame)) {}
  Frame release() && { return std::move(frame_); }

 private:
  Frame frame_;
};

class Gen {
 public:
  struct promise_type : PromiseCore {
    template <class... P>
    explicit promise_type(P&... params) {
      note_params(params...);
    }
    Gen get_return_object() { return Gen(Frame(std::coroutine_handle<promise_type>::from_promise(*this), this)); }
    void return_void() {}
    Delivery yield_value(py::object value) { return yield_item(std::move(value)); }
  };
  explicit Gen(Frame frame) : frame_(std::move(frame)) {}
  Frame release() && { return std::move(frame_); }

 private:
  Frame frame_;
};

// Where a frame comes from: the function object whose body made it (kept
// alive with the frame, since the body reads its captures through it), and
// the names the Python object reports.
struct Origin {
  py::object function;  // may be None (a C++ coroutine awaited from another)
  py::object name, qualname;
};

// The Python objects that drive a frame.
py::object make_coroutine(Task&& task, Origin origin);
py::object make_async_generator(AsyncGen&& gen, Origin origin);
py::object make_generator(Gen&& gen, Origin origin);

// Register the Python types behind those objects in `m` (module-local; the
// types are made once per extension, so an import retried after a failed
// one finds them in place).
void register_coroutine_types(py::module_& m);

}  // namespace corvane
