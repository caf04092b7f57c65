// split_wholepage: the host token splitter, made afresh for every call.
#include "wholepage/wholepage.h"

namespace corvane::wholepage {

py::object split(const State& s, py::handle text) {
  py::object splitter = s.splitter_class()(py::arg("chunk_size") = 2048, py::arg("chunk_overlap") = 0);
  py::list texts;
  texts.append(text);
  return splitter.attr("create_documents")(texts);
}

void define_split(py::module_& m, const Ref<State>& s) {
  publish(m, "split_wholepage", Def(m, "split_wholepage").params({arg("text", "str")}).plain([s](Args& a) {
    auto [text] = a.take<1>();
    return split(*s, text);
  }));
}

}  // namespace corvane::wholepage
