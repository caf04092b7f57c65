#include "common/secrets.h"

#include <algorithm>
#include <cctype>
#include <unordered_set>

#include "common/text.h"

namespace corvane {

namespace {

// Setting names that hold a credential: "openai_api_key", "default_token",
// "password", "client_secret", ... Plural "tokens" is left out on purpose:
// "max_tokens" is a number that error texts quote, not a secret. This rule
// reads a settings object's attribute names, by suffix; the masking of peer
// texts (redaction.cc) reads the last word of a "name=value" shape instead,
// since a text's words are not a settings object's names.
bool credential_setting(std::string name) {
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  for (std::string_view word : {"key", "keys", "token", "password", "passwords", "passwd", "secret", "secrets"})
    if (name.size() >= word.size() && name.compare(name.size() - word.size(), word.size(), word) == 0) return true;
  return false;
}

// Whether `type` or a class it inherits from defines `name`: the class
// dicts along its MRO, read without running any code (no metaclass hook).
bool defines(PyTypeObject* type, PyObject* name) {
  PyObject* mro = type->tp_mro;
  if (!mro) return false;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
    PyObject* dict = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i))->tp_dict;
    if (!dict) continue;
    if (PyDict_GetItemWithError(dict, name)) return true;
    if (PyErr_Occurred()) throw py::error_already_set();
  }
  return false;
}

// The object's own attribute dict, or a null object when it has none.
py::object own_attributes(PyObject* o) {
  PyObject* dict = PyObject_GenericGetDict(o, nullptr);
  if (dict) return py::reinterpret_steal<py::object>(dict);
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
  PyErr_Clear();
  return py::object();
}

struct Pending {
  py::object value;
  bool credential;  // held under a credential's name
};

}  // namespace

void collect_credentials(py::handle root, std::vector<std::string>& out) {
  py::str secret_getter("get_secret_value");
  std::vector<Pending> pending{{py::reinterpret_borrow<py::object>(root), false}};
  // Containers already walked; `held` keeps them alive, so an id stays theirs.
  std::unordered_set<PyObject*> seen;
  std::vector<py::object> held;
  while (!pending.empty()) {
    Pending item = std::move(pending.back());
    pending.pop_back();
    PyObject* o = item.value.ptr();
    if (o == Py_None || PyBool_Check(o)) continue;
    if (PyUnicode_Check(o)) {
      std::string text = utf8(o);
      for (std::string& secret : userinfo_secrets(text)) out.push_back(std::move(secret));
      if (item.credential && !text.empty()) out.push_back(std::move(text));
      continue;
    }
    if (PyLong_Check(o) || PyFloat_Check(o)) {
      // A client that refuses a key of the wrong type quotes it whole.
      if (item.credential) out.push_back(text_of(o));
      continue;
    }
    if (!seen.insert(o).second) continue;
    held.push_back(item.value);
    if (PyDict_Check(o)) {
      PyObject *key, *value;
      Py_ssize_t pos = 0;
      while (PyDict_Next(o, &pos, &key, &value)) {
        bool credential = item.credential || (PyUnicode_Check(key) && credential_setting(utf8(key)));
        pending.push_back({py::reinterpret_borrow<py::object>(value), credential});
      }
    } else if (PyList_Check(o) || PyTuple_Check(o)) {
      for (py::handle inner : item.value)
        pending.push_back({py::reinterpret_borrow<py::object>(inner), item.credential});
    } else if (PyModule_Check(o) || PyType_Check(o) || PyCallable_Check(o)) {
      // Modules, classes and functions hold code, not settings: walking them
      // would walk the whole interpreter.
    } else if (defines(Py_TYPE(o), secret_getter.ptr())) {
      pending.push_back({item.value.attr(secret_getter)(), true});
    } else if (py::object attributes = own_attributes(o)) {
      // The object's own attributes, read without running its code.
      pending.push_back({std::move(attributes), item.credential});
    }
  }
}

namespace {

// An attribute of a peer, or a null object when it is missing, None or
// cannot be read (a property that fails): gathering goes on without it.
py::object readable_attribute(py::handle peer, const char* name) {
  PyObject* value = PyObject_GetAttrString(peer.ptr(), name);
  if (!value) {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
    PyErr_Clear();
    return py::object();
  }
  py::object out = py::reinterpret_steal<py::object>(value);
  return out.is_none() ? py::object() : out;
}

void collect_client_credentials(py::handle client, std::vector<std::string>& out) {
  if (py::object key = readable_attribute(client, "api_key")) {
    py::dict held;
    held["api_key"] = key;  // read as a setting under a credential's name
    collect_credentials(held, out);
  }
  collect_credentials(client, out);
}

}  // namespace

void collect_peer_credentials(py::handle peer, std::vector<std::string>& out) {
  if (!peer || peer.is_none()) return;
  collect_client_credentials(peer, out);
  for (const char* part : {"client", "async_client", "embeddings", "embedding_function"})
    if (py::object inner = readable_attribute(peer, part)) collect_client_credentials(inner, out);
}

namespace {

// How far past the cut of a line that shows a value's start the value is
// read and masked (beyond the longest held value).
constexpr size_t kPrefixMargin = 4096;

// Runs `work` on bytes the interpreter holds (an immutable text or bytes
// object that `text.owner` keeps alive) with the GIL released when the text
// is large enough for that to matter: a reply of many megabytes is scanned
// while other threads run.

template <class Work>
std::string off_the_gil(const Utf8View& text, Work&& work) {
  constexpr size_t kLarge = 1 << 16;
  if (text.bytes.size() < kLarge) return work();
  py::gil_scoped_release unlocked;
  return work();
}

}  // namespace

py::str masked_line(std::string_view prefix, py::handle value, const std::vector<std::string>& credentials,
                    size_t limit) {
  Utf8View text = utf8_view(value);
  return to_str(off_the_gil(text, [&] { return redacted_line(prefix, text.bytes, credentials, limit); }));
}

py::str masked_prefix(py::handle value, const std::vector<std::string>& credentials, size_t n) {
  // Only the value's start is written, and masked a margin past the cut, so
  // that a credential straddling the cut (a held value, an address's
  // user-info, a quoted setting) is masked as in the whole text.
  size_t margin = kPrefixMargin;
  for (const std::string& held : credentials) margin = std::max(margin, kPrefixMargin + code_points(held));
  std::string start = text_start(value, n + margin);
  return to_str(redacted_prefix(start, credentials, n));
}

py::object masked_value(py::handle value, const std::vector<std::string>& credentials) {
  Utf8View text = utf8_view(value);
  std::string shown = off_the_gil(text, [&] { return redacted(text.bytes, credentials); });
  if (shown == text.bytes) return py::reinterpret_borrow<py::object>(value);
  return to_str(shown);
}

}  // namespace corvane
