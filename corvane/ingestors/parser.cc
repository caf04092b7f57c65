// call_api: the file sent to the external document parser, whose address
// the run configuration gives, and documents built from its JSON reply.
#include "common/secrets.h"
#include "ingestors/ingestors.h"

namespace corvane::ingestors {

namespace {

// The failure line's own text before the address.
constexpr std::string_view kFailed = "call external parser API failed! api server: ";

py::list documents_of(const State& s, py::handle reply) {
  py::object elements = s.json_loads(reply.attr("text"));
  if (!PyList_Check(elements.ptr()))
    raise_with(s.application_error, to_str("Error: external parser reply is not a JSON array"));
  // Built whole before anything is returned: a bad element fails the call
  // with no partial list.
  py::list docs;
  for (py::handle element : elements) {
    // Read in the order the fields are named, not in the compiler's order of
    // call arguments: an element lacking both fails naming page_content.
    py::object content = element[s.page_content];
    py::object metadata = element[s.metadata];
    docs.append(s.document(content, py::arg("metadata") = metadata));
  }
  return docs;
}

// The failure line and the error of a failed call. The address may carry
// credentials (its user-info, a key in its query); the log shows it
// redacted, and the line stays bounded.
[[noreturn]] void failed(const State& s, py::handle address, const std::string& why) {
  log_line(s.logger, "error", masked_line(kFailed, address, {}));
  raise_with(s.application_error, to_str("Error: " + why));
}

py::object send(const State& s, py::handle address, py::handle file) {
  py::dict files;
  files["file"] = file;
  py::dict kwargs;
  kwargs["files"] = files;
  kwargs["timeout"] = s.parser_timeout;
  py::object reply;
  try {
    reply = s.http.request(s.requests(), "POST", address, kwargs);
  } catch (const ReplyRefused& refused) {
    failed(s, address, refused.what());
  }
  py::object status = reply.attr("status_code");
  if (equal(status, py::int_(200))) {
    log_line(s.logger, "info", "call external parser API success! ");
    return documents_of(s, reply);
  }
  failed(s, address, "Received response code " + text_of(status));
}

py::object call_api(const State& s, py::handle inputs, py::handle config) {
  py::object path = get(inputs, s.file_path);
  py::object address = configurable_setting(config, s.configurable, s.loader_api_server);
  // Without an address nothing could be loaded; the caller learns why here,
  // before any file is opened.
  if (!truthy(address))
    raise_with(s.application_error,
               to_str("no external parser address: set loader_api_server in the run configuration"));
  py::object file = s.io().attr(s.open)(path, "rb");
  py::object docs;
  try {
    docs = send(s, address, file);
  } catch (...) {
    go_on([&] { file.attr("close")(); }, [](py::error_already_set&) {});  // the call's own error is the one to see
    throw;
  }
  file.attr("close")();
  return docs;
}

}  // namespace

void define_parser(py::module_& m, const Ref<State>& s) {
  publish(m, "call_api", Def(m, "call_api").params({arg("inputs"), arg("config")}).plain([s](Args& a) {
    auto [inputs, config] = a.take<2>();
    return call_api(*s, inputs, config);
  }));
}

}  // namespace corvane::ingestors
