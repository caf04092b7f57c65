// The helper vocabulary of every module: the interpreter operations that
// module code needs, each spelled once, each raising the interpreter's own
// error as py::error_already_set. Module code uses these and never writes its
// own copy.
//
// Keys may be given as a Key made once (a module State member) or as a
// C string for rare paths; a plain dict is read directly, any other mapping
// through its own methods, as Python code would.
#pragma once

#include <climits>
#include <initializer_list>
#include <optional>
#include <utility>

#include "common/py.h"

namespace corvane {

// mapping.get(key): the value, or None when the key is absent.
py::object get(py::handle mapping, py::handle key);
py::object get(py::handle mapping, const char* key);

// mapping.get(key, fallback).
py::object get_or(py::handle mapping, py::handle key, py::handle fallback);
py::object get_or(py::handle mapping, const char* key, py::handle fallback);

// The value under `key`, or a null object when the key is absent (tells an
// absent key from one holding None).
py::object find(py::handle mapping, py::handle key);

// getattr(object, name), or a null object when the object has no such
// attribute (only an AttributeError counts as absent, as for hasattr).
py::object find_attr(py::handle object, py::handle name);

// The object's instance dict, the one its class's `__dict__` attribute
// gives (through the interpreter's generic instance-dict access, which makes
// an empty one when none exists yet), or a null object when it has none.
py::object instance_dict(py::handle object);

// key in container
bool contains(py::handle container, py::handle key);
bool contains(py::handle container, const char* key);

// container[key] = value
void set_item(py::handle container, py::handle key, py::handle value);

// Runnable building: passthrough.assign(**{key: value}) (passthrough being
// RunnablePassthrough), and runnable.with_types(input_type=...,
// output_type=...).
py::object assign_key(py::handle passthrough, py::handle key, py::handle value);
py::object with_types(py::handle runnable, py::handle input_type, py::handle output_type);

// Metadata defaults, written in place (a key already there keeps its place):
// mapping[key] = mapping.get(key) or fallback, and
// mapping[key] = mapping[key] if key in mapping else fallback.
void keep_or(py::handle mapping, py::handle key, py::handle fallback);
void keep_present_or(py::handle mapping, py::handle key, py::handle fallback);

// mapping.pop(key): the value, removed; KeyError naming the key when absent.
py::object pop(py::handle mapping, py::handle key);

// a == b by the interpreter's rules (__eq__ may run Python code).
bool equal(py::handle a, py::handle b);
// Whether `value` is a str equal to the ASCII text `text`.
bool is_text(py::handle value, const char* text);

// a + b
py::object add(py::handle a, py::handle b);

// callee(*args, **kwargs) with a tuple and a dict built by the caller.
py::object call(py::handle callee, py::handle args, py::handle kwargs);

// callee(*args) through the interpreter's vector call, which builds no
// argument tuple: for calls made per chunk or per item.
py::object vectorcall(py::handle callee, std::initializer_list<PyObject*> args);

// int(value)
py::object as_int(py::handle value);

// An integer argument as a C++ integer, converted before the call does
// anything with it: a value that is not an integer (a text, a float) raises
// the interpreter's TypeError, as operator.index does; one outside [low,
// high] raises OverflowError naming the argument. Every integer argument a
// module converts to C++ goes through here.
long long int_argument(py::handle value, const char* name, long long low = LLONG_MIN, long long high = LLONG_MAX);

// type(value).__name__, for error texts.
inline const char* type_name(py::handle value) { return Py_TYPE(value.ptr())->tp_name; }

// Whether a captured Python error is an ordinary one (an Exception), which a
// step may log and go past; interruptions and exit requests never are.
inline bool ordinary(const py::error_already_set& e) { return e.matches(PyExc_Exception); }

// Runs `step`; an ordinary Python error is handed to `on_error` (which may
// log it) and the run goes on. Returns whether `step` completed. Anything
// else propagates.
template <class Step, class OnError>
bool go_on(Step&& step, OnError&& on_error) {
  try {
    std::forward<Step>(step)();
    return true;
  } catch (py::error_already_set& e) {
    if (!ordinary(e)) throw;
    std::forward<OnError>(on_error)(e);
  }
  return false;
}

// The run configuration's setting `key`: config.get(configurable_key, {})
// .get(key), None when absent. A configurable entry that is not a mapping
// (None included) raises as that expression would.
py::object configurable_setting(py::handle config, py::handle configurable_key, py::handle key);

// A setting in seconds, checked: the value of an int or float (a bool is
// not a number of seconds) that is finite and above 0, else nothing. An
// infinite or NaN bound would pass a comparison yet fail every request that
// uses it, so it is refused where it is read. An int too large for a float
// raises OverflowError, as float(value) does.
std::optional<double> positive_seconds(py::handle value);

}  // namespace corvane
