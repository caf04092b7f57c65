// Log lines for registrations that cannot be used: each names the Redis
// field, the model and the field at fault, and never carries a credential.
// Error texts of clients and services may quote their settings (a refused
// key, an address with a password), so every credential the module knows is
// masked in the error's part of a line; the names the line gives (Redis
// field, model id, field at fault) are the module's own and stay whole.
#include <algorithm>

#include "embeddings/embeddings.h"

namespace corvane::embeddings {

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
  std::vector<std::string> all = s.secrets;
  all.insert(all.end(), secrets.begin(), secrets.end());
  line += " left out, " + at + ": " + redacted(why, std::move(all));
  log_line(s.logger, "warning", line);
}

}  // namespace corvane::embeddings
