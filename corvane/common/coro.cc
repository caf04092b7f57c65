#include "common/coro.h"

#include "common/errors.h"
#include "common/helpers.h"

namespace corvane {

namespace {

// The iterator that `await awaitable` drives (awaitable.__await__()).
py::object await_iterator(py::handle awaitable) {
  PyTypeObject* type = Py_TYPE(awaitable.ptr());
  if (type->tp_as_async && type->tp_as_async->am_await) {
    PyObject* it = type->tp_as_async->am_await(awaitable.ptr());
    if (!it) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(it);
  }
  if (PyGen_CheckExact(awaitable.ptr())) {  // generator-based coroutine (types.coroutine)
    auto* code = reinterpret_cast<PyCodeObject*>(PyObject_GetAttrString(awaitable.ptr(), "gi_code"));
    bool iterable_coroutine = code && (code->co_flags & CO_ITERABLE_COROUTINE);
    Py_XDECREF(code);
    if (iterable_coroutine) return py::reinterpret_borrow<py::object>(awaitable);
  }
  raise(PyExc_TypeError, "object " + std::string(type->tp_name) + " can't be used in 'await' expression");
}

// The result an iterator's end carries: the value of the StopIteration
// raised (None when it carries none, or when no error is set), the error
// cleared. Returns -1, the error left in place, for any other error.
int fetch_stop_value(PyObject** result) {
  if (!PyErr_Occurred()) {
    *result = Py_NewRef(Py_None);
    return 0;
  }
  if (!PyErr_ExceptionMatches(PyExc_StopIteration)) return -1;
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  if (value && type == PyExc_StopIteration && !PyTuple_Check(value) && !PyExceptionInstance_Check(value)) {
    // Raised lazily with its result as the value: no instance to make.
    *result = value;
  } else {
    PyErr_NormalizeException(&type, &value, &traceback);
    *result = value ? PyObject_GetAttrString(value, "value") : Py_NewRef(Py_None);
    Py_XDECREF(value);
  }
  Py_XDECREF(type);
  Py_XDECREF(traceback);
  return *result ? 0 : -1;
}

// Ends an iteration with `value` as its result, as a generator's return
// does: an instance is made only where the lazy form would be misread (a
// tuple taken as arguments, an exception taken as the error itself).
void set_stop_value(PyObject* value) {
  if (!PyTuple_Check(value) && !PyExceptionInstance_Check(value)) {
    PyErr_SetObject(PyExc_StopIteration, value);
    return;
  }
  PyObject* stop = PyObject_CallOneArg(PyExc_StopIteration, value);
  if (!stop) return;
  PyErr_SetObject(PyExc_StopIteration, stop);
  Py_DECREF(stop);
}

// One step of an awaited iterator, as `await` takes it: through the
// iterator's send slot where it has one, so a result comes back as a value
// and no StopIteration is made for it.
PySendResult step_iterator(py::handle it, py::handle value, PyObject** out) {
  if (value.is_none() && !PyIter_Check(it.ptr())) {
    PyErr_Format(PyExc_TypeError, "'%.200s' object is not an iterator", Py_TYPE(it.ptr())->tp_name);
    *out = nullptr;
    return PYGEN_ERROR;
  }
  return PyIter_Send(it.ptr(), value.ptr(), out);
}

// The same for what a call of the iterator's throw() gave.
PySendResult step_result(PyObject* out, PyObject** result) {
  if (out) {
    *result = out;
    return PYGEN_NEXT;
  }
  return fetch_stop_value(result) == 0 ? PYGEN_RETURN : PYGEN_ERROR;
}

}  // namespace

int Args::traverse(visitproc visit, void* arg) const {
  for (const py::object& value : values_) Py_VISIT(value.ptr());
  return 0;
}

void Args::wrong_count(size_t taken) const {
  size_t declared = values_.size();
  raise(PyExc_SystemError, "Args::take<" + std::to_string(taken) + ">() on a function with " +
                               std::to_string(declared) + (declared == 1 ? " parameter" : " parameters"));
}

py::object Delivery::await_resume() const {
  if (promise->inbound_error) std::rethrow_exception(std::exchange(promise->inbound_error, nullptr));
  py::object value = std::move(promise->inbound);
  return value ? value : py::object(py::none());
}

int PromiseCore::traverse(visitproc visit, void* arg) const {
  Py_VISIT(awaiting.ptr());
  Py_VISIT(yielded.ptr());
  Py_VISIT(result.ptr());
  Py_VISIT(inbound.ptr());
  if (args_)
    if (int r = args_->traverse(visit, arg)) return r;
  for (size_t i = 0; i < objects_used_; ++i) Py_VISIT(objects_[i]->ptr());
  return kept.traverse(visit, arg);
}

bool PromiseCore::stepped(PySendResult r, PyObject* out, py::object& to_loop) {
  if (r == PYGEN_NEXT) {
    to_loop = py::reinterpret_steal<py::object>(out);
    return true;
  }
  awaiting = py::object();
  if (r == PYGEN_RETURN)
    inbound = py::reinterpret_steal<py::object>(out);
  else
    inbound_error = std::make_exception_ptr(py::error_already_set());
  return false;
}

Delivery await_python(PromiseCore& promise, py::object awaitable) {
  promise.awaiting = await_iterator(awaitable);
  return Delivery{&promise};
}

NextDelivery await_next(PromiseCore& promise, NextItem next) {
  try {
    promise.awaiting = await_iterator(vectorcall(next.anext, {}));
    return NextDelivery{&promise, false};
  } catch (...) {
    promise.inbound_error = std::current_exception();
    return NextDelivery{&promise, true};
  }
}

py::object NextDelivery::await_resume() const {
  if (matches(promise->inbound_error, PyExc_StopAsyncIteration)) {
    promise->inbound_error = nullptr;
    return py::object();
  }
  return Delivery{promise}.await_resume();
}

namespace {
Origin nested_task() { return Origin{py::none(), py::str("task"), py::str("task")}; }
}  // namespace

Delivery Task::promise_type::await_transform(Task&& task) {
  return await_python(*this, make_coroutine(std::move(task), nested_task()));
}

Delivery AsyncGen::promise_type::await_transform(Task&& task) {
  return await_python(*this, make_coroutine(std::move(task), nested_task()));
}

Frame& Frame::operator=(Frame&& other) noexcept {
  if (this != &other) {
    reset();
    handle_ = std::exchange(other.handle_, {});
    promise_ = std::exchange(other.promise_, nullptr);
    started_ = other.started_;
  }
  return *this;
}

void Frame::reset() {
  if (handle_) std::exchange(handle_, {}).destroy();
  promise_ = nullptr;
}

Frame::Outcome Frame::advance(py::object send, py::object exc, bool close_awaited) {
  if (running_) raise(PyExc_ValueError, "coroutine already executing");
  running_ = true;
  struct Clear {
    bool& flag;
    ~Clear() { flag = false; }
  } clear{running_};
  started_ = true;
  PromiseCore& p = *promise_;

  if (!p.awaiting) {
    if (exc)
      p.inbound_error = capture_object(exc);
    else
      p.inbound = std::move(send);
    return resume_loop();
  }
  // Still inside an awaited Python iterator: forward to it, as `await` does.
  py::object it = p.awaiting;
  PyObject* out = nullptr;
  PySendResult r;
  if (exc && close_awaited && PyErr_GivenExceptionMatches(exc.ptr(), PyExc_GeneratorExit)) {
    // An iterator that is gone already (the collector closes the members
    // of a cycle one by one) closes quietly, where throwing into it fails.
    p.awaiting = py::object();
    p.inbound_error = capture_object(exc);
    py::object closer = py::getattr(it, "close", py::none());
    if (!closer.is_none()) {
      PyObject* closed = PyObject_CallNoArgs(closer.ptr());
      if (!closed) p.inbound_error = std::make_exception_ptr(py::error_already_set());
      Py_XDECREF(closed);
    }
    return resume_loop();
  }
  if (exc) {
    py::object thrower = py::getattr(it, "throw", py::none());
    if (thrower.is_none()) {
      p.awaiting = py::object();
      p.inbound_error = capture_object(exc);
      return resume_loop();
    }
    r = step_result(PyObject_CallOneArg(thrower.ptr(), exc.ptr()), &out);
  } else {
    r = step_iterator(it, send, &out);
  }
  py::object to_loop;
  if (p.stepped(r, out, to_loop)) return {Kind::ToLoop, std::move(to_loop), nullptr};
  return resume_loop();
}

Frame::Outcome Frame::resume_loop() {
  PromiseCore& p = *promise_;
  for (;;) {
    p.has_yield = false;
    {
      KeptList::Running running(p.kept);
      handle_.resume();
    }
    if (handle_.done()) {
      if (p.error) return {Kind::Raise, {}, std::exchange(p.error, nullptr)};
      py::object result = std::move(p.result);
      return {Kind::Return, result ? result : py::object(py::none()), nullptr};
    }
    if (p.has_yield) {
      p.has_yield = false;
      return {Kind::Item, std::move(p.yielded), nullptr};
    }
    // Newly suspended on a Python awaitable: take its first step.
    py::object to_loop;
    PyObject* out = nullptr;
    PySendResult r = step_iterator(p.awaiting, py::none(), &out);
    if (p.stepped(r, out, to_loop)) return {Kind::ToLoop, std::move(to_loop), nullptr};
  }
}

// ---------------------------------------------------------------------------
// Python objects

namespace {

py::object exception_with_traceback(py::handle type, py::handle value, py::handle tb) {
  py::object exc = make_exception(type, value);
  if (!tb.is_none()) exc = exc.attr("with_traceback")(tb);
  return exc;
}

py::object generator_exit() { return py::reinterpret_borrow<py::object>(PyExc_GeneratorExit)(); }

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

// The step objects are a plain CPython type: one is made for every item a
// stream gives, and a pybind11 instance would be entered into (and looked up
// in, and removed from) pybind11's own instance tables each time.
struct StepObject {
  PyObject_HEAD
  AsyncGenStep step;
};

PyTypeObject step_type{};  // filled in by ready_step_type

AsyncGenStep& step_of(PyObject* self) { return reinterpret_cast<StepObject*>(self)->step; }

py::object make_step(py::handle self, AsyncGenerator& gen, AsyncGenStep::Mode mode, py::object payload) {
  gen.init_hooks(self);
  StepObject* o = PyObject_GC_New(StepObject, &step_type);
  if (!o) throw py::error_already_set();
  new (&o->step) AsyncGenStep{py::reinterpret_borrow<py::object>(self), &gen, mode, std::move(payload)};
  PyObject_GC_Track(o);
  return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(o));
}

py::object make_step(py::object self, AsyncGenStep::Mode mode, py::object payload) {
  return make_step(self, self.cast<AsyncGenerator&>(), mode, std::move(payload));
}

// ---------------------------------------------------------------------------
// Garbage collection for the pybind11 classes above

template <class T>
T* held(PyObject* self) {
  if (!py::detail::is_holder_constructed(self)) return nullptr;
  return reinterpret_cast<py::detail::instance*>(self)->get_value_and_holder().value_ptr<T>();
}

// The C++ value behind an object of one of the types here.
template <class T>
T* value_of(PyObject* self) {
  if constexpr (std::is_same_v<T, AsyncGenStep>)
    return &step_of(self);
  else
    return held<T>(self);
}

template <class T>
int traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  T* value = held<T>(self);
  return value ? value->traverse(visit, arg) : 0;
}

