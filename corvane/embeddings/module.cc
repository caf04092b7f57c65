// Import of corvane.embeddings: binds the host names, builds the internal
// models, fills the registry (reading Redis), then builds the rerankers and
// the sparse "bm25" embedding. Any error fails the import.
#include "embeddings/embeddings.h"

namespace corvane::embeddings {

Host bind_host(py::module_& m) {
  Host h;
  h.logger = publish(m, "logger", import_attr("utils.logger", "logger"));
  h.get_configs = publish(m, "get_configs", import_attr("configs", "get_configs"));
  h.get_redis_data = publish(m, "get_redis_data", import_attr("utils.dbs", "get_redis_data"));
  h.hscan_redis_data = publish(m, "hscan_redis_data", import_attr("utils.dbs", "hscan_redis_data"));
  h.local_openai_embeddings =
      publish(m, "LocalOpenAIEmbeddings", import_attr("community.embeddings", "LocalOpenAIEmbeddings"));
  for (const char* name : {"LocalRerankEmbeddings", "XinferenceReranker", "SparseEmbedding"})
    publish(m, name, import_attr("community.embeddings", name));
  h.azure_openai_embeddings =
      publish(m, "AzureOpenAIEmbeddings", import_attr("langchain_community.embeddings", "AzureOpenAIEmbeddings"));
  h.openai_embeddings = publish(m, "OpenAIEmbeddings", import_attr("langchain_community.embeddings", "OpenAIEmbeddings"));
  h.baichuan_embeddings =
      publish(m, "BaichuanTextEmbeddings", import_attr("langchain_community.embeddings", "BaichuanTextEmbeddings"));
  h.minimax_embeddings = publish(m, "MiniMaxEmbeddings", import_attr("langchain_community.embeddings", "MiniMaxEmbeddings"));
  h.runnable_passthrough = publish(m, "RunnablePassthrough", import_attr("langchain_core.runnables", "RunnablePassthrough"));
  h.chain_decorator = publish(m, "chain_decorator", import_attr("langchain_core.runnables", "chain"));
  return h;
}

namespace {

py::object embeddings_section(const Host& h) { return h.get_configs(py::str("configurables"))[py::str("embeddings")]; }

py::dict internal_descriptor(Registry& r, py::handle entry) {
  py::object client = r.client_factory(py::str("LocalOpenAIEmbeddings"), entry);
  py::dict d;
  d["model_name"] = entry[py::str("model_name")];
  d["runnable"] = descriptor_runnable(r.module, r.host, r.embed_query, client);
  d["embeddings"] = client;
  d["dimension"] = entry[py::str("length")];
  d["model_id"] = py::str("internal_embedding");
  return d;
}

py::dict build_rerankers(py::module_& m, py::handle entries) {
  py::object local = m.attr("LocalRerankEmbeddings");
  py::object xinference = m.attr("XinferenceReranker");
  py::dict rerankers;
  for (py::handle entry : entries) {
    py::object type = entry[py::str("type")];
    py::object cls;
    const char* base = nullptr;
    const char* key = nullptr;
    if (type.equal(py::str("LocalRerankEmbeddings"))) {
      cls = local, base = "openai_api_base", key = "openai_api_key";
    } else if (type.equal(py::str("XinferenceReranker"))) {
      cls = xinference, base = "xinference_api_base", key = "xinference_api_key";
    } else {
      continue;
    }
    py::dict kwargs;
    for (const char* name : {"model_name", base, key, "rerank_input_point_num"}) kwargs[py::str(name)] = entry[py::str(name)];
    py::object client = cls(**kwargs);
    rerankers[entry[py::str("model_name")]] = client;
  }
  return rerankers;
}

}  // namespace

void define(py::module_& m) {
  auto r = std::make_shared<Registry>();
  r->module = m;
  r->host = bind_host(m);
  const Host& h = r->host;

  r->embed_query = publish(m, "embed_query", define_embed_query(m, h));
  r->client_factory = publish(m, "get_embedding_instance_by_class", define_client_factory(m, h));

  py::object section = embeddings_section(h);
  py::object params = publish(m, "internal_embedding_params", section[py::str("LocalOpenAIEmbeddings")]);
  for (py::handle entry : params) r->internal.append(internal_descriptor(*r, entry));
  publish(m, "internal_embeddings", r->internal);

  for (const char* id : kInternalIds) r->runnables[py::str(id)] = r->internal;
  publish(m, "embedding_runnables", r->runnables);

  define_similarity(m);

  r->version = publish(m, "version", py::str(""));

  // Xinference servers take no key of their own; the clients still send one.
  py::object placeholder_key = section.attr("get")(py::str("xinference_placeholder_key"), py::str("tilbrune"));
  r->fetch = publish(m, "fetch_embedding_params", define_fetch(m, h, placeholder_key));
  py::object get_runnables = publish(m, "get_embedding_runnables", define_get_embedding_runnables(m, r));
  get_runnables();

  py::object reranker_entries = publish(m, "rerank_embedding_models", section[py::str("reranker")]);
  publish(m, "rerank_embeddings", build_rerankers(m, reranker_entries));

  py::dict bm25;
  bm25["runnable"] = descriptor_runnable(m, h, r->embed_query, m.attr("SparseEmbedding")(py::str("bm25")));
  publish(m, "bm25_embedding", bm25);
}

}  // namespace corvane::embeddings

CORVANE_MODULE(embeddings, m) { corvane::embeddings::define(m); }
