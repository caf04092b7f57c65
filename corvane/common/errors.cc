/*
 * Moves exceptions between the interpreter and C++ by way of the interpreter's error indicator. An
 * exception object is first set as the current error, and py::error_already_set then takes it from
 * there and clears the indicator. Most of the raising helpers build an instance and end in
 * raise_object(); raise() sets its bounded text directly. matches() works the other way and looks
 * inside a captured error.
 */
#include "common/errors.h"

#include "common/redaction.h"
#include "common/text.h"

namespace corvane {

namespace {
// Put `exc` back as the interpreter's current error without chaining it to
// whatever exception happens to be handled by the calling frame.
void restore(py::handle exc) {
  PyObject* tb = PyException_GetTraceback(exc.ptr());  // new reference or NULL
  // PyErr_Restore takes over all three references, so the borrowed type and exception need new
  // ones. Passing the traceback keeps the frames already recorded on the exception.
  PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr()))), Py_NewRef(exc.ptr()), tb);
}
}  // namespace

void raise_object(py::handle exc) {
  restore(exc);
  throw py::error_already_set();
}

std::exception_ptr capture_object(py::handle exc) {
  restore(exc);
  return std::make_exception_ptr(py::error_already_set());
}

void raise(PyObject* type, std::string_view message) {
  PyErr_SetObject(type, bounded_text(message_str(message), kLogLineLimit, false).ptr());
  throw py::error_already_set();
}

void raise_key_error(py::handle key) {
  // The instance is made here because PyErr_SetObject would spread a tuple key over several
  // arguments: (1, 2) must give KeyError((1, 2)), not KeyError(1, 2).
  PyObject* exc = PyObject_CallOneArg(PyExc_KeyError, key.ptr());
  if (!exc) throw py::error_already_set();
  raise_object(py::reinterpret_steal<py::object>(exc));
}

void raise_bare(py::handle cls) { raise_object(py::reinterpret_borrow<py::object>(cls)()); }

void raise_with(py::handle cls, py::handle message) {
  py::object shown = PyUnicode_Check(message.ptr()) ? bounded_text(message, kLogLineLimit, false)
                                                    : py::reinterpret_borrow<py::object>(message);
  raise_object(py::reinterpret_borrow<py::object>(cls)(shown));
}

bool matches(const std::exception_ptr& error, PyObject* type) {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (py::error_already_set& e) {
    return e.matches(type);
  } catch (...) {
    return false;
  }
}

void raise_stop_iteration(py::handle value) {
  py::object exc = py::reinterpret_steal<py::object>(PyObject_CallOneArg(PyExc_StopIteration, value.ptr()));
  if (!exc) throw py::error_already_set();
  raise_object(exc);
}

py::object make_exception(py::handle type, py::handle value) {
  if (PyExceptionInstance_Check(type.ptr())) {
    if (!value.is_none()) raise(PyExc_TypeError, "instance exception may not have a separate value");
    return py::reinterpret_borrow<py::object>(type);
  }
  if (!PyExceptionClass_Check(type.ptr())) {
    raise(PyExc_TypeError, "exceptions must be classes or instances deriving from BaseException, not " +
                               std::string(Py_TYPE(type.ptr())->tp_name));
  }
  // The order follows throw(type, value): a value that is already an instance is used as it is,
  // None means no arguments, and a tuple is spread, so (1, 2) calls type(1, 2).
  int is_instance = PyObject_IsInstance(value.ptr(), type.ptr());
  if (is_instance < 0) throw py::error_already_set();  // a raising __instancecheck__
  if (is_instance) return py::reinterpret_borrow<py::object>(value);
  if (value.is_none()) return type();
  if (PyTuple_Check(value.ptr())) return type(*py::reinterpret_borrow<py::tuple>(value));
  return type(value);
}

void raise_no_attribute(py::handle value, const char* attr) {
  raise(PyExc_AttributeError,
        std::string("'") + Py_TYPE(value.ptr())->tp_name + "' object has no attribute '" + attr + "'");
}

}  // namespace corvane