template <class T>
int clear(PyObject* self) {
  if (T* value = held<T>(self)) value->clear();
  return 0;
}

// Runs T::finalize with the current error kept aside; an error it raises has
// nobody to go to and is reported as unraisable, as for Python's own.
template <class T>
void finalize(PyObject* self) {
  T* value = held<T>(self);
  if (!value) return;
  PyObject *type, *exc, *tb;
  PyErr_Fetch(&type, &exc, &tb);
  try {
    value->finalize(py::handle(self));
  } catch (py::error_already_set& e) {
    e.restore();
    PyErr_WriteUnraisable(self);
  } catch (...) {
    py::detail::try_translate_exceptions();
    PyErr_WriteUnraisable(self);
  }
  PyErr_Restore(type, exc, tb);
}

// pybind11's dealloc does not run tp_finalize; a finalizer may resurrect.
void dealloc(PyObject* self) {
  if (PyObject_CallFinalizerFromDealloc(self) < 0) return;
  py::detail::pybind11_object_dealloc(self);
}

template <class T>
py::custom_type_setup collectable() {
  return py::custom_type_setup([](PyHeapTypeObject* heap_type) {
    PyTypeObject* type = &heap_type->ht_type;
    type->tp_flags |= Py_TPFLAGS_HAVE_GC;
    type->tp_traverse = &traverse<T>;
    type->tp_clear = &clear<T>;
    if constexpr (requires(T& t) { t.finalize(py::handle()); }) {
      type->tp_finalize = &finalize<T>;
      type->tp_dealloc = &dealloc;
    }
  });
}

