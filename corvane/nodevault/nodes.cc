// The node tree of a loaded document as payload points of the knowledge
// base's "<kb>_document_nodes" collection, one point per node, under the
// node's id.
#include "nodevault/nodevault.h"

namespace corvane::nodevault {

std::vector<RecordField> document_node_fields(const State& s) {
  return {{py::str("data_type"), Absent::DocChunk}, {s.node_id, Absent::None},
          {py::str("next_node"), Absent::None},     {py::str("parent_node"), Absent::None},
          {py::str("sibling_node"), Absent::None},  {s.child_nodes, Absent::List},
          {py::str("is_title"), Absent::False},     {py::str("path"), Absent::List},
          {s.doc_content_type, Absent::Text},       {py::str("page_number"), Absent::None},
          {py::str("reference"), Absent::List},     {s.table_description, Absent::None},
          {s.html_content, Absent::None},           {py::str("image_url"), Absent::List}};
}

namespace {

constexpr Py_ssize_t kBatch = 64;

py::object fallback(Absent absent) {
  switch (absent) {
    case Absent::List:
      return py::list();
    case Absent::False:
      return py::bool_(false);
    case Absent::Text:
      return py::str("text");
    case Absent::DocChunk:
      return py::str("doc-chunk");
    case Absent::None:
      break;
  }
  return py::none();
}

py::object or_none(py::object value) { return value ? value : py::none(); }

// Text of a node: a table node (doc_content_type exactly "table") is its
// description followed by its HTML between table markers; any other node
// keeps its own page_content.
py::object node_text(const State& s, py::handle doc, py::handle content_type, py::handle description, py::handle html) {
  if (!equal(content_type, s.table)) return doc.attr(s.page_content);
  if (!description.is_none() && !PyUnicode_Check(description.ptr()))
    raise(PyExc_TypeError, std::string("table_description must be text, not ") + type_name(description));
  py::object text = description.is_none() ? py::object(s.empty) : py::reinterpret_borrow<py::object>(description);
  if (truthy(html)) text = add(add(add(text, s.open_tag), html), s.close_tag);
  return text;
}

// Whether the document becomes a point; reads everything building the point
// reads that can fail, so that a bad document fails before any batch is sent.
bool becomes_point(const State& s, py::handle doc) {
  py::object metadata = doc.attr(s.metadata);
  py::object node_id = find(metadata, s.node_id);
  if (!node_id || !truthy(node_id)) return false;
  py::object type = find(metadata, s.doc_content_type);
  if (!type || !equal(type, s.table)) {
    doc.attr(s.page_content);
    return true;
  }
  node_text(s, doc, type, or_none(find(metadata, s.table_description)), or_none(find(metadata, s.html_content)));
  return true;
}

// The point of one node document, or a null object when it has no node id.
py::object node_point(const State& s, py::handle doc, py::handle doc_id, py::handle origin_file_name) {
  py::object metadata = doc.attr(s.metadata);
  py::object node_id = find(metadata, s.node_id);
  if (!node_id || !truthy(node_id)) return py::object();
  py::dict record;
  set_item(record, s.doc_id, doc_id);
  set_item(record, s.doc_name, origin_file_name);
  for (const RecordField& field : s.node_record) {
    py::object value = find(metadata, field.key);
    set_item(record, field.key, value ? value : fallback(field.absent));
  }
  py::object text = node_text(s, doc, record[s.doc_content_type], record[s.table_description], record[s.html_content]);
  py::dict payload;
  set_item(payload, s.page_content, text);
  set_item(payload, s.metadata, record);
  py::list vector(1);
  PyList_SET_ITEM(vector.ptr(), 0, py::float_(1.0).release().ptr());
  py::dict point;
  set_item(point, s.id, node_id);
  set_item(point, s.payload, payload);
  set_item(point, s.vector, vector);
  return point;
}

// Sends one batch. When the database refuses it, its points are sent again
// one at a time, so a single bad node costs only itself, and each point
// still refused is named in the log.
// The database client's credentials may show in the refusal's text.
void send_batch(const State& s, py::handle upsert, py::handle name, const py::list& batch, Py_ssize_t number,
                py::handle client) {
  bool sent = go_on([&] { upsert(name, batch); },
                    [&](py::error_already_set& e) {
                      log_line(s.logger, "error",
                               capped("Failed to store document node batch " + std::to_string(number) +
                                      ", error: " + s.peer_error(e, client)));
                    });
  if (sent) return;
  for (py::handle point : batch) {
    py::list one(1);
    PyList_SET_ITEM(one.ptr(), 0, py::reinterpret_borrow<py::object>(point).release().ptr());
    go_on([&] { upsert(name, one); },
          [&](py::error_already_set& e) {
            log_line(s.logger, "error",
                     capped("Failed to store document node " + text_of(point[s.id]) +
                            ", error: " + s.peer_error(e, client)));
          });
  }
}

void store_nodes(const State& s, const std::string& kb_text, py::handle doc_id, py::handle origin_file_name,
                 py::handle docs, py::handle client) {
  py::str name(to_str(kb_text + "_document_nodes"));
  if (!truthy(s.collection_exists()(name))) {
    bool made = go_on(
        [&] {
          py::object params = s.VectorParams(py::arg("size") = 1, py::arg("distance") = s.DOT,
                                             py::arg("on_disk") = false);
          client.attr("create_collection")(py::arg("collection_name") = name, py::arg("vectors_config") = params,
                                           py::arg("shard_number") = 3);
        },
        [&](py::error_already_set& e) {
          log_line(s.logger, "error", capped("create document_node collection failed: " + s.peer_error(e, client)));
        });
    if (!made) return;
  }
  log_line(s.logger, "info", "=====  Docs in 106 at nodevault: " + std::to_string(py::len(docs)));

  // Points are built and sent one batch at a time, so the run holds at most
  // one batch of them; a first pass checks every document, as a bad one must
  // fail the store before any batch is sent.
  Py_ssize_t count = 0;
  for (py::handle doc : docs)
    if (becomes_point(s, doc)) ++count;
  log_line(s.logger, "info", "=====  Points in 143 at nodevault: " + std::to_string(count));
  if (count == 0) return;

  py::object upsert = s.upsert_sparse_vecotr();
  Py_ssize_t number = 0;
  py::list batch;
  for (py::handle doc : docs) {
    py::object point = node_point(s, doc, doc_id, origin_file_name);
    if (!point) continue;
    if (PyList_Append(batch.ptr(), point.ptr()) < 0) throw py::error_already_set();
    if (PyList_GET_SIZE(batch.ptr()) == kBatch) {
      send_batch(s, upsert, name, batch, ++number, client);
      batch = py::list();
    }
  }
  if (PyList_GET_SIZE(batch.ptr()) > 0) send_batch(s, upsert, name, batch, ++number, client);
}

py::object check_and_store_nodes(const State& s, py::handle x) {
  // Nodes without a knowledge base would be filed under "None": refused
  // before anything is read or written.
  py::object kb_id = find(x, s.kb_id);
  require_kb_id(kb_id, "check_and_store_nodes");
  py::object loader_result = get_or(x, s.loader_result, py::dict());
  if (!truthy(loader_result)) return py::reinterpret_borrow<py::object>(x);
  py::object docs = get_or(loader_result, s.docs, py::list());
  py::list nodes;
  for (py::handle doc : docs)
    if (truthy(get(doc.attr(s.metadata), s.node_id))) nodes.append(doc);
  py::object doc_id = get(x, s.doc_id);
  py::object origin_file_name = get(x, s.origin_file_name);
  if (py::len(nodes) > 0 && truthy(doc_id))
    store_nodes(s, text_of(kb_id), doc_id, origin_file_name, nodes, s.get_holmvik_client()());
  return py::reinterpret_borrow<py::object>(x);
}

}  // namespace

void define_nodes(py::module_& m, const Ref<State>& s) {
  publish(m, "store_document_nodes",
          Def(m, "store_document_nodes")
              .params({arg("kb_id"), arg("doc_id"), arg("origin_file_name"), arg("docs"), arg("client")})
              .plain([s](Args& a) {
                auto [kb_id, doc_id, origin_file_name, docs, client] = a.take<5>();
                require_kb_id(kb_id, "store_document_nodes");
                store_nodes(*s, text_of(kb_id), doc_id, origin_file_name, docs, client);
                return py::none();
              }));
  py::object function = Def(m, "check_and_store_nodes").params({arg("x"), arg("config")}).plain([s](Args& a) {
    auto [x, config] = a.take<2>();
    return check_and_store_nodes(*s, x);
  });
  publish(m, "check_and_store_nodes", m.attr("chain_decorator")(function));
}

}  // namespace corvane::nodevault
