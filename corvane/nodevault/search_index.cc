// The plain text of an ingested file: into its search-index document (or,
// for application knowledge bases without one, the plain-text collection),
// and to the host's summary chain.
#include "nodevault/nodevault.h"

namespace corvane::nodevault {

namespace {

// The document is missing from the index: an application knowledge base
// keeps the text as payload segments instead. Returns whether the index
// should still be refreshed.
bool fallback_to_wholepage(const py::module_& self, py::handle inputs, py::handle doc_id, py::handle docs,
                           py::handle text, const std::string& index_doc_id) {
  py::object kb_id = inputs[py::str("kb_id")];
  // A file that loaded no document has no source to name.
  py::object source = py::str("");
  if (py::len(docs) > 0) source = get(docs[py::int_(0)].attr("metadata"), "source", py::str(""));
  if (doc_id.is_none() || kb_id.is_none() || !app_kb(text_of(kb_id))) {
    log(self, "warning", "invalid kb_id " + text_of(kb_id) + " or file id " + text_of(doc_id));
    return false;
  }
  log(self, "warning", "opensearch not found, save wholepage to vs:" + index_doc_id);
  global(self, "save_wholepage_as_payload_to_vs")(kb_id, doc_id, source, text);
  return true;
}

py::object update_index_document(const py::module_& self, py::handle inputs) {
  py::object doc_id = inputs[py::str("_id")];
  py::object docs = inputs[py::str("loader_result")][py::str("docs")];
  py::object text = document_text(docs);
  std::string index_doc_id = "document_" + text_of(doc_id);
  py::object client = global(self, "opensearch_client");
  try {
    py::object index = get(global(self, "config"), "opensearch_index");
    py::dict fields;
    fields["document_plaintext"] = text;
    py::dict body;
    body["doc"] = fields;
    try {
      client.attr("update")(py::arg("index") = index, py::arg("id") = py::str(index_doc_id), py::arg("body") = body,
                            py::arg("timeout") = 30);
    } catch (py::error_already_set& e) {
      if (!e.matches(global(self, "NotFoundError").ptr())) throw;
      if (!fallback_to_wholepage(self, inputs, doc_id, docs, text, index_doc_id)) return py::none();
    }
    client.attr("indices").attr("refresh")(py::arg("index") = index);
  } catch (py::error_already_set& e) {
    if (!e.matches(global(self, "OpenSearchException").ptr())) throw;
    py::object error = global(self, "OpenSearchUpdateException")(py::arg("message") = py::str(text_of(e.value())));
    error.attr("__context__") = e.value();
    raise_object(error);
  }
  return py::none();
}

// The two entries of the summary request that do not depend on the call.
struct SummaryReaders {
  py::object doc_id, col_name;
};

py::object save_summary(const py::module_& self, const SummaryReaders& readers, py::handle x) {
  py::object summary_chain = import_attr("chains.conversation_chain", "savesummary_chain");
  py::object text = document_text(x[py::str("loader_result")][py::str("docs")]);
  py::dict request;
  request["target_doc_id"] = readers.doc_id;
  request["target_col_name"] = readers.col_name;
  request["target_doc_wholepage"] = Def(self, "target_doc_wholepage").params({arg("x")}).plain([text](Args&) {
    return text;
  });
  return global(self, "RunnableSequence")(request, summary_chain);
}

py::object entry_reader(const py::module_& self, const char* name, const char* key) {
  std::string wanted = key;
  return Def(self, name).params({arg("x")}).plain([wanted](Args& a) -> py::object {
    return get(a[0], wanted.c_str());
  });
}

}  // namespace

void define_search_index(py::module_& m) {
  py::module_ self = m;
  py::object chain = m.attr("chain_decorator");
  SummaryReaders readers{entry_reader(m, "target_doc_id", "doc_id"),
                         Def(m, "target_col_name").params({arg("x")}).plain([](Args& a) -> py::object {
                           return py::str(text_of(a[0][py::str("kb_id")]));
                         })};
  m.attr("save_summary") = chain(Def(m, "save_summary").params({arg("x")}).plain([self, readers](Args& a) {
    return save_summary(self, readers, a[0]);
  }));
  m.attr("update_opensearch_index_document") =
      chain(Def(m, "update_opensearch_index_document").params({arg("inputs")}).plain([self](Args& a) {
        return update_index_document(self, a[0]);
      }));

  py::object wanted = Def(m, "to_opensearch").params({arg("x")}).plain([](Args& a) -> py::object {
    return py::bool_(truthy(get(a[0], "to_opensearch")));
  });
  py::dict request;
  request["_id"] = entry_reader(m, "doc_id", "doc_id");
  request["kb_id"] = entry_reader(m, "kb_id", "kb_id");
  request["loader_result"] = entry_reader(m, "loader_result", "loader_result");
  py::object indexing = m.attr("RunnableSequence")(request, m.attr("update_opensearch_index_document"));
  m.attr("save_to_os") = m.attr("RunnableBranch")(py::make_tuple(wanted, indexing), m.attr("RunnablePassthrough")());
}

}  // namespace corvane::nodevault