// The interpreter's own slots for the calls of every step: `await` and
// `async for` reach the frame without a bound-method call, and an item or a
// result travels back as a value (am_send), not as a raised StopIteration.
template <class T>
PySendResult send_slot(PyObject* self, PyObject* arg, PyObject** result) {
  *result = nullptr;
  T* value = value_of<T>(self);
  if (!value) {
    PyErr_Format(PyExc_TypeError, "'%.200s' object is not initialised", Py_TYPE(self)->tp_name);
    return PYGEN_ERROR;
  }
  try {
    return value->send_result(py::reinterpret_borrow<py::object>(arg ? arg : Py_None), result);
  } catch (py::error_already_set& e) {
    e.restore();
  } catch (...) {
    py::detail::try_translate_exceptions();
  }
  // The rarer ends (a closed step) give their result as StopIteration.
  if (value->stopped && PyErr_ExceptionMatches(PyExc_StopIteration) && fetch_stop_value(result) == 0)
    return PYGEN_RETURN;
  return PYGEN_ERROR;
}

template <class T>
PyObject* next_slot(PyObject* self) {
  PyObject* result = nullptr;
  if (send_slot<T>(self, Py_None, &result) != PYGEN_RETURN) return result;
  // As a generator ends: StopIteration only for a result other than None.
  if (result != Py_None) set_stop_value(result);
  Py_DECREF(result);
  return nullptr;
}

