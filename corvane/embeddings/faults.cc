// Log lines for registrations that cannot be used: each names the Redis
// field, the model and the field at fault, and never carries a credential.
// Error texts of clients and services may quote their settings (a refused
// key, an address with a password), so every credential the module knows is
// masked before a line is written.
#include <algorithm>
#include <cctype>

#include "embeddings/embeddings.h"

namespace corvane::embeddings {

namespace {

bool names_a_credential(std::string name) {
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const char* part : {"key", "token", "password", "passwd", "secret"})
    if (name.find(part) != std::string::npos) return true;
  return false;
}

// The user-info part of an address ("user:pw" of "http://user:pw@host/").
std::string userinfo(const std::string& text) {
  std::string bare = without_userinfo(text);
  if (bare.size() == text.size()) return {};
  size_t start = text.find("://") + 3;
  return text.substr(start, text.size() - bare.size() - 1);
}

// Every configured credential is masked, however short: a garbled log line
// is better than a key shown in it.
void keep(std::string secret, std::vector<std::string>& out) {
  if (!secret.empty()) out.push_back(std::move(secret));
}

// Every text (and number) held in a credential setting, also inside lists
// and mappings: a client that refuses a setting of the wrong type quotes it
// whole. Walked with an explicit stack, since the setting comes from Redis
// and may be nested arbitrarily deep.
void credential_texts(py::handle value, std::vector<std::string>& out) {
  std::vector<py::object> pending{py::reinterpret_borrow<py::object>(value)};
  // A host's own mapping may hold a cycle; a credential is never that big.
  for (int budget = 10000; !pending.empty() && budget > 0; --budget) {
    py::object item = std::move(pending.back());
    pending.pop_back();
    if (PyBool_Check(item.ptr())) continue;
    if (PyUnicode_Check(item.ptr()) || PyLong_Check(item.ptr())) {
      keep(text_of(item), out);
    } else if (PyList_Check(item.ptr()) || PyTuple_Check(item.ptr())) {
      for (py::handle inner : item) pending.push_back(py::reinterpret_borrow<py::object>(inner));
    } else if (PyDict_Check(item.ptr())) {
      for (auto pair : py::reinterpret_borrow<py::dict>(item))
        pending.push_back(py::reinterpret_borrow<py::object>(pair.second));
    }
  }
}

}  // namespace

void collect_secrets(py::handle settings, std::vector<std::string>& out) {
  if (!PyDict_Check(settings.ptr())) return;
  PyObject *key, *value;
  Py_ssize_t pos = 0;
  while (PyDict_Next(settings.ptr(), &pos, &key, &value)) {
    if (!PyUnicode_Check(key)) continue;
    bool text = PyUnicode_Check(value);
    if (names_a_credential(utf8(key))) {
      credential_texts(value, out);
    } else if (text) {
      keep(userinfo(utf8(value)), out);
    }
  }
}

std::string describe(py::error_already_set& e) {
  std::string text = type_name(e.value());
  text.erase(0, text.rfind('.') + 1);  // the class's own name, without its module
  try {
    std::string message = text_of(e.value());
    // One log line per fault, also for errors that explain over several.
    std::replace(message.begin(), message.end(), '\n', ' ');
    text += ": " + message;
  } catch (py::error_already_set& inner) {
    if (!ordinary(inner)) throw;
    // An error whose text cannot be made is named by its class alone.
  }
  return text;
}

void log_fault(State& s, const std::string& field, py::handle model_id, const std::string& at, const std::string& why,
               const std::vector<std::string>& secrets) {
  std::string line = "embedding registration " + field;
  if (model_id && !model_id.is_none()) {
    try {
      line += " (model " + text_of(model_id) + ")";
    } catch (py::error_already_set& e) {
      if (!ordinary(e)) throw;
      // An id without a text form: the Redis field still names the record.
    }
  }
  line += " left out, " + at + ": " + why;
  std::vector<std::string> all = s.secrets;
  all.insert(all.end(), secrets.begin(), secrets.end());
  s.logger.attr("warning")(to_str(redact(std::move(line), std::move(all))));
}

}  // namespace corvane::embeddings
