// The node tree of a loaded document as payload points of the knowledge
// base's "<kb>_document_nodes" collection, one point per node, under the
// node's id.
#include <memory>

#include "nodevault/nodevault.h"

namespace corvane::nodevault {

namespace {

constexpr Py_ssize_t kBatch = 64;

// The document_node metadata record: sixteen keys in this order; values are
// the document's own objects (no copies), defaults only for absent keys.
enum class Absent { None, List, False, Text, DocChunk };
struct RecordKey {
  const char* name;
  Absent absent;
};
const RecordKey kNodeKeys[] = {
    {"data_type", Absent::DocChunk}, {"node_id", Absent::None},        {"next_node", Absent::None},
    {"parent_node", Absent::None},   {"sibling_node", Absent::None},   {"child_nodes", Absent::List},
    {"is_title", Absent::False},     {"path", Absent::List},           {"doc_content_type", Absent::Text},
    {"page_number", Absent::None},   {"reference", Absent::List},      {"table_description", Absent::None},
    {"html_content", Absent::None},  {"image_url", Absent::List},
};

py::object fallback(Absent absent) {
  switch (absent) {
    case Absent::List: return py::list();
    case Absent::False: return py::bool_(false);
    case Absent::Text: return py::str("text");
    case Absent::DocChunk: return py::str("doc-chunk");
    case Absent::None: break;
  }
  return py::none();
}

struct Keys {
  py::str page_content{"page_content"}, metadata{"metadata"}, id{"id"}, payload{"payload"}, vector{"vector"},
      doc_id{"doc_id"}, doc_name{"doc_name"}, table{"table"}, open_tag{"<表格>"}, close_tag{"</表格>"}, empty{""};
  py::str names[std::size(kNodeKeys)];
  Keys() {
    for (size_t i = 0; i < std::size(kNodeKeys); ++i) names[i] = py::str(kNodeKeys[i].name);
  }
};

py::object add(py::handle a, py::handle b) {
  PyObject* r = PyNumber_Add(a.ptr(), b.ptr());
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

// Text of a node: a table node (doc_content_type exactly "table") is its
// description followed by its HTML between table markers; any other node
// keeps its own page_content.
py::object node_text(const Keys& k, py::handle doc, py::handle content_type, py::handle description,
                     py::handle html) {
  if (!equal(content_type, k.table)) return doc.attr("page_content");
  if (!description.is_none() && !PyUnicode_Check(description.ptr()))
    raise(PyExc_TypeError, std::string("table_description must be text, not ") + Py_TYPE(description.ptr())->tp_name);
  py::object text = description.is_none() ? py::object(k.empty) : py::reinterpret_borrow<py::object>(description);
  if (truthy(html)) text = add(add(add(text, k.open_tag), html), k.close_tag);
  return text;
}

// Whether the document becomes a point; reads everything building the point
// reads that can fail, so that a bad document fails before any batch is sent.
bool becomes_point(const Keys& k, py::handle doc) {
  py::object metadata = doc.attr("metadata");
  py::object node_id = lookup(metadata, k.names[1]);
  if (!node_id || !truthy(node_id)) return false;
  py::object type = lookup(metadata, k.names[8]);
  if (!type || !equal(type, k.table)) {
    doc.attr("page_content");
    return true;
  }
  py::object description = lookup(metadata, k.names[11]);
  py::object html = lookup(metadata, k.names[12]);
  node_text(k, doc, type, description ? description : py::none(), html ? html : py::none());
  return true;
}

// The point of one node document, or a null object when it has no node id.
py::object node_point(const Keys& k, py::handle doc, py::handle doc_id, py::handle origin_file_name) {
  py::object metadata = doc.attr("metadata");
  py::object node_id = lookup(metadata, k.names[1]);
  if (!node_id || !truthy(node_id)) return py::object();
  py::dict record;
  set(record, k.doc_id, doc_id);
  set(record, k.doc_name, origin_file_name);
  for (size_t i = 0; i < std::size(kNodeKeys); ++i) {
    py::object value = lookup(metadata, k.names[i]);
    set(record, k.names[i], value ? value : fallback(kNodeKeys[i].absent));
  }
  py::object text = node_text(k, doc, record[k.names[8]], record[k.names[11]], record[k.names[12]]);
  py::dict payload;
  set(payload, k.page_content, text);
  set(payload, k.metadata, record);
  py::list vector(1);
  PyList_SET_ITEM(vector.ptr(), 0, py::float_(1.0).release().ptr());
  py::dict point;
  set(point, k.id, node_id);
  set(point, k.payload, payload);
  set(point, k.vector, vector);
  return std::move(point);
}

py::object store_document_nodes(const py::module_& self, const Keys& k, py::handle kb_id, py::handle doc_id,
                                 py::handle origin_file_name, py::handle docs, py::handle client) {
  py::str name(text_of(kb_id) + "_document_nodes");
  if (!truthy(global(self, "collection_exists")(name))) {
    try {
      py::object params = global(self, "VectorParams")(py::arg("size") = 1,
                                                       py::arg("distance") = global(self, "Distance").attr("DOT"),
                                                       py::arg("on_disk") = false);
      client.attr("create_collection")(py::arg("collection_name") = name, py::arg("vectors_config") = params,
                                       py::arg("shard_number") = 3);
    } catch (py::error_already_set& e) {
      if (!ordinary(e)) throw;
      log(self, "error", "create document_node collection failed: " + text_of(e.value()));
      return py::none();
    }
  }
  log(self, "info", "=====  Docs in 106 at nodevault: " + std::to_string(py::len(docs)));

  // Points are built and sent one batch at a time, so the run holds at most
  // one batch of them; a first pass checks every document, as a bad one must
  // fail the store before any batch is sent.
  Py_ssize_t count = 0;
  for (py::handle doc : docs)
    if (becomes_point(k, doc)) ++count;
  log(self, "info", "=====  Points in 143 at nodevault: " + std::to_string(count));
  if (count == 0) return py::none();

  py::object upsert = global(self, "upsert_sparse_vecotr");
  Py_ssize_t number = 0;
  auto send = [&](py::list& batch) {
    ++number;
    try {
      upsert(name, batch);
    } catch (py::error_already_set& e) {
      if (!ordinary(e)) throw;
      // One lost batch must not cost the others: log it and go on.
      log(self, "error", "Failed to store document node batch " + std::to_string(number) + ", error: " +
                             text_of(e.value()));
    }
    batch = py::list();
  };
  py::list batch;
  for (py::handle doc : docs) {
    py::object point = node_point(k, doc, doc_id, origin_file_name);
    if (!point) continue;
    if (PyList_Append(batch.ptr(), point.ptr()) < 0) throw py::error_already_set();
    if (PyList_GET_SIZE(batch.ptr()) == kBatch) send(batch);
  }
  if (PyList_GET_SIZE(batch.ptr()) > 0) send(batch);
  return py::none();
}

py::object check_and_store_nodes(const py::module_& self, py::handle x) {
  py::object loader_result = get(x, "loader_result", py::dict());
  if (!truthy(loader_result)) return py::reinterpret_borrow<py::object>(x);
  py::object kb_id = get(x, "kb_id");
  py::object docs = get(loader_result, "docs", py::list());
  py::list nodes;
  py::str node_id("node_id");
  for (py::handle doc : docs)
    if (truthy(doc.attr("metadata").attr("get")(node_id))) nodes.append(doc);
  py::object doc_id = get(x, "doc_id");
  py::object origin_file_name = get(x, "origin_file_name");
  if (py::len(nodes) > 0 && truthy(doc_id)) {
    py::object client = global(self, "get_holmvik_client")();
    global(self, "store_document_nodes")(kb_id, doc_id, origin_file_name, nodes, client);
  }
  return py::reinterpret_borrow<py::object>(x);
}

}  // namespace

void define_nodes(py::module_& m) {
  py::module_ self = m;
  // The key texts, made once here and owned by the function (no static
  // interpreter objects).
  auto keys = std::make_shared<const Keys>();
  m.attr("store_document_nodes") =
      Def(m, "store_document_nodes")
          .params({arg("kb_id"), arg("doc_id"), arg("origin_file_name"), arg("docs"), arg("client")})
          .plain([self, keys](Args& a) { return store_document_nodes(self, *keys, a[0], a[1], a[2], a[3], a[4]); });
  py::object function = Def(m, "check_and_store_nodes")
                            .params({arg("x"), arg("config")})
                            .plain([self](Args& a) { return check_and_store_nodes(self, a[0]); });
  m.attr("check_and_store_nodes") = m.attr("chain_decorator")(function);
}

}  // namespace corvane::nodevault
