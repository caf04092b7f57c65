// The interpreter's slots on the coroutine layer's bound classes: garbage
// collection (pybind11 classes take part in it only through slots set by
// hand), the finaliser that closes an abandoned object, and the send and
// next slots that every step of a coroutine or a stream goes through.
#include <type_traits>

#include "common/coro_objects.h"

namespace corvane::coro_detail {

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

PyObject* self_slot(PyObject* self) { return Py_NewRef(self); }

// The types above are the only ones these slots serve.
template Coroutine* held<Coroutine>(PyObject*);
template AsyncGenerator* held<AsyncGenerator>(PyObject*);
template Generator* held<Generator>(PyObject*);
template py::custom_type_setup collectable<Coroutine>();
template py::custom_type_setup collectable<AsyncGenerator>();
template py::custom_type_setup collectable<Generator>();
template void fast_steps<Coroutine>(py::handle);
template void add_names<Coroutine>(py::handle);
template void add_names<AsyncGenerator>(py::handle);
template void add_names<Generator>(py::handle);
template PySendResult send_slot<AsyncGenStep>(PyObject*, PyObject*, PyObject**);
template PyObject* next_slot<AsyncGenStep>(PyObject*);

}  // namespace corvane::coro_detail
