#include "common/coro.h"

#include "common/errors.h"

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

// After an iterator step returned NULL: true with the StopIteration value when
// the iterator finished, false (error still set) when it raised.
bool take_stop_value(py::object& value) {
  if (!PyErr_Occurred()) {
    value = py::none();
    return true;
  }
  if (!PyErr_ExceptionMatches(PyExc_StopIteration)) return false;
  PyObject *type, *exc, *tb;
  PyErr_Fetch(&type, &exc, &tb);
  PyErr_NormalizeException(&type, &exc, &tb);
  py::object e = py::reinterpret_steal<py::object>(exc);
  Py_XDECREF(type);
  Py_XDECREF(tb);
  value = e ? py::object(e.attr("value")) : py::object(py::none());
  return true;
}

PyObject* iter_next(py::handle it) {
  iternextfunc next = Py_TYPE(it.ptr())->tp_iternext;
  if (!next) {
    PyErr_Format(PyExc_TypeError, "'%.200s' object is not an iterator", Py_TYPE(it.ptr())->tp_name);
    return nullptr;
  }
  return next(it.ptr());
}

}  // namespace

py::object Delivery::await_resume() const {
  if (promise->inbound_error) std::rethrow_exception(std::exchange(promise->inbound_error, nullptr));
  py::object value = std::move(promise->inbound);
  return value ? value : py::object(py::none());
}

Delivery await_python(PromiseCore& promise, py::object awaitable) {
  promise.awaiting = await_iterator(awaitable);
  return Delivery{&promise};
}

Delivery Task::promise_type::await_transform(Task&& task) {
  return await_python(*this, make_coroutine(std::move(task), "task", "task"));
}