PyObject* self_slot(PyObject* self) { return Py_NewRef(self); }

PyObject* anext_slot(PyObject* self);

template <class T>
void fast_steps(py::handle cls) {
  auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
  type->tp_as_async->am_await = &self_slot;
  type->tp_as_async->am_send = &send_slot<T>;
  type->tp_iternext = &next_slot<T>;
}

// `__name__` and `__qualname__` are data descriptors of `type`, so setattr
// on the class would try to rename it: they go into its dict directly.
template <class T>
void add_names(py::handle cls) {
  py::object property = py::module_::import("builtins").attr("property");
  auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
  py::cpp_function name([](T& owner) { return owner.origin.name; });
  py::cpp_function qualname([](T& owner) { return owner.origin.qualname; });
  if (PyDict_SetItemString(type->tp_dict, "__name__", property(name).ptr()) < 0 ||
      PyDict_SetItemString(type->tp_dict, "__qualname__", property(qualname).ptr()) < 0)
    throw py::error_already_set();
  PyType_Modified(type);
}

PyObject* step_send(PyObject* self, PyObject* value) {
  return guarded([&] { return step_of(self).send(py::reinterpret_borrow<py::object>(value)).release().ptr(); });
}

const char* throw_keywords[] = {"typ", "val", "tb", nullptr};

PyObject* step_throw(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject *type, *value = Py_None, *tb = Py_None;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|OO:throw", const_cast<char**>(throw_keywords), &type, &value, &tb))
    return nullptr;
  return guarded([&] {
    auto borrow = [](PyObject* o) { return py::reinterpret_borrow<py::object>(o); };
    return step_of(self).throw_(borrow(type), borrow(value), borrow(tb)).release().ptr();
  });
}

PyObject* step_close(PyObject* self, PyObject*) {
  step_of(self).close();
  Py_RETURN_NONE;
}

int step_traverse(PyObject* self, visitproc visit, void* arg) { return step_of(self).traverse(visit, arg); }

int step_clear(PyObject* self) {
  step_of(self).clear();
  return 0;
}

void step_dealloc(PyObject* self) {
  PyObject_GC_UnTrack(self);
  step_of(self).~AsyncGenStep();
  PyObject_GC_Del(self);
}

PyMethodDef step_methods[] = {{"send", step_send, METH_O, nullptr},
                              {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(step_throw)),
                               METH_VARARGS | METH_KEYWORDS, nullptr},
                              {"close", step_close, METH_NOARGS, nullptr},
                              {nullptr, nullptr, 0, nullptr}};

PyAsyncMethods step_async{};

// `await`, iter(), next() and the send slot as for the other awaitables here.
void ready_step_type() {
  if (step_type.tp_flags & Py_TPFLAGS_READY) return;
  Py_SET_REFCNT(reinterpret_cast<PyObject*>(&step_type), 1);  // a static type is never freed
  step_async.am_await = &self_slot;
  step_async.am_send = &send_slot<AsyncGenStep>;
  step_type.tp_name = "corvane._async_generator_step";
  step_type.tp_basicsize = sizeof(StepObject);
  step_type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
  step_type.tp_dealloc = &step_dealloc;
  step_type.tp_traverse = &step_traverse;
  step_type.tp_clear = &step_clear;
  step_type.tp_as_async = &step_async;
  step_type.tp_iter = &self_slot;
  step_type.tp_iternext = &next_slot<AsyncGenStep>;
  step_type.tp_methods = step_methods;
  if (PyType_Ready(&step_type) < 0) throw py::error_already_set();
}

