// The chunks of a document into every vector store of its knowledge base,
// each stamped with its link into the node tree and the document's access
// information.
#include <algorithm>

#include "nodevault/nodevault.h"

namespace corvane::nodevault {

namespace {

constexpr long kDefaultBatchSize = 16;
constexpr char kHex[] = "0123456789abcdef";

void stamp_next_hop(const State& s, py::handle collection_name, py::handle metadata) {
  py::object node_id = find(metadata, s.node_id);
  py::list point_ids;
  if (node_id && !node_id.is_none()) point_ids.append(node_id);
  py::object children = find(metadata, s.child_nodes);
  if (children && PyList_Check(children.ptr()) && PyList_GET_SIZE(children.ptr()) > 0) {
    PyObject* joined = PySequence_InPlaceConcat(point_ids.ptr(), children.ptr());
    if (!joined) throw py::error_already_set();
    Py_DECREF(joined);
  }
  py::dict hop;
  set_item(hop, s.collection_name, collection_name);
  set_item(hop, s.point_ids, point_ids);
  py::list next_hop(1);
  PyList_SET_ITEM(next_hop.ptr(), 0, hop.release().ptr());
  set_item(metadata, s.next_hop, next_hop);
}

// What every chunk inherits from the ingestion mapping.
struct Inherited {
  py::str key;
  py::object given;  // the mapping's own object, or null when it lacks the key
};

// Stamps every chunk in place; the list itself is never copied.
void stamp_chunks(const State& s, py::handle x, py::handle docs, py::handle collection_name) {
  py::object keyinfo = find(x, s.keyinfo);
  bool with_keyinfo = keyinfo && truthy(keyinfo);
  Inherited inherited[] = {{s.org, find(x, s.org)}, {s.tags, find(x, s.tags)}, {s.custom_tags, find(x, s.custom_tags)}};
  for (py::handle doc : docs) {
    py::object metadata = doc.attr(s.metadata);
    stamp_next_hop(s, collection_name, metadata);
    for (const Inherited& field : inherited) {
      py::object own = find(metadata, field.key);
      if (own && truthy(own)) continue;
      // The input's own object, or a list of the chunk's own.
      set_item(metadata, field.key, field.given ? field.given : py::object(py::list()));
    }
    if (with_keyinfo) set_item(metadata, s.properties, keyinfo);
  }
}

// The knowledge base's model for one store: its registry entry (null when
// it cannot be read) and its registered batch size, or 16 with a warning
// that names the entry without any credential.
struct Model {
  py::object entry, batch_size;
};

Model model_of(const State& s, py::handle x) {
  Model model;
  try {
    py::object registry = s.get_embedding_runnables()();
    model.entry = registry[x[s.embedding_id]];
    model.batch_size = model.entry[py::int_(0)][s.batch_size];
    return model;
  } catch (py::error_already_set& e) {
    if (!ordinary(e)) throw;
  }
  std::string message = "get batchsize from embedding failed.";
  if (model.entry) message += s.peer_text(describe_descriptors(model.entry));
  log_line(s.logger, "warning", capped(message));
  model.batch_size = py::int_(kDefaultBatchSize);
  return model;
}

// Canonical text of a version-4 UUID made from 16 random bytes, as
// uuid.uuid4() makes it.
std::string uuid4_text(const unsigned char* raw) {
  unsigned char b[16];
  std::copy(raw, raw + 16, b);
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0x0f]);
  }
  return out;
}

// One fresh point id per chunk, made before the first try: every retry
// writes the same points again instead of adding copies. The random bytes
// come from the system's generator in one read.
py::list point_ids_for(const State& s, py::handle docs) {
  Py_ssize_t count = py::len(docs);
  py::bytes raw = s.urandom(16 * count);
  const auto* bytes = reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(raw.ptr()));
  py::list ids(count);
  for (Py_ssize_t i = 0; i < count; ++i)
    PyList_SET_ITEM(ids.ptr(), i, to_str(uuid4_text(bytes + 16 * i)).release().ptr());
  return ids;
}

void add_chunks(const State& s, py::handle store, py::handle docs, const Model& model) {
  py::list ids = point_ids_for(s, docs);
  py::object add = store.attr(s.add_documents);
  try {
    add(docs, py::arg("batch_size") = model.batch_size, py::arg("ids") = ids);
  } catch (py::error_already_set& e) {
    if (!ordinary(e)) throw;
    // The store's database and embedding clients hold the credentials its
    // error may quote.
    log_line(s.logger, "error", capped("add documents to vs failed: " + s.peer_error(e, store)));
    // One chunk per request gets past a request-size limit; a second
    // failure is the caller's to see.
    add(docs, py::arg("batch_size") = 1, py::arg("ids") = ids);
  }
}

py::object save_to_vs(const State& s, py::handle x) {
  py::object kb_id = find(x, s.kb_id);
  require_kb_id(kb_id, "_save_to_vs");
  std::string kb_text = text_of(kb_id);
  py::object collection_name = to_str(kb_text + "_document_nodes");
  for (py::handle store : x[s.vs]) {
    py::object docs = x[s.docs];
    stamp_chunks(s, x, docs, collection_name);
    set_embedding_id(s, x, kb_id, kb_text);
    add_chunks(s, store, docs, model_of(s, x));
  }
  return py::reinterpret_borrow<py::object>(x);
}

}  // namespace

void define_chunks(py::module_& m, const Ref<State>& s) {
  publish(m, "set_next_hop", Def(m, "set_next_hop").params({arg("collection_name"), arg("doc")}).plain([s](Args& a) {
    auto [collection_name, doc] = a.take<2>();
    stamp_next_hop(*s, collection_name, doc.attr(s->metadata));
    return py::none();
  }));
  publish(m, "_save_to_vs", Def(m, "_save_to_vs").params({arg("x")}).plain([s](Args& a) {
    auto [x] = a.take<1>();
    return save_to_vs(*s, x);
  }));
}

void compose_save_to_vs(py::module_& m, const Ref<State>& s) {
  py::object assign = assign_key(m.attr("RunnablePassthrough"), py::str("vs"), m.attr("create_vs"));
  publish(
      m, "save_to_vs",
      s->RunnableSequence(m.attr("check_and_store_nodes"), assign, m.attr("RunnableLambda")(m.attr("_save_to_vs"))));
}

}  // namespace corvane::nodevault
