#include "nodevault/nodevault.h"

namespace corvane::nodevault {

void bind_names(py::module_& m) {
  publish(m, "get_embedding_runnables", import_relative(m, "embeddings").attr("get_embedding_runnables"));
  publish(m, "save_wholepage_as_payload_to_vs", import_relative(m, "wholepage").attr("save_wholepage_as_payload_to_vs"));

  publish(m, "get_configs", import_attr("configs", "get_configs"));
  for (const char* name : {"get_redis_data", "get_collection", "collection_exists", "upsert_sparse_vecotr"})
    publish(m, name, import_attr("utils.dbs", name));
  for (const char* name : {"get_holmvik_client", "get_async_holmvik_client", "minio_client", "opensearch_client", "config"})
    publish(m, name, import_attr("utils.connections", name));
  publish(m, "OpenSearchUpdateException", import_attr("utils.exceptions", "OpenSearchUpdateException"));
  publish(m, "logger", import_attr("utils.logger", "logger"));
  publish(m, "get_langfuse_trace", import_attr("utils.langfuse_tools", "get_langfuse_trace"));
  publish(m, "Holmvik", import_attr("community.vectorstores.holmvik", "Holmvik"));

  for (const char* name : {"RunnableLambda", "RunnablePassthrough", "RunnableBranch", "RunnableSequence"})
    publish(m, name, import_attr("langchain_core.runnables", name));
  publish(m, "chain_decorator", import_attr("langchain_core.runnables", "chain"));
  publish(m, "VectorParams", import_attr("holm_vik_client.http.models", "VectorParams"));
  publish(m, "Distance", import_attr("holm_vik_client.http.models", "Distance"));
  publish(m, "OpenSearchException", import_attr("opensearchpy.exceptions", "OpenSearchException"));
  publish(m, "NotFoundError", import_attr("opensearchpy.exceptions", "NotFoundError"));
  publish(m, "requests", import("requests"));
  publish(m, "b64decode", import_attr("base64", "b64decode"));
  publish(m, "BytesIO", import_attr("io", "BytesIO"));
  publish(m, "time", import("time"));
  // The image upload's per-try deadline: a timer thread, and the pool
  // classes whose connections it can shut down.
  publish(m, "threading", import("threading"));
  publish(m, "HTTPConnectionPool", import_attr("urllib3.connectionpool", "HTTPConnectionPool"));
  publish(m, "HTTPSConnectionPool", import_attr("urllib3.connectionpool", "HTTPSConnectionPool"));
}

}  // namespace corvane::nodevault

CORVANE_MODULE(nodevault, m) {
  using namespace corvane::nodevault;
  bind_names(m);
  py::object get_configs = m.attr("get_configs");
  corvane::publish(m, "vs_configs", get_configs("configurables").attr("get")("vectorstores"));
  corvane::publish(m, "qor_service_config", get_configs("service").attr("get")("qor_service"));
  define_factory(m);
  define_chunks(m);
  define_nodes(m);
  compose_create_vs(m);
  compose_save_to_vs(m);
  define_images(m);
  define_search_index(m);
}
