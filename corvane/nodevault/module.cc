// Module corvane.nodevault: imports, settings and the order in which the
// storing functions and runnables are made.
#include "nodevault/nodevault.h"

namespace {

using corvane::AtImport;
using corvane::PerCall;

// Clients, Redis and collection helpers, settings and the registry are read
// per call: hosts and tests replace them. Library classes and the sibling's
// function are taken once.
const corvane::Import kImports[] = {
    {"get_embedding_runnables", ".embeddings", "get_embedding_runnables", PerCall},
    {"save_wholepage_as_payload_to_vs", ".wholepage", "save_wholepage_as_payload_to_vs", AtImport},
    {"get_configs", "configs", "get_configs", AtImport},
    {"get_redis_data", "utils.dbs", "get_redis_data", PerCall},
    {"get_collection", "utils.dbs", "get_collection", PerCall},
    {"collection_exists", "utils.dbs", "collection_exists", PerCall},
    {"upsert_sparse_vecotr", "utils.dbs", "upsert_sparse_vecotr", PerCall},
    {"get_holmvik_client", "utils.connections", "get_holmvik_client", PerCall},
    {"get_async_holmvik_client", "utils.connections", "get_async_holmvik_client", PerCall},
    {"opensearch_client", "utils.connections", "opensearch_client", PerCall},
    {"config", "utils.connections", "config", PerCall},
    {"OpenSearchUpdateException", "utils.exceptions", "OpenSearchUpdateException", AtImport},
    {"logger", "utils.logger", "logger", AtImport},
    {"get_langfuse_trace", "utils.langfuse_tools", "get_langfuse_trace", PerCall},
    {"Holmvik", "community.vectorstores.holmvik", "Holmvik", AtImport},
    {"RunnableLambda", "langchain_core.runnables", "RunnableLambda", AtImport},
    {"RunnablePassthrough", "langchain_core.runnables", "RunnablePassthrough", AtImport},
    {"RunnableBranch", "langchain_core.runnables", "RunnableBranch", AtImport},
    {"RunnableSequence", "langchain_core.runnables", "RunnableSequence", AtImport},
    {"RunnableParallel", "langchain_core.runnables", "RunnableParallel", AtImport},
    {"chain_decorator", "langchain_core.runnables", "chain", AtImport},
    {"VectorParams", "holm_vik_client.http.models", "VectorParams", AtImport},
    {"Distance", "holm_vik_client.http.models", "Distance", AtImport},
    {"OpenSearchException", "opensearchpy.exceptions", "OpenSearchException", AtImport},
    {"NotFoundError", "opensearchpy.exceptions", "NotFoundError", AtImport},
    {"urandom", "os", "urandom", AtImport},
    // The image upload.
    {"minio_client", "utils.connections", "minio_client", PerCall},
    {"requests", "requests", nullptr, PerCall},
    {"b64decode", "base64", "b64decode", AtImport},
    {"BytesIO", "io", "BytesIO", AtImport},
    {"time", "time", nullptr, PerCall},
};

}  // namespace

namespace corvane::nodevault {

// Two kinds of members are filled here. The first group is copied out of the module with attr(),
// so each of those names must already be bound on `m`, and replacing one on the module later has
// no effect on this State. The second group receives only the module and a name and is looked up
// at each call, so a replaced global is heard.
State::State(const py::module_& m)
    : logger(m.attr("logger")),
      OpenSearchException(m.attr("OpenSearchException")),
      NotFoundError(m.attr("NotFoundError")),
      OpenSearchUpdateException(m.attr("OpenSearchUpdateException")),
      VectorParams(m.attr("VectorParams")),
      DOT(m.attr("Distance").attr("DOT")),
      urandom(m.attr("urandom")),
      save_wholepage_as_payload_to_vs(m.attr("save_wholepage_as_payload_to_vs")),
      RunnableSequence(m.attr("RunnableSequence")),
      b64decode(m.attr("b64decode")),
      BytesIO(m.attr("BytesIO")),
      get_embedding_runnables(m, "get_embedding_runnables"),
      get_redis_data(m, "get_redis_data"),
      get_collection(m, "get_collection"),
      collection_exists(m, "collection_exists"),
      upsert_sparse_vecotr(m, "upsert_sparse_vecotr"),
      get_holmvik_client(m, "get_holmvik_client"),
      get_async_holmvik_client(m, "get_async_holmvik_client"),
      opensearch_client(m, "opensearch_client"),
      config(m, "config"),
      get_langfuse_trace(m, "get_langfuse_trace"),
      vs_configs(m, "vs_configs"),
      qor_service_config(m, "qor_service_config"),
      minio_client(m, "minio_client"),
      requests(m, "requests"),
      time(m, "time"),
      upload_image_via_api(m, "_upload_image_via_api"),
      http(m) {
  // The one known vector-store class.
  store_classes["Holmvik"] = m.attr("Holmvik");
  // Runs in the body because it reads the key texts, which are members declared after the ones
  // listed above and must be built first. The order returned is the order node_point writes the
  // fields after doc_id and doc_name. A node lacking is_title and page_number, for instance, is
  // stored with False and None for them.
  node_record = document_node_fields(*this);
}

void define(py::module_& m) {
  // Has to come first: the get_configs lookup below and State's constructor both read these names
  // back as module attributes.
  bind_imports(m, kImports);
  // Both settings lambdas capture this local by reference, so they are valid only while define is
  // running.
  py::object get_configs = m.attr("get_configs");
  // A missing entry gives None and fails only the calls that need it.
  publish(m, "vs_configs", needs_configuration(m, "configurables.vectorstores", [&] {
            return get(get_configs("configurables"), "vectorstores");
          }));
  publish(m, "qor_service_config",
          needs_configuration(m, "service.qor_service", [&] { return get(get_configs("service"), "qor_service"); }));
  // One State serves all the steps below; the function bodies capture the Ref by value, which
  // keeps it alive after define returns.
  Ref<State> s = make_state<State>(m, m);
  define_factory(m, s);
  define_chunks(m, s);
  // The steps made here check every document before sending points in batches of 64, so 130 points
  // go out as 64, 64 and 2. check_and_store_nodes returns its input unchanged for the next step.
  define_nodes(m, s);
  compose_create_vs(m, s);
  compose_save_to_vs(m, s);
  // State already names _upload_image_via_api although it is published only here; that works
  // because the name is looked up at the call.
  define_images(m, s);
  // save_to_os takes update_opensearch_index_document back from the module as soon as it is
  // published, so replacing that attribute later does not change save_to_os. With to_opensearch
  // set, save_to_os yields None; otherwise its input passes through.
  define_search_index(m, s);
}

}  // namespace corvane::nodevault

CORVANE_MODULE(nodevault, m) { corvane::nodevault::define(m); }
