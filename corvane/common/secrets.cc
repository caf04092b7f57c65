#include "common/secrets.h"

#include <algorithm>
#include <cctype>
#include <unordered_set>

#include "common/text.h"

namespace corvane {

namespace {

// Setting names that hold a credential: "openai_api_key", "default_token",
// "password", "client_secret", ... Plural "tokens" is left out on purpose:
// "max_tokens" is a number that error texts quote, not a secret.
bool names_a_credential(std::string name) {
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  for (std::string_view word : {"key", "keys", "token", "password", "passwords", "passwd", "secret", "secrets"})
    if (name.size() >= word.size() && name.compare(name.size() - word.size(), word.size(), word) == 0) return true;
  return false;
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
        bool credential = item.credential || (PyUnicode_Check(key) && names_a_credential(utf8(key)));
        pending.push_back({py::reinterpret_borrow<py::object>(value), credential});
      }
    } else if (PyList_Check(o) || PyTuple_Check(o)) {
      for (py::handle inner : item.value) pending.push_back({py::reinterpret_borrow<py::object>(inner), item.credential});
    } else if (PyModule_Check(o) || PyType_Check(o) || PyCallable_Check(o)) {
      // Modules, classes and functions hold code, not settings: walking them
      // would walk the whole interpreter.
    } else if (_PyType_Lookup(Py_TYPE(o), secret_getter.ptr())) {
      pending.push_back({item.value.attr(secret_getter)(), true});
    } else if (PyObject** attributes = _PyObject_GetDictPtr(o); attributes && *attributes) {
      // The object's own attributes, read without running its code.
      pending.push_back({py::reinterpret_borrow<py::object>(*attributes), item.credential});
    }
  }
}

std::string for_log(std::string_view text, std::vector<std::string> credentials) {
  std::sort(credentials.begin(), credentials.end());
  credentials.erase(std::unique(credentials.begin(), credentials.end()), credentials.end());
  return redact(without_userinfo(text), std::move(credentials));
}

}  // namespace corvane
