#include "common/imports.h"

#include <string_view>

#include "common/text.h"

namespace corvane {

py::module_ import(const char* module) { return py::module_::import(module); }

py::module_ import(const py::module_& self, const char* from) {
  if (from[0] != '.') return import(from);
  std::string own = text_of(self.attr("__name__"));
  auto dot = own.rfind('.');
  std::string package = dot == std::string::npos ? own : own.substr(0, dot);
  return py::module_::import((package + from).c_str());
}

namespace {

// The host's top-level packages that modules import by name (see their
// import tables). When one of them is missing, the host is not on the path,
// and that is what the reader has to change.
constexpr std::string_view kHostPackages[] = {"configs", "utils", "community", "app", "chains", "holm_vik_client"};
// The modules of this package that the host supplies (corvane/__init__.py).
constexpr std::string_view kHostSupplied[] = {"corvane.protocol", "corvane.models", "corvane.utils"};

// What to do about `error`, or "" when its own text says enough.
std::string hint(py::handle error) {
  if (!PyErr_GivenExceptionMatches(error.ptr(), PyExc_ModuleNotFoundError)) return "";
  py::object name = error.attr("name");
  if (!PyUnicode_Check(name.ptr())) return "";
  std::string missing = utf8(name);
  for (std::string_view supplied : kHostSupplied) {
    if (missing == supplied)
      return "the host supplies it: put the directory that holds the host's corvane/ on the path, "
             "or name that corvane/ directory in CORVANE_HOST_DIR";
  }
  std::string_view root = std::string_view(missing).substr(0, missing.find('.'));
  for (std::string_view package : kHostPackages) {
    if (root == package) return "put the host's modules on the path (e.g. PYTHONPATH=host for the stand-in host)";
  }
  return "";
}

// Puts `label` before the message of the exception object `error` (and the
// hint after it), keeping the object itself: its class, its other
// attributes and its traceback stay the ones raised.
void label_error(py::handle error, const std::string& label) {
  std::string original = text_of(error);
  std::string extra = hint(error);
  if (!extra.empty() && original.find(extra) != std::string::npos) extra.clear();  // a sibling's, hinted
  std::string suffix = extra.empty() ? "" : "; " + extra;
  // An OSError made from an error number shows `strerror`, not `args`.
  if (PyErr_GivenExceptionMatches(error.ptr(), PyExc_OSError)) {
    py::object strerror = error.attr("strerror");
    if (PyUnicode_Check(strerror.ptr())) {
      error.attr("strerror") = concat(concat(py::str(label), strerror), py::str(suffix));
      return;
    }
  }
  py::str text = concat(concat(py::str(label), py::str(error)), py::str(suffix));
  py::tuple args = error.attr("args");
  py::list new_args;
  new_args.append(text);
  for (size_t i = 1; i < args.size(); ++i) new_args.append(args[i]);
  error.attr("args") = py::tuple(new_args);
  if (PyErr_GivenExceptionMatches(error.ptr(), PyExc_ImportError))
    error.attr("msg") = text;  // ImportError shows `msg`, not `args`
}

}  // namespace

void relabel(const py::module_& m, const std::string& what, py::error_already_set& e) {
  py::object error = e.value();
  if (!error) return;
  try {
    label_error(error, text_of(m.attr("__name__")) + " needs " + what + ": ");
  } catch (py::error_already_set&) {
    // An error whose text cannot be read or set (a raising __str__) goes on
    // unlabelled: the error raised matters more than its label.
  }
}

void label_import_failure(const py::module_& m, py::error_already_set& e) {
  py::object error = e.value();
  // KeyboardInterrupt and SystemExit pass as they are.
  if (!error || !PyErr_GivenExceptionMatches(error.ptr(), PyExc_Exception)) return;
  try {
    std::string name = text_of(m.attr("__name__"));
    if (text_of(error).find(name + " ") != std::string::npos) return;  // `needs` named it already
    label_error(error, name + " failed to import: ");
  } catch (py::error_already_set&) {
    // As in relabel: the error goes on unlabelled.
  }
}

void bind_imports(py::module_& m, const Import* table, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    const Import& entry = table[i];
    std::string what = entry.attr ? std::string(entry.from) + "." + entry.attr : std::string(entry.from);
    if (entry.from[0] == '.') what = "corvane" + what;
    py::object value = needs(m, what, [&]() -> py::object {
      py::module_ source = import(m, entry.from);
      return entry.attr ? py::object(source.attr(entry.attr)) : py::object(source);
    });
    m.attr(entry.name) = value;
  }
}

ModuleRef::ModuleRef(const py::module_& m) : name_(m.attr("__name__")) {
  PyObject* ref = PyWeakref_NewRef(m.ptr(), nullptr);
  if (!ref) throw py::error_already_set();
  ref_ = py::reinterpret_steal<py::object>(ref);
}

py::module_ ModuleRef::operator()() const {
  PyObject* m = PyWeakref_GetObject(ref_.ptr());
  if (!m) throw py::error_already_set();
  if (m == Py_None) {
    PyErr_SetObject(PyExc_ReferenceError, concat(name_, py::str(" was unloaded: its functions cannot run")).ptr());
    throw py::error_already_set();
  }
  return py::reinterpret_borrow<py::module_>(m);
}

py::object publish(py::module_& m, const char* name, py::object value) {
  m.attr(name) = value;
  return value;
}

}  // namespace corvane
