// The Python objects that drive a coroutine frame, shared by the files of
// the coroutine layer (module code includes common/coro.h alone):
//  * coro_objects.cc - the coroutine, generator and async-generator types
//                      (pybind11 classes) and the objects made of frames;
//  * coro_slots.cc   - the interpreter's slots on those classes: garbage
//                      collection, finalisation, and the send and next
//                      slots every step goes through;
//  * coro_step.cc    - the awaitable of one async-generator step, a plain
//                      CPython type.
#pragma once

#include <string>
#include <utility>

#include "common/coro.h"
#include "common/errors.h"

namespace corvane::coro_detail {

// The result an iterator's end carries (coro.cc), and the end of an
// iteration with a result, as a generator's return makes it.
int fetch_stop_value(PyObject** result);
void set_stop_value(PyObject* value);

py::object exception_with_traceback(py::handle type, py::handle value, py::handle tb);
py::object generator_exit();

// A frame with the end of its life recorded: the Python objects below drop
// the frame (and so the C++ locals it holds) as soon as it has ended.
struct FrameOwner {
  Origin origin;  // declared before the frame, so the frame is dropped first
  Frame frame;
  bool finished = false;

  FrameOwner(Frame f, Origin o) : origin(std::move(o)), frame(std::move(f)) {}

  void done() {
    finished = true;
    frame.reset();
  }
  bool suspended() const { return frame.started() && !finished; }

  // Throw GeneratorExit in where the frame waits and let it end: ending by
  // that exception (or returning) is a clean close; going on is an error,
  // and so is any other exception, which is passed on.
  void close_frame(const char* kind) {
    if (!suspended()) {
      done();
      return;
    }
    Frame::Outcome o = frame.advance(py::none(), generator_exit(), true);
    done();
    if (o.kind == Frame::Kind::ToLoop || o.kind == Frame::Kind::Item)
      raise(PyExc_RuntimeError, std::string(kind) + " ignored GeneratorExit");
    if (o.kind == Frame::Kind::Raise && !matches(o.error, PyExc_GeneratorExit) &&
        !matches(o.error, PyExc_StopIteration))
      std::rethrow_exception(o.error);
  }

  int traverse(visitproc visit, void* arg) const {
    Py_VISIT(origin.function.ptr());
    return frame.traverse(visit, arg);
  }
  // The collector's clear: the frame is destroyed, not resumed, so nothing
  // more of the body runs (a stream ends none of its work); its locals,
  // the Kept ones with them, are dropped as it goes.
  void clear() {
    done();
    origin.function = py::none();
  }
};

// throw() and close() of coroutine and generator objects, which follow one
// rule set; Derived::finish turns an outcome into the Python result.
template <class Derived>
struct Driven : FrameOwner {
  using FrameOwner::FrameOwner;
  static constexpr bool stopped = false;  // send_result returns its result as a value

  void first_send(py::handle value) const {
    if (!frame.started() && !value.is_none())
      raise(PyExc_TypeError, std::string("can't send non-None value to a just-started ") + Derived::kKind);
  }
  py::object throw_(py::object type, py::object value, py::object tb) {
    py::object exc = exception_with_traceback(type, value, tb);
    if (!suspended()) {  // nothing runs: the error comes straight back
      done();
      raise_object(exc);
    }
    return static_cast<Derived*>(this)->finish(frame.advance(py::none(), exc, true));
  }
  void close() { close_frame(Derived::kKind); }
  // Abandoned while suspended: closed as the interpreter closes its own.
  void finalize(py::handle) {
    if (suspended()) close();
  }

