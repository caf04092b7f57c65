// The plain text of an ingested file: into its search-index document (or,
// for application knowledge bases without one, the plain-text collection),
// and to the host's summary chain.
#include "nodevault/nodevault.h"

namespace corvane::nodevault {

namespace {

// The document is missing from the index: an application knowledge base
// keeps the text as payload segments instead. Returns whether the index
// should still be refreshed.
bool fallback_to_wholepage(const State& s, py::handle inputs, py::handle doc_id, py::handle docs, py::handle text,
                           const std::string& index_doc_id) {
  py::object kb_id = inputs[s.kb_id];
  // A file that loaded no document has no source to name.
  py::object source = s.empty;
  if (py::len(docs) > 0) source = get_or(docs[py::int_(0)].attr(s.metadata), s.source, s.empty);
  std::string kb_text = text_of(kb_id);
  if (doc_id.is_none() || kb_id.is_none() || !app_kb(kb_text)) {
    log_line(s.logger, "warning", capped("invalid kb_id " + kb_text + " or file id " + text_of(doc_id)));
    return false;
  }
  log_line(s.logger, "warning", capped("opensearch not found, save wholepage to vs:" + index_doc_id));
  s.save_wholepage_as_payload_to_vs(kb_id, doc_id, source, text);
  return true;
}

py::object update_index_document(const State& s, py::handle inputs) {
  py::object doc_id = inputs[s.id_key];
  py::object docs = inputs[s.loader_result][s.docs];
  py::object text = document_text(docs);
  std::string index_doc_id = "document_" + text_of(doc_id);
  py::object client = s.opensearch_client();
  try {
    py::object index = get(s.config(), s.opensearch_index);
    py::dict fields;
    fields["document_plaintext"] = text;
    py::dict body;
    body["doc"] = fields;
    try {
      client.attr("update")(py::arg("index") = index, py::arg("id") = to_str(index_doc_id), py::arg("body") = body,
                            py::arg("timeout") = 30);
    } catch (py::error_already_set& e) {
      if (!e.matches(s.NotFoundError.ptr())) throw;
      if (!fallback_to_wholepage(s, inputs, doc_id, docs, text, index_doc_id)) return py::none();
    }
    client.attr("indices").attr("refresh")(py::arg("index") = index);
  } catch (py::error_already_set& e) {
    if (!e.matches(s.OpenSearchException.ptr())) throw;
    // The index client's error may quote its address or credentials.
    py::str message = bounded_text(to_str(s.peer_error(e, client)), kLogLineLimit, false);
    py::object error = s.OpenSearchUpdateException(py::arg("message") = message);
    error.attr("__context__") = e.value();
    raise_object(error);
  }
  return py::none();
}

// The summary request's mapping step, made once: its entries read the
// step's input, which is the very mapping save_summary was given.
py::object summary_request(py::module_& m, const Ref<State>& s) {
  py::dict request;
  request["target_doc_id"] = Def(m, "target_doc_id").params({arg("x")}).plain([s](Args& a) {
    auto [x] = a.take<1>();
    return get(x, s->doc_id);
  });
  request["target_col_name"] = Def(m, "target_col_name").params({arg("x")}).plain([s](Args& a) -> py::object {
    auto [x] = a.take<1>();
    return py::str(x[s->kb_id]);
  });
  request["target_doc_wholepage"] = Def(m, "target_doc_wholepage").params({arg("x")}).plain([s](Args& a) {
    auto [x] = a.take<1>();
    return document_text(x[s->loader_result][s->docs]);
  });
  return m.attr("RunnableParallel")(request);
}

py::object save_summary(const State& s, py::handle request, py::handle x) {
  // Imported at each call, not through the import table (whose entries are
  // all bound at import): nodevault must import, and its other steps work,
  // where the host has no summary chain.
  py::object summary_chain = import("chains.conversation_chain").attr("savesummary_chain");
  // The documents must be there before anything runs.
  py::object docs = x[s.loader_result][s.docs];
  (void)docs;
  return s.RunnableSequence(request, summary_chain);
}

py::object entry_reader(py::module_& m, const Ref<State>& s, const char* name, Key State::* key) {
  return Def(m, name).params({arg("x")}).plain([s, key](Args& a) {
    auto [x] = a.take<1>();
    return get(x, (*s).*key);
  });
}

}  // namespace

void define_search_index(py::module_& m, const Ref<State>& s) {
  py::object chain = m.attr("chain_decorator");
  py::object request = summary_request(m, s);
  publish(m, "save_summary", chain(Def(m, "save_summary").params({arg("x")}).plain([s, request](Args& a) {
            auto [x] = a.take<1>();
            return save_summary(*s, request, x);
          })));
  publish(m, "update_opensearch_index_document",
          chain(Def(m, "update_opensearch_index_document").params({arg("inputs")}).plain([s](Args& a) {
            auto [inputs] = a.take<1>();
            return update_index_document(*s, inputs);
          })));

  py::object wanted = Def(m, "to_opensearch").params({arg("x")}).plain([](Args& a) -> py::object {
    auto [x] = a.take<1>();
    return py::bool_(truthy(get(x, "to_opensearch")));
  });
  py::dict update_request;
  update_request["_id"] = entry_reader(m, s, "doc_id", &State::doc_id);
  update_request["kb_id"] = entry_reader(m, s, "kb_id", &State::kb_id);
  update_request["loader_result"] = entry_reader(m, s, "loader_result", &State::loader_result);
  py::object indexing = s->RunnableSequence(update_request, m.attr("update_opensearch_index_document"));
  publish(m, "save_to_os", m.attr("RunnableBranch")(py::make_tuple(wanted, indexing), m.attr("RunnablePassthrough")()));
}

}  // namespace corvane::nodevault
