// Python errors carried through C++.
//
// A Python error travels through C++ as py::error_already_set, which owns the
// exception object; pybind11 restores it when the exception reaches the
// interpreter, so nothing is lost or replaced on the way. The helpers here
// cover the two directions that pybind11 leaves open: raising an exception
// object we hold, and turning such an object into a std::exception_ptr that
// can be thrown into a suspended C++ coroutine.
#pragma once

#include <exception>
#include <string_view>

#include "common/py.h"

namespace corvane {

// Throw `exc` (an exception instance) as a C++ exception carrying it unchanged.
[[noreturn]] void raise_object(py::handle exc);

// The same, captured for later std::rethrow_exception.
std::exception_ptr capture_object(py::handle exc);

// Raise a new exception of class `type` with one message text, UTF-8 as the
// text policy makes it (common/text.h). Every error text that C++ code builds
// goes through here: one naming an outside key or value may hold a lone
// surrogate, which is escaped (message_str) rather than losing the message.
// A message longer than kLogLineLimit characters (one quoting a peer's,
// user's or model's text) keeps its start and ends with the note for the
// rest, as a log line does.
[[noreturn]] void raise(PyObject* type, std::string_view message);

// Raise KeyError with the key object itself as its one argument, as a failed
// subscript does (a tuple key stays one argument, a text key is not escaped).
[[noreturn]] void raise_key_error(py::handle key);

// Raise an instance of the (host's) exception class `cls` made with no
// arguments, or with `message` as its one argument (a text message bounded
// as raise() bounds its own).
[[noreturn]] void raise_bare(py::handle cls);
[[noreturn]] void raise_with(py::handle cls, py::handle message);

// Whether a captured exception is a Python exception of class `type`.
bool matches(const std::exception_ptr& error, PyObject* type);

// Raise StopIteration carrying `value` (a tuple or exception stays one value).
[[noreturn]] void raise_stop_iteration(py::handle value);

// Turn the interpreter's own class, message and argument rules into an
// exception instance: throw(type), throw(type, value), throw(instance).
py::object make_exception(py::handle type, py::handle value);

// Runs `body` where the interpreter calls into C++ (a slot, a function's
// entry), which returns a new reference: a C++ exception becomes the Python
// error it carries, or pybind11's translation of it, and null is returned.
// Nothing may unwind into the interpreter.
template <class F>
PyObject* guarded(F&& body) {
  try {
    return body();
  } catch (py::error_already_set& e) {
    e.restore();
  } catch (...) {
    py::detail::try_translate_exceptions();
  }
  return nullptr;
}

// Raise the interpreter's AttributeError for `value` lacking `attr`, worded
// as the interpreter words it, for C++ code that stands in for an attribute
// lookup it does not make.
[[noreturn]] void raise_no_attribute(py::handle value, const char* attr);

}  // namespace corvane