std::string repr(const char* kind, const FrameOwner& owner) {
  return std::string("<") + kind + " object " + py::str(owner.origin.qualname).cast<std::string>() + ">";
}

void define_types(py::module_& m) {
  auto none = py::none();
  py::class_<Coroutine> coroutine(m, "_coroutine", py::module_local(), collectable<Coroutine>());
  coroutine.def("send", &Coroutine::send)
      .def("throw", &Coroutine::throw_, py::arg("typ"), py::arg("val") = none, py::arg("tb") = none)
      .def("close", &Coroutine::close)
      .def("__await__", [](py::object self) { return self; })
      .def("__iter__", [](py::object self) { return self; })
      .def("__next__", [](Coroutine& c) { return c.send(py::none()); })
      .def_property_readonly("cr_running", [](Coroutine& c) { return c.frame.running(); })
      .def("__repr__", [](Coroutine& c) { return repr("coroutine", c); });
  add_names<Coroutine>(coroutine);

  ready_step_type();

  py::class_<AsyncGenerator> async_generator(m, "_async_generator", py::module_local(), collectable<AsyncGenerator>());
  async_generator.def("__aiter__", [](py::object self) { return self; })
      .def("__anext__", [](py::object self) { return make_step(self, AsyncGenStep::Mode::Send, py::none()); })
      .def("asend", [](py::object self, py::object v) { return make_step(self, AsyncGenStep::Mode::Send, v); })
      .def(
          "athrow",
          [](py::object self, py::object type, py::object value, py::object tb) {
            return make_step(self, AsyncGenStep::Mode::Throw, exception_with_traceback(type, value, tb));
          },
          py::arg("typ"), py::arg("val") = none, py::arg("tb") = none)
      .def("aclose", [](py::object self) { return make_step(self, AsyncGenStep::Mode::Close, generator_exit()); })
      .def_property_readonly("ag_running", [](AsyncGenerator& g) { return g.busy; })
      .def("__repr__", [](AsyncGenerator& g) { return repr("async_generator", g); });
  add_names<AsyncGenerator>(async_generator);

  py::class_<Generator> generator(m, "_generator", py::module_local(), collectable<Generator>());
  generator.def("send", &Generator::send)
      .def("throw", &Generator::throw_, py::arg("typ"), py::arg("val") = none, py::arg("tb") = none)
      .def("close", &Generator::close)
      .def("__iter__", [](py::object self) { return self; })
      .def("__next__", [](Generator& g) { return g.send(py::none()); })
      .def_property_readonly("gi_running", [](Generator& g) { return g.frame.running(); })
      .def("__repr__", [](Generator& g) { return repr("generator", g); });
  add_names<Generator>(generator);

  // After the methods: defining them set these slots to method calls.
  fast_steps<Coroutine>(coroutine);
  reinterpret_cast<PyTypeObject*>(async_generator.ptr())->tp_as_async->am_anext = &anext_slot;
}

PyObject* anext_slot(PyObject* self) {
  return guarded([&] {
    // The slot is the async generator type's own: no type check needed.
    AsyncGenerator* gen = held<AsyncGenerator>(self);
    if (!gen) raise(PyExc_TypeError, "async generator object is not initialised");
    return make_step(self, *gen, AsyncGenStep::Mode::Send, py::none()).release().ptr();
  });
}

}  // namespace

py::object make_coroutine(Task&& task, Origin origin) {
  return py::cast(Coroutine(std::move(task).release(), std::move(origin)));
}

py::object make_async_generator(AsyncGen&& gen, Origin origin) {
  return py::cast(AsyncGenerator(std::move(gen).release(), std::move(origin)));
}

py::object make_generator(Gen&& gen, Origin origin) {
  return py::cast(Generator(std::move(gen).release(), std::move(origin)));
}

void register_coroutine_types(py::module_& m) {
  // The types live as long as the extension; a module imported again after
  // a failed import gets the ones made the first time.
  if (!py::detail::get_local_type_info(typeid(Coroutine))) define_types(m);
  m.attr("_coroutine") = py::type::of<Coroutine>();
  m.attr("_async_generator_step") = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&step_type));
  m.attr("_async_generator") = py::type::of<AsyncGenerator>();
  m.attr("_generator") = py::type::of<Generator>();
}

}  // namespace corvane
