// create_vs: the vector stores of a knowledge base, one per configured store
// class and per descriptor of the knowledge base's embedding model.
#include "nodevault/nodevault.h"

namespace corvane::nodevault {

namespace {

py::object get_embedding_by_kb(const py::module_& self, py::handle x) {
  py::object kb_id = get(x, "kb_id");
  std::string kb_text = text_of(kb_id);
  // The binding is read for every knowledge base, the special ones included.
  py::object record = global(self, "get_redis_data")(py::str("knowledge_base:" + kb_text), py::str("embedding_model"),
                                                     py::dict());
  py::str embedding_id_key("embedding_id");
  if (equal(kb_id, py::str("API_summary_collection"))) {
    x[embedding_id_key] = py::str("internal_embedding");
  } else if (truthy(get(record, "embedding_id")) || app_kb(kb_text)) {
    // An "app" binding holding an empty id keeps it here; create_vs_by_yaml
    // turns it into "default_embedding".
    x[embedding_id_key] = has(record, "embedding_id") ? py::object(record[embedding_id_key])
                                                        : py::object(py::str("default_embedding"));
  } else {
    log(self, "info", "no binding embedding for kb:" + kb_text + " in redis, so use internal_embedding");
    x[embedding_id_key] = py::str("internal_embedding");
  }
  return py::reinterpret_borrow<py::object>(x);
}

py::object sparse_vector_name(py::handle info) {
  py::object params = info[py::str("config")][py::str("params")];
  py::object sparse = get(params, "sparse_vectors");
  py::str bm25("bm25");
  if (truthy(sparse)) {
    int r = PySequence_Contains(sparse.ptr(), bm25.ptr());
    if (r < 0) throw py::error_already_set();
    if (r) return std::move(bm25);
  }
  return py::none();
}

py::object create_vs_by_yaml(const py::module_& self, const py::dict& store_classes, py::handle inputs,
                             py::handle config) {
  py::object trace = global(self, "get_langfuse_trace")(config);
  py::list stores;
  py::object kb_id = inputs[py::str("kb_id")];
  py::object info = global(self, "get_collection")(kb_id);
  if (!truthy(info)) {
    std::string message = "kb not exists:" + text_of(kb_id);
    log(self, "error", message);
    raise(PyExc_ValueError, message);
  }
  py::object sparse_name = sparse_vector_name(info);
  py::object registry = global(self, "get_embedding_runnables")();
  py::str embedding_id_key("embedding_id");
  py::str collection_name(text_of(kb_id));
  for (py::handle class_name : global(self, "vs_configs").attr("keys")()) {
    if (!truthy(inputs[embedding_id_key])) inputs[embedding_id_key] = py::str("default_embedding");
    py::object descriptors = registry[inputs[embedding_id_key]];
    for (py::handle descriptor : descriptors) {
      py::object store_class = store_classes[class_name];
      py::object client = global(self, "get_holmvik_client")();
      py::object async_client = global(self, "get_async_holmvik_client")();
      py::object embeddings = descriptor[py::str("embeddings")];
      py::object model_name = descriptor[py::str("model_name")];
      stores.append(store_class(py::arg("client") = client, py::arg("async_client") = async_client,
                                py::arg("embeddings") = embeddings, py::arg("vector_name") = model_name,
                                py::arg("sparse_vector_name") = sparse_name, py::arg("collection_name") = collection_name,
                                py::arg("trace") = trace));
    }
  }
  return std::move(stores);
}

}  // namespace

void define_factory(py::module_& m) {
  py::module_ self = m;
  py::dict store_classes;
  store_classes["Holmvik"] = m.attr("Holmvik");

  m.attr("create_vs_by_yaml") =
      Def(m, "create_vs_by_yaml")
          .params({arg("inputs"), arg("config")})
          .plain([self, store_classes](Args& a) { return create_vs_by_yaml(self, store_classes, a[0], a[1]); });
  m.attr("get_embedding_by_kb") =
      Def(m, "get_embedding_by_kb").params({arg("x")}).plain([self](Args& a) { return get_embedding_by_kb(self, a[0]); });
}

void compose_create_vs(py::module_& m) {
  py::object kb_id_text = Def(m, "kb_id_text").params({arg("x")}).plain([](Args& a) -> py::object {
    return py::str(text_of(a[0][py::str("kb_id")]));
  });
  py::dict first;
  first["kb_id"] = kb_id_text;
  py::object sequence = m.attr("RunnableSequence")(first, m.attr("RunnablePassthrough")(m.attr("get_embedding_by_kb")),
                                                   m.attr("RunnableLambda")(m.attr("create_vs_by_yaml")));
  sequence.attr("name") = py::str("configurable_create_vs");
  m.attr("create_vs") = sequence;
}

}  // namespace corvane::nodevault