  py::object send(py::object value) {
    if (finished) Derived::ended();
    first_send(value);
    return finish(frame.advance(std::move(value), py::object()));
  }
  // send() for the interpreter's send slot: a step that goes on, and the
  // result, come back as values; only errors are raised.
  PySendResult send_result(py::object value, PyObject** result) {
    if (finished) Derived::ended();
    first_send(value);
    Frame::Outcome o = frame.advance(std::move(value), py::object());
    if (o.kind == Derived::kGoesOn) {
      *result = o.value.release().ptr();
      return PYGEN_NEXT;
    }
    if (o.kind == Frame::Kind::Return) {
      done();
      *result = o.value.release().ptr();
      return PYGEN_RETURN;
    }
    finish(std::move(o));
    return PYGEN_ERROR;
  }
  py::object finish(Frame::Outcome o) {
    if (o.kind == Derived::kGoesOn) return o.value;
    done();
    if (o.kind == Frame::Kind::Raise) {
      if (matches(o.error, PyExc_StopIteration))
        raise(PyExc_RuntimeError, std::string(Derived::kKind) + " raised StopIteration");
      std::rethrow_exception(o.error);
    }
    raise_stop_iteration(o.value);  // None for a generator
  }
};

struct Coroutine : Driven<Coroutine> {
  static constexpr const char* kKind = "coroutine";
  // A Task body cannot co_yield: it goes on only by awaiting.
  static constexpr Frame::Kind kGoesOn = Frame::Kind::ToLoop;
  using Driven::Driven;
  [[noreturn]] static void ended() { raise(PyExc_RuntimeError, "cannot reuse already awaited coroutine"); }
};

struct Generator : Driven<Generator> {
  static constexpr const char* kKind = "generator";
  // A Gen body cannot co_await: it goes on only by yielding.
  static constexpr Frame::Kind kGoesOn = Frame::Kind::Item;
  using Driven::Driven;
  [[noreturn]] static void ended() { throw py::stop_iteration(); }
};

struct AsyncGenerator : FrameOwner {
  using FrameOwner::FrameOwner;
  bool busy = false;        // an asend/athrow awaitable is in flight
  bool hooks_done = false;  // the event loop's hooks have seen it
  py::object finalizer;     // the loop's finalizer hook, if it set one

  // On first iteration, as the interpreter's own async generators do: keep
  // the finalizer hook and tell the first-iteration hook, so an event loop
  // can close a stream that is still open when it shuts down.
  void init_hooks(py::handle self) {
    if (hooks_done) return;
    hooks_done = true;
    PyObject* get_hooks = PySys_GetObject("get_asyncgen_hooks");  // borrowed
    if (!get_hooks) raise(PyExc_RuntimeError, "lost sys.get_asyncgen_hooks");
    py::object hooks = py::reinterpret_steal<py::object>(PyObject_CallNoArgs(get_hooks));
    if (!hooks) throw py::error_already_set();
    py::object firstiter = hooks[py::int_(0)], last = hooks[py::int_(1)];
    if (!last.is_none()) finalizer = last;
    if (!firstiter.is_none()) firstiter(self);
  }

  // Abandoned unfinished: the loop's finalizer schedules aclose(); without
  // one the frame is closed here, with no await possible.
  void finalize(py::handle self) {
    if (finished) return;
    if (finalizer) {
      py::object hook = std::exchange(finalizer, py::object());
      hook(self);
      return;
    }
    close_frame("async generator");
  }
  int traverse(visitproc visit, void* arg) const {
    Py_VISIT(finalizer.ptr());
    return FrameOwner::traverse(visit, arg);
  }
  void clear() {
    FrameOwner::clear();
    finalizer = py::object();
  }
};

// The awaitable of __anext__/asend/athrow/aclose.
struct AsyncGenStep {
  enum class Mode { Send, Throw, Close };
  enum class State { Init, Iter, Closed };
  py::object owner;  // keeps the generator alive
  AsyncGenerator* gen;
  Mode mode;
  py::object payload;  // value to send, or exception to throw
  State state = State::Init;
  bool stopped = false;  // the last StopIteration raised is this step's result

  [[noreturn]] void stop(py::handle value) {
    stopped = true;
    raise_stop_iteration(value);
  }

  py::object finish(Frame::Outcome o) {
    if (o.kind == Frame::Kind::ToLoop) return o.value;
    state = State::Closed;
    gen->busy = false;
    switch (o.kind) {
      case Frame::Kind::Item:
        if (mode == Mode::Close) raise(PyExc_RuntimeError, "async generator ignored GeneratorExit");
        stop(o.value);
      case Frame::Kind::Return:
        gen->done();
        if (mode == Mode::Close) stop(py::none());
        raise(PyExc_StopAsyncIteration, "");
      default:
        break;
    }
    gen->done();
    if (mode == Mode::Close && (matches(o.error, PyExc_GeneratorExit) || matches(o.error, PyExc_StopAsyncIteration)))
      stop(py::none());
    if (matches(o.error, PyExc_StopAsyncIteration))
      raise(PyExc_RuntimeError, "async generator raised StopAsyncIteration");
    if (matches(o.error, PyExc_StopIteration)) raise(PyExc_RuntimeError, "async generator raised StopIteration");
    std::rethrow_exception(o.error);
  }

