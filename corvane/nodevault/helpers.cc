#include "nodevault/nodevault.h"

namespace corvane::nodevault {

void State::log(const char* level, std::string_view text) const { logger.attr(level)(to_str(text)); }

namespace {

// The SecretStr values an embedding client keeps among its attributes.
void client_secrets(const State& s, py::handle client, std::vector<std::string>& out) {
  py::object fields = py::getattr(client, "__dict__", py::none());
  if (!PyDict_Check(fields.ptr())) return;
  for (auto item : py::reinterpret_borrow<py::dict>(fields)) {
    if (!py::isinstance(item.second, s.SecretStr)) continue;
    py::object secret = item.second.attr("get_secret_value")();
    if (PyUnicode_Check(secret.ptr())) out.push_back(utf8(secret));
  }
}

// The password of an address's user-info part ("scheme://user:pw@host").
void address_password(const std::string& address, std::vector<std::string>& out) {
  std::string bare = without_userinfo(address);
  if (bare.size() == address.size()) return;
  size_t start = address.find("://") + 3;
  std::string userinfo = address.substr(start, address.size() - bare.size() - 1);
  size_t colon = userinfo.find(':');
  if (colon != std::string::npos) out.push_back(userinfo.substr(colon + 1));
  out.push_back(userinfo);
}

}  // namespace

std::vector<std::string> State::credentials(py::handle entry) const {
  std::vector<std::string> out;
  py::object upload = qor_service_config();
  if (PyDict_Check(upload.ptr())) {
    py::object token = get(upload, default_token);
    if (PyUnicode_Check(token.ptr())) out.push_back(utf8(token));
    py::object host = get(upload, qor_host);
    if (PyUnicode_Check(host.ptr())) address_password(utf8(host), out);
  }
  if (entry && (PyList_Check(entry.ptr()) || PyTuple_Check(entry.ptr()))) {
    for (py::handle descriptor : entry) {
      if (!PyDict_Check(descriptor.ptr())) continue;
      py::object client = find(descriptor, embeddings);
      if (client) client_secrets(*this, client, out);
    }
  }
  return out;
}

std::string State::peer_error(const py::error_already_set& e, py::handle entry) const {
  std::string text = text_of(e.value());
  // Only a failure pays for gathering the credentials; one that cannot be
  // gathered must not hide the error being logged.
  try {
    return redact(std::move(text), credentials(entry));
  } catch (py::error_already_set& inner) {
    if (!ordinary(inner)) throw;
  }
  return redact(std::move(text), {});
}

void require_kb_id(py::handle kb_id, const char* step) {
  if (!kb_id) raise(PyExc_ValueError, std::string(step) + " needs a kb_id: the key kb_id is missing");
  if (kb_id.is_none()) raise(PyExc_ValueError, std::string(step) + " needs a kb_id: kb_id is None");
  if (PyUnicode_Check(kb_id.ptr()) && PyUnicode_GET_LENGTH(kb_id.ptr()) == 0)
    raise(PyExc_ValueError, std::string(step) + " needs a kb_id: kb_id is empty");
}

py::object document_text(py::handle docs) {
  py::list parts;
  for (py::handle doc : docs) parts.append(doc.attr("page_content"));
  return py::str("").attr("join")(parts);
}

namespace {

bool plain_value(py::handle v) {
  return v.is_none() || PyUnicode_Check(v.ptr()) || PyLong_Check(v.ptr()) || PyFloat_Check(v.ptr());
}

std::string shown(py::handle v) {
  if (plain_value(v)) return text_of(py::repr(v));
  return "<" + std::string(type_name(v)) + ">";
}

}  // namespace

std::string describe_descriptors(py::handle entry) {
  if (!PyList_Check(entry.ptr()) && !PyTuple_Check(entry.ptr())) return shown(entry);
  std::string out = "[";
  bool first = true;
  for (py::handle descriptor : entry) {
    if (!first) out += ", ";
    first = false;
    if (!PyDict_Check(descriptor.ptr())) {
      out += shown(descriptor);
      continue;
    }
    out += "{";
    bool first_key = true;
    for (auto item : py::reinterpret_borrow<py::dict>(descriptor)) {
      if (!first_key) out += ", ";
      first_key = false;
      out += shown(item.first) + ": " + shown(item.second);
    }
    out += "}";
  }
  return out + "]";
}

}  // namespace corvane::nodevault
