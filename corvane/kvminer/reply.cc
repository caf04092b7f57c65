// The model's reply: the JSON object inside it, and the result shaped for
// retrieval with each field's type.
#include <string>
#include <string_view>

#include "kvminer/kvminer.h"

namespace corvane::kvminer {

namespace {

constexpr std::string_view kJsonFence = "```json", kFence = "```";

// The part of the reply that should hold the JSON object: inside a json
// fence, else inside a plain fence, else the whole reply.
std::string_view fenced(std::string_view text) {
  size_t at = text.find(kJsonFence);
  if (at != std::string_view::npos) {
    std::string_view after = text.substr(at + kJsonFence.size());
    after = after.substr(0, after.find(kJsonFence));
    return after.substr(0, after.find(kFence));
  }
  at = text.find(kFence);
  if (at == std::string_view::npos) return text;
  std::string_view after = text.substr(at + kFence.size());
  return after.substr(0, after.find(kFence));
}

// The interpreter's Unicode white-space trim.
py::object trimmed(const State& s, py::handle text) { return text.attr(s.strip)(); }

// The text a field value stands for, or a null object for a value that
// cannot be a filter value (null, a list, an object).
py::object value_text(const State& s, py::handle value) {
  if (PyUnicode_Check(value.ptr())) return py::reinterpret_borrow<py::object>(value);
  if (PyBool_Check(value.ptr()) || PyLong_Check(value.ptr()) || PyFloat_Check(value.ptr()))
    // The value's JSON text: true, 3, 2.5. A number is written as decoded,
    // so an odd spelling comes back normalised (2.50 as 2.5, 1e3 as 1000.0).
    return s.json_dumps(value);
  return py::object();
}

}  // namespace

py::dict parse_reply(const State& s, py::handle reply) {
  std::string whole = utf8(reply);
  py::object text = trimmed(s, to_str(fenced(whole)));
  // A template that escapes its braces can make the model copy them doubled.
  if (PyUnicode_GET_LENGTH(text.ptr()) >= 2 && utf8(text).rfind("{{", 0) == 0)
    text = text[py::slice(py::int_(1), py::int_(-1), py::none())];
  py::object decoded = s.json_loads(trimmed(s, text));
  py::dict out;
  if (!truthy(decoded)) return out;
  if (!PyDict_Check(decoded.ptr()))
    raise(PyExc_TypeError, std::string("the model's reply is not a JSON object but ") + type_name(decoded));
  for (auto [key, value] : py::reinterpret_borrow<py::dict>(decoded)) {
    py::object as_text = value_text(s, value);
    if (!as_text) {
      log_line(s.logger, "warning", "kvminer skipped field " + text_of(key) + ": its value is " + type_name(value));
      continue;
    }
    if (truthy(trimmed(s, as_text))) set_item(out, key, as_text);
  }
  return out;
}

py::dict retriever_kvs(const State& s, py::handle x) {
  py::object results = py::reinterpret_borrow<py::object>(x)[s.doc_kvs_result];
  py::object definitions = py::reinterpret_borrow<py::object>(x)[s.doc_kvs_def];
  py::dict out;
  for (py::handle key : results) {
    // The definitions may have changed since the prompt was made, or the
    // model may invent a field: neither fails the others.
    py::object definition = find(definitions, key);
    if (!definition) {
      log_line(s.logger, "warning", "kvminer skipped field " + text_of(key) + ": no such field is defined");
      continue;
    }
    py::object type = definition[py::int_(0)], value = results[key];
    set_item(out, key, py::make_tuple(type, value));
  }
  return out;
}

}  // namespace corvane::kvminer
