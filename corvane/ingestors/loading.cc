// loader: the last step of every loader chain. The display name it is given
// names a class; the class is built by the rule of its name and loaded.
#include "ingestors/ingestors.h"

namespace corvane::ingestors {

namespace {

// The host package's export first, then this module's own namespace.
py::object resolve_class(const State& s, py::handle class_name) {
  if (contains(s.loader_types(), class_name)) return s.host_loaders().attr(class_name);
  py::object own = find(s.self().attr("__dict__"), class_name);
  if (own) return own;
  raise(PyExc_NotImplementedError, "error loader type for " + text_of(class_name));
}

// Web pages: loaded, then cleaned of markup as one list. The transformer
// is made before the loader, as a failing one should stop the call first.
py::object load_pages(const State& s, py::handle cls, py::handle inputs, bool chromium) {
  py::object transformer = s.transformer()();
  py::object urls = inputs[s.urls];
  py::object loaded = chromium ? cls(py::arg("urls") = urls, py::arg("timeout") = 5000).attr("load")()
                               : cls(py::arg("web_path") = urls).attr("load")();
  return transformer.attr("transform_documents")(loaded);
}

py::object load(const State& s, py::handle inputs, py::handle display_name) {
  pop(inputs, s.loader_name);
  py::object path = pop(inputs, s.file_path);
  log_line(s.logger, "info", "file loading, loader name is " + text_of(display_name));
  py::object class_name = s.loader_name_mapping()[display_name];
  py::object cls = resolve_class(s, class_name);
  if (is_text(class_name, "JSONLoader"))
    return cls(py::arg("file_path") = path, py::arg("jq_schema") = ".", py::arg("text_content") = false).attr("load")();
  if (is_text(class_name, "UnstructuredHTMLLoader"))
    return cls(py::arg("file_path") = path, py::arg("mode") = "elements", py::arg("strategy") = "fast").attr("load")();
  if (is_text(class_name, "TextLoader"))
    return cls(py::arg("file_path") = path, py::arg("autodetect_encoding") = true).attr("load")();
  if (is_text(class_name, "AsyncChromiumLoader")) return load_pages(s, cls, inputs, true);
  if (is_text(class_name, "AsyncHtmlLoader")) return load_pages(s, cls, inputs, false);
  return cls(py::arg("file_path") = path).attr("load")();
}

}  // namespace

void define_loading(py::module_& m, const Ref<State>& s) {
  publish(m, "loader", Def(m, "loader").params({arg("inputs"), arg("loader_name")}).plain([s](Args& a) {
    auto [inputs, loader_name] = a.take<2>();
    return load(*s, inputs, loader_name);
  }));
}

}  // namespace corvane::ingestors
