#include "common/imports.h"

#include <cctype>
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

// Whether `error` is redis-py's ConnectionError (or one of its subclasses),
// known by name: the binding layer does not import the host's libraries.
bool redis_connection_error(py::handle error) {
  for (py::handle base : py::tuple(py::type::handle_of(error).attr("__mro__"))) {
    if (text_of(base.attr("__module__")) == "redis.exceptions" && text_of(base.attr("__name__")) == "ConnectionError")
      return true;
  }
  return false;
}

// What to do about `error`, or "" when its own text says enough.
std::string hint(py::handle error) {
  if (redis_connection_error(error))
    return "start Redis at that address, or point the host at one that runs "
           "(CORVANE_REDIS_URL for the stand-in host)";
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

// What to do about an error raised while reading a configuration section.
std::string configuration_hint(py::handle error) {
  std::string own = hint(error);
  if (!own.empty()) return own;
  if (PyErr_GivenExceptionMatches(error.ptr(), PyExc_KeyError))
    return "complete the host's configuration (e.g. CORVANE_HOST_CONFIG=host/example_config.json for the "
           "stand-in host)";
  return "mend the host's configuration (for the stand-in host, the file CORVANE_HOST_CONFIG names)";
}

// Whether `text` begins with a label of this layer ("corvane.x needs ...",
// "corvane.x failed to import: ..."): a sibling's failure, labelled there.
bool labelled(const std::string& text) {
  if (text.rfind("corvane.", 0) != 0) return false;
  auto space = text.find(' ');
  return space != std::string::npos &&
         (text.compare(space, 7, " needs ") == 0 || text.compare(space, 19, " failed to import: ") == 0);
}

// The text of `error` that a label goes before. A KeyError shows its key
// quoted (str() of a KeyError is its argument's repr); once labelled, its
// argument is the whole message, which goes on as it is, so a module that
// failed on a sibling's failure quotes the key once, not once per level.
std::string message_of(py::handle error) {
  if (PyErr_GivenExceptionMatches(error.ptr(), PyExc_KeyError)) {
    py::tuple args = error.attr("args");
    if (args.size() == 1 && PyUnicode_Check(args[0].ptr())) {
      std::string text = text_of(args[0]);
      if (labelled(text)) return text;
    }
  }
  return text_of(error);
}

// Puts `label` before the message of the exception object `error` (and
// `extra`, what to do, after it), keeping the object itself: its class, its
// other attributes and its traceback stay the ones raised.
void label_error(py::handle error, const std::string& label, std::string extra) {
  std::string original = message_of(error);
  if (!extra.empty() && original.find(extra) != std::string::npos) extra.clear();  // a sibling's, hinted
  // A message that ends a sentence gets the hint as one; any other, after a
  // semicolon.
  std::string suffix;
  if (!extra.empty() && !original.empty() && original.back() == '.')
    suffix = " " + std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(extra[0])))) +
             extra.substr(1) + ".";
  else if (!extra.empty())
    suffix = "; " + extra;
  // An OSError made from an error number shows `strerror`, not `args`.
  if (PyErr_GivenExceptionMatches(error.ptr(), PyExc_OSError)) {
    py::object strerror = error.attr("strerror");
    if (PyUnicode_Check(strerror.ptr())) {
      error.attr("strerror") = concat(concat(py::str(label), strerror), py::str(suffix));
      return;
    }
  }
  py::str text = concat(concat(py::str(label), to_str(original)), py::str(suffix));
  py::tuple args = error.attr("args");
  py::list new_args;
  new_args.append(text);
  for (size_t i = 1; i < args.size(); ++i) new_args.append(args[i]);
  error.attr("args") = py::tuple(new_args);
  if (PyErr_GivenExceptionMatches(error.ptr(), PyExc_ImportError))
    error.attr("msg") = text;  // ImportError shows `msg`, not `args`
}

// An error worth a label: KeyboardInterrupt and SystemExit pass as they are.
bool ordinary_error(py::handle error) { return error && PyErr_GivenExceptionMatches(error.ptr(), PyExc_Exception); }

// Labels the error of `e` "<module's name><label>", then what `what_to_do`
// says about it.
void relabel_as(const py::module_& m, const std::string& label, std::string (*what_to_do)(py::handle),
                py::error_already_set& e) {
  py::object error = e.value();
  if (!ordinary_error(error)) return;
  try {
    label_error(error, text_of(m.attr("__name__")) + label, what_to_do(error));
  } catch (py::error_already_set&) {
    // An error whose text cannot be read or set (a raising __str__) goes on
    // unlabelled: the error raised matters more than its label.
  }
}

}  // namespace

void relabel(const py::module_& m, const std::string& what, py::error_already_set& e) {
  relabel_as(m, " needs " + what + ": ", hint, e);
}

void relabel_configuration(const py::module_& m, const std::string& section, py::error_already_set& e) {
  relabel_as(m, " needs the configuration section " + section + ": ", configuration_hint, e);
}

void label_import_failure(const py::module_& m, py::error_already_set& e) {
  py::object error = e.value();
  if (!ordinary_error(error)) return;
  try {
    std::string name = text_of(m.attr("__name__"));
    if (text_of(error).find(name + " ") != std::string::npos) return;  // `needs` named it already
    label_error(error, name + " failed to import: ", hint(error));
  } catch (py::error_already_set&) {
    // As in relabel_as: the error goes on unlabelled.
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
