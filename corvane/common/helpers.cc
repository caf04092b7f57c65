/*
 * Wraps interpreter calls so that a failure reported through a null or negative result leaves as a
 * C++ exception carrying the pending Python error. Calls that return a new reference go through
 * one ownership helper, while exact-dict lookups return borrowed references and take their own
 * reference instead. The lookup functions build on one another: a C string key becomes a Python
 * string first, and a plain dict skips the method call that other mappings get. The checked
 * conversions at the end turn Python numbers into C++ ones.
 */
#include "common/helpers.h"

#include <cmath>
#include <string>

#include "common/errors.h"

namespace corvane {

namespace {
// Takes over a new reference, so the result must be one the caller owns; a borrowed one would be
// released once too often. Null must come with a Python error already set.
py::object steal(PyObject* result) {
  if (!result) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(result);
}
}  // namespace

py::object get(py::handle mapping, py::handle key) { return get_or(mapping, key, Py_None); }

py::object get(py::handle mapping, const char* key) { return get_or(mapping, key, Py_None); }

py::object get_or(py::handle mapping, py::handle key, py::handle fallback) {
  // The check is exact because a dict subclass may override `get`, which a direct read would
  // bypass.
  if (PyDict_CheckExact(mapping.ptr())) {
    PyObject* found = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
    if (found) return py::reinterpret_borrow<py::object>(found);
    // Null alone means absent; with an error set, the key's hashing or comparison failed, for
    // example on an unhashable key.
    if (PyErr_Occurred()) throw py::error_already_set();
    return py::reinterpret_borrow<py::object>(fallback);
  }
  return steal(PyObject_CallMethod(mapping.ptr(), "get", "OO", key.ptr(), fallback.ptr()));
}

py::object get_or(py::handle mapping, const char* key, py::handle fallback) {
  return get_or(mapping, py::str(key), fallback);
}

py::object find_attr(py::handle object, py::handle name) {
  PyObject* value = PyObject_GetAttr(object.ptr(), name.ptr());
  if (value) return steal(value);
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
  // The error must be cleared before returning normally, or a later PyErr_Occurred check would
  // take it for its own.
  PyErr_Clear();
  return py::object();
}

py::object instance_dict(py::handle object) {
  PyObject* dict = PyObject_GenericGetDict(object.ptr(), nullptr);
  if (dict) return steal(dict);
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
  PyErr_Clear();
  return py::object();
}

py::object find(py::handle mapping, py::handle key) {
  if (PyDict_CheckExact(mapping.ptr())) {
    PyObject* found = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
    if (!found && PyErr_Occurred()) throw py::error_already_set();
    // Borrowing a null pointer gives a null object, which is the answer for an absent key.
    return py::reinterpret_borrow<py::object>(found);
  }
  // A fresh marker no mapping can hold; only mappings other than plain dicts
  // pay for it.
  py::object absent = steal(PyObject_CallNoArgs(reinterpret_cast<PyObject*>(&PyBaseObject_Type)));
  py::object value = get_or(mapping, key, absent);
  if (value.is(absent)) return py::object();
  return value;
}

bool contains(py::handle container, py::handle key) {
  int r = PySequence_Contains(container.ptr(), key.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

bool contains(py::handle container, const char* key) { return contains(container, py::str(key)); }

void set_item(py::handle container, py::handle key, py::handle value) {
  if (PyObject_SetItem(container.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

py::object assign_key(py::handle passthrough, py::handle key, py::handle value) {
  py::dict entries;
  set_item(entries, key, value);
  return call(passthrough.attr("assign"), py::tuple(), entries);
}

py::object with_types(py::handle runnable, py::handle input_type, py::handle output_type) {
  return runnable.attr("with_types")(py::arg("input_type") = input_type, py::arg("output_type") = output_type);
}

void keep_or(py::handle mapping, py::handle key, py::handle fallback) {
  py::object own = get(mapping, key);
  // A present but falsy value is replaced too: 0 with fallback 5 becomes 5, whereas
  // keep_present_or leaves the 0, and even a None, in place.
  set_item(mapping, key, truthy(own) ? own : py::reinterpret_borrow<py::object>(fallback));
}

void keep_present_or(py::handle mapping, py::handle key, py::handle fallback) {
  py::object own = find(mapping, key);
  set_item(mapping, key, own ? own : py::reinterpret_borrow<py::object>(fallback));
}

py::object pop(py::handle mapping, py::handle key) {
  return steal(PyObject_CallMethod(mapping.ptr(), "pop", "O", key.ptr()));
}

bool equal(py::handle a, py::handle b) {
  // Identity counts as equality here without calling `__eq__`, so a NaN object equals itself.
  int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

bool is_text(py::handle value, const char* text) {
  if (!PyUnicode_Check(value.ptr())) return false;
  int r = PyUnicode_CompareWithASCIIString(value.ptr(), text);
  // The comparison's -1 also means "sorts before", so only the error indicator can tell a failure.
  if (PyErr_Occurred()) throw py::error_already_set();
  return r == 0;
}

py::object add(py::handle a, py::handle b) { return steal(PyNumber_Add(a.ptr(), b.ptr())); }

py::object call(py::handle callee, py::handle args, py::handle kwargs) {
  return steal(PyObject_Call(callee.ptr(), args.ptr(), kwargs ? kwargs.ptr() : nullptr));
}

py::object vectorcall(py::handle callee, std::initializer_list<PyObject*> args) {
  return steal(PyObject_Vectorcall(callee.ptr(), args.begin(), args.size(), nullptr));
}

py::object as_int(py::handle value) { return steal(PyNumber_Long(value.ptr())); }

long long int_argument(py::handle value, const char* name, long long low, long long high) {
  py::object index = steal(PyNumber_Index(value.ptr()));
  int overflow = 0;
  long long n = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
  // -1 is also a valid value, and the one returned on overflow, where no error is set. The
  // overflow flag therefore has to be tested along with n: for 2**70 with bounds 0 to 10, n is -1
  // and overflow is 1, which must report too large, not too small.
  if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
  // No text form of the value: a huge integer's would cost more than the call.
  if (overflow > 0 || (!overflow && n > high))
    raise(PyExc_OverflowError, std::string(name) + " is too large: at most " + std::to_string(high));
  if (overflow < 0 || n < low)
    raise(PyExc_OverflowError, std::string(name) + " is too small: at least " + std::to_string(low));
  return n;
}

py::object configurable_setting(py::handle config, py::handle configurable_key, py::handle key) {
  return get(get_or(config, configurable_key, py::dict()), key);
}

std::optional<double> positive_seconds(py::handle value) {
  // bool is a subclass of int, so True would pass the integer check without the separate
  // exclusion.
  if (!(PyLong_Check(value.ptr()) || PyFloat_Check(value.ptr())) || PyBool_Check(value.ptr())) return std::nullopt;
  double seconds = PyFloat_AsDouble(value.ptr());
  if (seconds == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (!(std::isfinite(seconds) && seconds > 0)) return std::nullopt;
  return seconds;
}

}  // namespace corvane
