// split_wholepage: the host token splitter, made afresh for every call.
#include "wholepage/wholepage.h"

namespace corvane::wholepage {

void define_split(py::module_& m) {
  py::module_ self = m;
  m.attr("split_wholepage") =
      Def(m, "split_wholepage").params({arg("text", "str")}).plain([self](Args& a) -> py::object {
        py::object splitter = self.attr("RecursiveCharacterTextSplitterByToken")(py::arg("chunk_size") = 2048,
                                                                                 py::arg("chunk_overlap") = 0);
        py::list texts;
        texts.append(a[0]);
        return splitter.attr("create_documents")(texts);
      });
}

}  // namespace corvane::wholepage
