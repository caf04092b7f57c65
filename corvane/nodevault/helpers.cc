/*
 * Prepares text for the log and checks or joins input for the package's steps. An error's text
 * goes from peer_error to peer_text, which masks the credentials gathered from the service
 * settings and the peer. describe_descriptors leaves strings readable, so model_of passes its
 * result through peer_text before logging it.
 */
#include "nodevault/nodevault.h"

namespace corvane::nodevault {

std::vector<std::string> State::credentials(py::handle peer) const {
  std::vector<std::string> out;
  collect_credentials(qor_service_config(), out);
  collect_peer_credentials(peer, out);
  return out;
}

std::string State::peer_text(std::string_view text, py::handle peer) const {
  // Only a failure pays for gathering the credentials; one that cannot be
  // gathered must not hide the text being logged.
  try {
    return redacted(text, credentials(peer));
  } catch (py::error_already_set& inner) {
    if (!ordinary(inner)) throw;
  }
  return redacted(text, {});
}

std::string State::peer_error(const py::error_already_set& e, py::handle peer) const {
  return peer_text(text_of(e.value()), peer);
}

void require_kb_id(py::handle kb_id, const char* step) {
  // Null means the key was absent; it is tested first because the type check below would
  // dereference it.
  if (!kb_id) raise(PyExc_ValueError, std::string(step) + " needs a kb_id: the key kb_id is missing");
  if (kb_id.is_none()) raise(PyExc_ValueError, std::string(step) + " needs a kb_id: kb_id is None");
  // Only a str is tested for emptiness, so the integer 0 passes.
  if (PyUnicode_Check(kb_id.ptr()) && PyUnicode_GET_LENGTH(kb_id.ptr()) == 0)
    raise(PyExc_ValueError, std::string(step) + " needs a kb_id: kb_id is empty");
}

py::object document_text(py::handle docs) {
  py::list parts;
  for (py::handle doc : docs) parts.append(doc.attr("page_content"));
  // No separator is added: "ab" and "c" give "abc", and no documents give "".
  return py::str("").attr("join")(parts);
}

namespace {

bool plain_value(py::handle v) {
  return v.is_none() || PyUnicode_Check(v.ptr()) || PyLong_Check(v.ptr()) || PyFloat_Check(v.ptr());
}

// Any other type shows as its type name in angle brackets, so a client object's own repr, which
// could quote its settings, never runs.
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
