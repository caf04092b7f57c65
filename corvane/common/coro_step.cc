// The awaitable of one async-generator step (__anext__, asend, athrow,
// aclose), a plain CPython type.
#include "common/coro_objects.h"

namespace corvane::coro_detail {

// The step objects are a plain CPython type: one is made for every item a
// stream gives, and a pybind11 instance would be entered into (and looked up
// in, and removed from) pybind11's own instance tables each time.
struct StepObject {
  PyObject_HEAD
  AsyncGenStep step;
};

namespace {

PyTypeObject step_type{};  // filled in by ready_step_type

}  // namespace

PyObject* step_type_object() { return reinterpret_cast<PyObject*>(&step_type); }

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

namespace {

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

}  // namespace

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

}  // namespace corvane::coro_detail
