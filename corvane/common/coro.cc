// Coroutine frames and the await protocol: how a C++ coroutine body awaits
// a Python awaitable, yields, and is advanced step by step. The Python
// objects that drive a frame are in coro_objects.cc.
#include "common/coro.h"

#include "common/coro_objects.h"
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
  return coro_detail::fetch_stop_value(result) == 0 ? PYGEN_RETURN : PYGEN_ERROR;
}

}  // namespace

namespace coro_detail {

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

}  // namespace coro_detail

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

}  // namespace corvane
