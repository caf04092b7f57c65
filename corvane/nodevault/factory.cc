// create_vs: the vector stores of a knowledge base, one per configured store
// class and per descriptor of the knowledge base's embedding model.
#include "nodevault/nodevault.h"

namespace corvane::nodevault {

void set_embedding_id(const State& s, py::handle x, py::handle kb_id, const std::string& kb_text) {
  // The binding is read for every knowledge base, the special ones included.
  py::object record = s.get_redis_data()(to_str("knowledge_base:" + kb_text), s.embedding_model, py::dict());
  if (equal(kb_id, s.api_summary)) {
    set_item(x, s.embedding_id, s.internal_embedding);
  } else if (truthy(get(record, s.embedding_id)) || app_kb(kb_text)) {
    // An "app" binding holding an empty id keeps it here; create_vs_by_yaml
    // turns it into "default_embedding".
    py::object bound = find(record, s.embedding_id);
    set_item(x, s.embedding_id, bound ? bound : py::object(s.default_embedding));
  } else {
    log_line(s.logger, "info",
             capped("no binding embedding for kb:" + kb_text + " in redis, so use internal_embedding"));
    set_item(x, s.embedding_id, s.internal_embedding);
  }
}

namespace {

py::object sparse_vector_name(const State& s, py::handle info) {
  py::object params = info[s.config_key][s.params];
  py::object sparse = get(params, s.sparse_vectors);
  if (truthy(sparse) && contains(sparse, s.bm25)) return s.bm25;
  return py::none();
}

py::object create_vs_by_yaml(const State& s, py::handle inputs, py::handle config) {
  py::object trace = s.get_langfuse_trace()(config);
  py::list stores;
  py::object kb_id = inputs[s.kb_id];
  py::str kb_text(kb_id);
  py::object info = s.get_collection()(kb_id);
  if (!truthy(info)) {
    std::string message = "kb not exists:" + utf8(kb_text);
    log_line(s.logger, "error", capped(message));
    raise(PyExc_ValueError, message);
  }
  py::object sparse_name = sparse_vector_name(s, info);
  py::object registry = s.get_embedding_runnables()();
  // The model's descriptors are looked up once, at the first store class, so
  // an unknown model fails only when there is a store to make.
  py::object descriptors;
  for (py::handle class_name : s.vs_configs().attr("keys")()) {
    if (!descriptors) {
      if (!truthy(inputs[s.embedding_id])) set_item(inputs, s.embedding_id, s.default_embedding);
      descriptors = registry[inputs[s.embedding_id]];
    }
    for (py::handle descriptor : descriptors) {
      py::object store_class = s.store_classes[class_name];
      py::object client = s.get_holmvik_client()();
      py::object async_client = s.get_async_holmvik_client()();
      py::object embeddings = descriptor[s.embeddings];
      py::object model_name = descriptor[s.model_name];
      stores.append(store_class(py::arg("client") = client, py::arg("async_client") = async_client,
                                py::arg("embeddings") = embeddings, py::arg("vector_name") = model_name,
                                py::arg("sparse_vector_name") = sparse_name, py::arg("collection_name") = kb_text,
                                py::arg("trace") = trace));
    }
  }
  return stores;
}

}  // namespace

void define_factory(py::module_& m, const Ref<State>& s) {
  publish(m, "create_vs_by_yaml",
          Def(m, "create_vs_by_yaml").params({arg("inputs"), arg("config")}).plain([s](Args& a) {
            auto [inputs, config] = a.take<2>();
            return create_vs_by_yaml(*s, inputs, config);
          }));
  publish(m, "get_embedding_by_kb", Def(m, "get_embedding_by_kb").params({arg("x")}).plain([s](Args& a) {
    auto [x] = a.take<1>();
    py::object kb_id = get(x, s->kb_id);
    set_embedding_id(*s, x, kb_id, text_of(kb_id));
    return x;
  }));
}

void compose_create_vs(py::module_& m, const Ref<State>& s) {
  py::object kb_id_text = Def(m, "kb_id_text").params({arg("x")}).plain([s](Args& a) -> py::object {
    auto [x] = a.take<1>();
    return py::str(x[s->kb_id]);
  });
  py::dict first;
  first["kb_id"] = kb_id_text;
  // The pass-through step calls get_embedding_by_kb in place when invoked
  // synchronously; its asynchronous path runs the same function, which reads
  // Redis, off the loop.
  py::object binding = m.attr("get_embedding_by_kb");
  py::object abinding = Def(m, "get_embedding_by_kb").params({arg("x")}).coroutine([s, binding](Args a) {
    auto [x] = a.take<1>();
    return off_loop(s->off_loop, binding, {x});
  });
  py::object sequence = s->RunnableSequence(first, m.attr("RunnablePassthrough")(binding, py::arg("afunc") = abinding),
                                            m.attr("RunnableLambda")(m.attr("create_vs_by_yaml")));
  sequence.attr("name") = py::str("configurable_create_vs");
  publish(m, "create_vs", sequence);
}

}  // namespace corvane::nodevault