Delivery AsyncGen::promise_type::await_transform(Task&& task) {
  return await_python(*this, make_coroutine(std::move(task), "task", "task"));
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

Frame::Outcome Frame::advance(py::object send, py::object exc) {
  if (running_) raise(PyExc_ValueError, "coroutine already executing");
  running_ = true;
  struct Clear {
    bool& flag;
    ~Clear() { flag = false; }
  } clear{running_};
  started_ = true;
  PromiseCore& p = *promise_;

  if (p.awaiting) {
    // Still inside an awaited Python iterator: forward to it, as `await` does.
    py::object it = p.awaiting;
    PyObject* out = nullptr;
    if (exc) {
      py::object thrower = py::getattr(it, "throw", py::none());
      if (thrower.is_none()) {
        p.awaiting = py::object();
        p.inbound_error = capture_object(exc);
        return resume_loop();
      }
      out = PyObject_CallOneArg(thrower.ptr(), exc.ptr());
    } else if (send.is_none()) {
      out = iter_next(it);
    } else {
      out = PyObject_CallMethod(it.ptr(), "send", "O", send.ptr());
    }
    if (out) return {Kind::ToLoop, py::reinterpret_steal<py::object>(out), nullptr};
    p.awaiting = py::object();
    py::object value;
    if (take_stop_value(value))
      p.inbound = std::move(value);
    else
      p.inbound_error = std::make_exception_ptr(py::error_already_set());
  } else if (exc) {
    p.inbound_error = capture_object(exc);
  } else {
    p.inbound = std::move(send);
  }
  return resume_loop();
}

Frame::Outcome Frame::resume_loop() {
  PromiseCore& p = *promise_;
  for (;;) {
    p.has_yield = false;
    handle_.resume();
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
    PyObject* out = iter_next(p.awaiting);
    if (out) return {Kind::ToLoop, py::reinterpret_steal<py::object>(out), nullptr};
    p.awaiting = py::object();
    py::object value;
    if (take_stop_value(value))
      p.inbound = std::move(value);
    else
      p.inbound_error = std::make_exception_ptr(py::error_already_set());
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
  Frame frame;
  std::string name, qualname;
  bool finished = false;

  FrameOwner(Frame f, std::string n, std::string q) : frame(std::move(f)), name(std::move(n)), qualname(std::move(q)) {}

  void done() {
    finished = true;
    frame.reset();
  }
};

// throw() and close() of coroutine and generator objects, which follow one
// rule set; Derived::finish turns an outcome into the Python result.
template <class Derived>
struct Driven : FrameOwner {
  using FrameOwner::FrameOwner;

  void first_send(py::handle value) const {
    if (!frame.started() && !value.is_none())
      raise(PyExc_TypeError, std::string("can't send non-None value to a just-started ") + Derived::kKind);
  }
  py::object throw_(py::object type, py::object value, py::object tb) {
    py::object exc = exception_with_traceback(type, value, tb);
    if (finished || !frame.started()) {  // nothing runs: the error comes straight back
      done();
      raise_object(exc);
    }
    return static_cast<Derived*>(this)->finish(frame.advance(py::none(), exc));
  }
  void close() {
    if (finished || !frame.started()) {
      done();
      return;
    }
    Frame::Outcome o = frame.advance(py::none(), generator_exit());
    done();
    if (o.kind == Derived::kSuspended) raise(PyExc_RuntimeError, std::string(Derived::kKind) + " ignored GeneratorExit");
    if (o.kind == Frame::Kind::Raise && !matches(o.error, PyExc_GeneratorExit) &&
        !matches(o.error, PyExc_StopIteration))
      std::rethrow_exception(o.error);
  }
};

struct Coroutine : Driven<Coroutine> {
  static constexpr const char* kKind = "coroutine";
  static constexpr Frame::Kind kSuspended = Frame::Kind::ToLoop;
  using Driven::Driven;

  py::object finish(Frame::Outcome o) {
    switch (o.kind) {
      case Frame::Kind::ToLoop:
        return o.value;
      case Frame::Kind::Return:
        done();
        raise_stop_iteration(o.value);
      case Frame::Kind::Raise:
        done();
        if (matches(o.error, PyExc_StopIteration)) raise(PyExc_RuntimeError, "coroutine raised StopIteration");
        std::rethrow_exception(o.error);
      case Frame::Kind::Item:
        break;
    }
    done();
    raise(PyExc_RuntimeError, "coroutine body used co_yield");
  }
  py::object send(py::object value) {
    if (finished) raise(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
    first_send(value);
    return finish(frame.advance(std::move(value), py::object()));
  }
};

struct AsyncGenerator : FrameOwner {
  using FrameOwner::FrameOwner;
  bool busy = false;  // an asend/athrow awaitable is in flight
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

  py::object finish(Frame::Outcome o) {
    if (o.kind == Frame::Kind::ToLoop) return o.value;
    state = State::Closed;
    gen->busy = false;
    switch (o.kind) {
      case Frame::Kind::Item:
        if (mode == Mode::Close) raise(PyExc_RuntimeError, "async generator ignored GeneratorExit");
        raise_stop_iteration(o.value);
      case Frame::Kind::Return:
        gen->done();
        if (mode == Mode::Close) raise_stop_iteration(py::none());
        raise(PyExc_StopAsyncIteration, "");
      default:
        break;
    }
    gen->done();
    if (mode == Mode::Close &&
        (matches(o.error, PyExc_GeneratorExit) || matches(o.error, PyExc_StopAsyncIteration)))
      raise_stop_iteration(py::none());
    if (matches(o.error, PyExc_StopAsyncIteration))
      raise(PyExc_RuntimeError, "async generator raised StopAsyncIteration");
    if (matches(o.error, PyExc_StopIteration)) raise(PyExc_RuntimeError, "async generator raised StopIteration");
    std::rethrow_exception(o.error);
  }

  py::object first_step() {
    if (gen->busy) raise(PyExc_RuntimeError, "anext(): asynchronous generator is already running");
    bool unstarted = !gen->frame.started();
    if (gen->finished || (unstarted && mode != Mode::Send)) {
      bool was_finished = gen->finished;
      state = State::Closed;
      gen->done();
      if (mode == Mode::Close) raise_stop_iteration(py::none());
      // Throwing into a generator that never ran ends it with that error.
      if (mode == Mode::Throw && !was_finished) raise_object(payload);
      raise(PyExc_StopAsyncIteration, "");
    }
    if (unstarted && !payload.is_none())
      raise(PyExc_TypeError, "can't send non-None value to a just-started async generator");
    gen->busy = true;
    state = State::Iter;
    if (mode == Mode::Send) return finish(gen->frame.advance(payload, py::object()));
    return finish(gen->frame.advance(py::none(), payload));
  }

  py::object send(py::object value) {
    if (state == State::Closed) raise(PyExc_RuntimeError, "cannot reuse already awaited __anext__()/asend()");
    if (state == State::Init) return first_step();
    return finish(gen->frame.advance(std::move(value), py::object()));
  }
  py::object throw_(py::object type, py::object value, py::object tb) {
    if (state == State::Closed) raise(PyExc_RuntimeError, "cannot reuse already awaited __anext__()/asend()");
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
};

py::object make_step(py::object self, AsyncGenStep::Mode mode, py::object payload) {
  auto& gen = self.cast<AsyncGenerator&>();
  return py::cast(AsyncGenStep{self, &gen, mode, std::move(payload)});
}

struct Generator : Driven<Generator> {
  static constexpr const char* kKind = "generator";
  static constexpr Frame::Kind kSuspended = Frame::Kind::Item;
  using Driven::Driven;

  py::object finish(Frame::Outcome o) {
    if (o.kind == Frame::Kind::Item) return o.value;
    done();
    if (o.kind == Frame::Kind::Raise) {
      if (matches(o.error, PyExc_StopIteration)) raise(PyExc_RuntimeError, "generator raised StopIteration");
      std::rethrow_exception(o.error);
    }
    if (o.kind == Frame::Kind::Return) raise_stop_iteration(py::none());
    raise(PyExc_RuntimeError, "generator body used co_await");
  }
  py::object send(py::object value) {
    if (finished) throw py::stop_iteration();
    first_send(value);
    return finish(frame.advance(std::move(value), py::object()));
  }
};

}  // namespace

py::object make_coroutine(Task&& task, const std::string& name, const std::string& qualname) {
  return py::cast(Coroutine(std::move(task).release(), name, qualname));
}

py::object make_async_generator(AsyncGen&& gen, const std::string& name, const std::string& qualname) {
  return py::cast(AsyncGenerator(std::move(gen).release(), name, qualname));
}

py::object make_generator(Gen&& gen, const std::string& name, const std::string& qualname) {
  return py::cast(Generator(std::move(gen).release(), name, qualname));
}

void register_coroutine_types(py::module_& m) {
  auto none = py::none();
  py::class_<Coroutine>(m, "_coroutine", py::module_local())
      .def("send", &Coroutine::send)
      .def("throw", &Coroutine::throw_, py::arg("typ"), py::arg("val") = none, py::arg("tb") = none)
      .def("close", &Coroutine::close)
      .def("__await__", [](py::object self) { return self; })
      .def("__iter__", [](py::object self) { return self; })
      .def("__next__", [](Coroutine& c) { return c.send(py::none()); })
      .def_property_readonly("cr_running", [](Coroutine& c) { return c.frame.running(); })
      .def("__repr__", [](Coroutine& c) { return "<coroutine object " + c.qualname + ">"; });

  py::class_<AsyncGenStep>(m, "_async_generator_step", py::module_local())
      .def("send", &AsyncGenStep::send)
      .def("throw", &AsyncGenStep::throw_, py::arg("typ"), py::arg("val") = none, py::arg("tb") = none)
      .def("close", &AsyncGenStep::close)
      .def("__await__", [](py::object self) { return self; })
      .def("__iter__", [](py::object self) { return self; })
      .def("__next__", [](AsyncGenStep& s) { return s.send(py::none()); });

  py::class_<AsyncGenerator>(m, "_async_generator", py::module_local())
      .def("__aiter__", [](py::object self) { return self; })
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
      .def("__repr__", [](AsyncGenerator& g) { return "<async_generator object " + g.qualname + ">"; });

  py::class_<Generator>(m, "_generator", py::module_local())
      .def("send", &Generator::send)
      .def("throw", &Generator::throw_, py::arg("typ"), py::arg("val") = none, py::arg("tb") = none)
      .def("close", &Generator::close)
      .def("__iter__", [](py::object self) { return self; })
      .def("__next__", [](Generator& g) { return g.send(py::none()); })
      .def_property_readonly("gi_running", [](Generator& g) { return g.frame.running(); })
      .def("__repr__", [](Generator& g) { return "<generator object " + g.qualname + ">"; });
}

}  // namespace corvane