  [[noreturn]] void reused() const { raise(PyExc_RuntimeError, "cannot reuse already awaited __anext__()/asend()"); }

  Frame::Outcome first_step() {
    if (gen->busy) raise(PyExc_RuntimeError, "anext(): asynchronous generator is already running");
    bool unstarted = !gen->frame.started();
    if (gen->finished || (unstarted && mode != Mode::Send)) {
      bool was_finished = gen->finished;
      state = State::Closed;
      gen->done();
      if (mode == Mode::Close) stop(py::none());
      // Throwing into a generator that never ran ends it with that error.
      if (mode == Mode::Throw && !was_finished) raise_object(payload);
      raise(PyExc_StopAsyncIteration, "");
    }
    if (unstarted && !payload.is_none())
      raise(PyExc_TypeError, "can't send non-None value to a just-started async generator");
    gen->busy = true;
    state = State::Iter;
    if (mode == Mode::Send) return gen->frame.advance(payload, py::object());
    return gen->frame.advance(py::none(), payload);
  }

  Frame::Outcome advance(py::object value) {
    if (state == State::Closed) reused();
    if (state == State::Init) return first_step();
    return gen->frame.advance(std::move(value), py::object());
  }
  py::object send(py::object value) { return finish(advance(std::move(value))); }
  // send() for the interpreter's send slot: the item yielded (this step's
  // result) and a step out to the event loop come back as values, with no
  // StopIteration made per item; everything else goes through finish().
  PySendResult send_result(py::object value, PyObject** result) {
    stopped = false;
    Frame::Outcome o = advance(std::move(value));
    if (o.kind == Frame::Kind::ToLoop) {
      *result = o.value.release().ptr();
      return PYGEN_NEXT;
    }
    if (o.kind == Frame::Kind::Item && mode != Mode::Close) {
      state = State::Closed;
      gen->busy = false;
      *result = o.value.release().ptr();
      return PYGEN_RETURN;
    }
    finish(std::move(o));
    return PYGEN_ERROR;
  }
  py::object throw_(py::object type, py::object value, py::object tb) {
    if (state == State::Closed) reused();
    py::object exc = exception_with_traceback(type, value, tb);
    if (state == State::Init) {
      if (gen->busy) raise(PyExc_RuntimeError, "anext(): asynchronous generator is already running");
      if (gen->finished || !gen->frame.started()) {
        state = State::Closed;
        gen->done();
        raise_object(exc);
      }
      gen->busy = true;
      state = State::Iter;
    }
    return finish(gen->frame.advance(py::none(), exc));
  }
  void close() {
    if (state == State::Iter) gen->busy = false;
    state = State::Closed;
  }

  int traverse(visitproc visit, void* arg) const {
    Py_VISIT(owner.ptr());
    Py_VISIT(payload.ptr());
    return 0;
  }
  void clear() {
    if (owner) close();
    payload = py::object();
    owner = py::object();
  }
};

// The step objects (coro_step.cc).
AsyncGenStep& step_of(PyObject* self);
py::object make_step(py::handle self, AsyncGenerator& gen, AsyncGenStep::Mode mode, py::object payload);
py::object make_step(py::object self, AsyncGenStep::Mode mode, py::object payload);
// Ready the step type once per extension; the step type object itself.
void ready_step_type();
PyObject* step_type_object();

// The slots (coro_slots.cc), for the types above.
template <class T>
T* held(PyObject* self);  // the C++ value of a bound object, or null
template <class T>
py::custom_type_setup collectable();  // collector slots, and the finaliser where T has one
template <class T>
void fast_steps(py::handle cls);  // await, send and next through the interpreter's slots
template <class T>
void add_names(py::handle cls);  // __name__ and __qualname__ from the origin
template <class T>
PySendResult send_slot(PyObject* self, PyObject* arg, PyObject** result);
template <class T>
PyObject* next_slot(PyObject* self);
PyObject* self_slot(PyObject* self);

}  // namespace corvane::coro_detail
