// The chunks of a document into every vector store of its knowledge base,
// each stamped with its link into the node tree and the document's access
// information.
#include <memory>

#include "nodevault/nodevault.h"

namespace corvane::nodevault {

namespace {

constexpr long kDefaultBatchSize = 16;

struct ChunkKeys {
  py::str node_id{"node_id"}, child_nodes{"child_nodes"}, next_hop{"next_hop"}, collection_name{"collection_name"},
      point_ids{"point_ids"}, properties{"properties"}, keyinfo{"keyinfo"};
  py::str inherited[3] = {py::str("org"), py::str("tags"), py::str("custom_tags")};
};

// The key texts, made once when the module is defined and owned by the
// functions that use them (no static interpreter objects).
using KeysPtr = std::shared_ptr<const ChunkKeys>;

void stamp_next_hop(const ChunkKeys& k, py::handle collection_name, py::handle metadata) {
  py::object node_id = lookup(metadata, k.node_id);
  py::list point_ids;
  if (node_id && !node_id.is_none()) point_ids.append(node_id);
  py::object children = lookup(metadata, k.child_nodes);
  if (children && PyList_Check(children.ptr()) && PyList_GET_SIZE(children.ptr()) > 0) {
    PyObject* joined = PySequence_InPlaceConcat(point_ids.ptr(), children.ptr());
    if (!joined) throw py::error_already_set();
    Py_DECREF(joined);
  }
  py::dict hop;
  set(hop, k.collection_name, collection_name);
  set(hop, k.point_ids, point_ids);
  py::list next_hop(1);
  PyList_SET_ITEM(next_hop.ptr(), 0, hop.release().ptr());
  set(metadata, k.next_hop, next_hop);
}

// Stamps every chunk in place; the list itself is never copied.
void stamp_chunks(const ChunkKeys& k, py::handle x, py::handle docs, py::handle collection_name) {
  py::object keyinfo = lookup(x, k.keyinfo);
  bool with_keyinfo = keyinfo && truthy(keyinfo);
  py::object given[3];
  for (int i = 0; i < 3; ++i) given[i] = lookup(x, k.inherited[i]);
  for (py::handle doc : docs) {
    py::object metadata = doc.attr("metadata");
    stamp_next_hop(k, collection_name, metadata);
    for (int i = 0; i < 3; ++i) {
      py::object own = lookup(metadata, k.inherited[i]);
      if (own && truthy(own)) continue;
      // The input's own object, or a list of the chunk's own.
      set(metadata, k.inherited[i], given[i] ? given[i] : py::object(py::list()));
    }
    if (with_keyinfo) set(metadata, k.properties, keyinfo);
  }
}

// The registered batch size of the knowledge base's model, or 16 with a
// warning that names the registry entry without any credential.
py::object batch_size(const py::module_& self, py::handle x) {
  py::object entry;
  try {
    py::object registry = global(self, "get_embedding_runnables")();
    entry = registry[x[py::str("embedding_id")]];
    return entry[py::int_(0)][py::str("batch_size")];
  } catch (py::error_already_set& e) {
    if (!ordinary(e)) throw;
  }
  std::string message = "get batchsize from embedding failed.";
  if (entry) message += describe_descriptors(entry);
  log(self, "warning", message);
  return py::int_(kDefaultBatchSize);
}

py::object save_to_vs(const py::module_& self, const ChunkKeys& k, py::handle x) {
  py::str collection_name(text_of(get(x, "kb_id")) + "_document_nodes");
  for (py::handle store : x[py::str("vs")]) {
    py::object docs = x[py::str("docs")];
    stamp_chunks(k, x, docs, collection_name);
    global(self, "get_embedding_by_kb")(x);
    py::object size = batch_size(self, x);
    try {
      store.attr("add_documents")(docs, py::arg("batch_size") = size);
    } catch (py::error_already_set& e) {
      if (!ordinary(e)) throw;
      log(self, "error", "add documents to vs failed: " + text_of(e.value()));
      // One chunk per request gets past a request-size limit; a second
      // failure is the caller's to see.
      store.attr("add_documents")(docs, py::arg("batch_size") = 1);
    }
  }
  return py::reinterpret_borrow<py::object>(x);
}

}  // namespace

void define_chunks(py::module_& m) {
  py::module_ self = m;
  KeysPtr keys = std::make_shared<const ChunkKeys>();
  m.attr("set_next_hop") = Def(m, "set_next_hop").params({arg("collection_name"), arg("doc")}).plain([keys](Args& a) {
    stamp_next_hop(*keys, a[0], a[1].attr("metadata"));
    return py::none();
  });
  m.attr("_save_to_vs") =
      Def(m, "_save_to_vs").params({arg("x")}).plain([self, keys](Args& a) { return save_to_vs(self, *keys, a[0]); });
}

void compose_save_to_vs(py::module_& m) {
  py::object assign = m.attr("RunnablePassthrough").attr("assign")(py::arg("vs") = m.attr("create_vs"));
  m.attr("save_to_vs") =
      m.attr("RunnableSequence")(m.attr("check_and_store_nodes"), assign, m.attr("RunnableLambda")(m.attr("_save_to_vs")));
}

}  // namespace corvane::nodevault
