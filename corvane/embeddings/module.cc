// Import of corvane.embeddings: binds the outside names, builds the internal
// models, fills the registry (reading Redis), then builds the rerankers and
// the sparse "bm25" embedding. Any error fails the import.
#include "embeddings/embeddings.h"

namespace corvane::embeddings {

// Rows give the name bound in this module, the module it comes from, the attribute there, and when
// it is taken. The PerCall names are the Redis readers that State holds as Global members.
const Import kImports[] = {
    {"logger", "utils.logger", "logger", AtImport},
    {"get_configs", "configs", "get_configs", AtImport},
    {"ApplicationError", "utils.exceptions", "ApplicationError", AtImport},
    {"get_redis_data", "utils.dbs", "get_redis_data", PerCall},
    {"hscan_redis_data", "utils.dbs", "hscan_redis_data", PerCall},
    {"LocalOpenAIEmbeddings", "community.embeddings", "LocalOpenAIEmbeddings", AtImport},
    {"LocalRerankEmbeddings", "community.embeddings", "LocalRerankEmbeddings", AtImport},
    {"XinferenceReranker", "community.embeddings", "XinferenceReranker", AtImport},
    {"SparseEmbedding", "community.embeddings", "SparseEmbedding", AtImport},
    {"AzureOpenAIEmbeddings", "langchain_community.embeddings", "AzureOpenAIEmbeddings", AtImport},
    {"OpenAIEmbeddings", "langchain_community.embeddings", "OpenAIEmbeddings", AtImport},
    {"BaichuanTextEmbeddings", "langchain_community.embeddings", "BaichuanTextEmbeddings", AtImport},
    {"MiniMaxEmbeddings", "langchain_community.embeddings", "MiniMaxEmbeddings", AtImport},
    {"RunnablePassthrough", "langchain_core.runnables", "RunnablePassthrough", AtImport},
    {"chain_decorator", "langchain_core.runnables", "chain", AtImport},
    {"Mapping", "collections.abc", "Mapping", AtImport},
    {"copy", "copy", "copy", AtImport},
};

namespace {

// Copies the bound names into the state, so it has to follow bind_imports and come before the
// first make_client, which finds its class in these members.
void take_imports(State& s, const py::module_& m) {
  s.logger = m.attr("logger");
  s.application_error = m.attr("ApplicationError");
  s.mapping_type = m.attr("Mapping");
  s.copy = m.attr("copy");
  s.runnable_passthrough = m.attr("RunnablePassthrough");
  s.chain_decorator = m.attr("chain_decorator");
  s.local_openai_embeddings = m.attr("LocalOpenAIEmbeddings");
  s.azure_openai_embeddings = m.attr("AzureOpenAIEmbeddings");
  s.openai_embeddings = m.attr("OpenAIEmbeddings");
  s.baichuan_embeddings = m.attr("BaichuanTextEmbeddings");
  s.minimax_embeddings = m.attr("MiniMaxEmbeddings");
}

// Calls get_configs afresh each time, so two calls may return different settings.
py::object embeddings_section(const py::module_& m) {
  return needs_configuration(m, "configurables.embeddings", [&] {
    return py::object(m.attr("get_configs")(py::str("configurables"))[py::str("embeddings")]);
  });
}

// Describes one internal model by building its client from the same entry. The entry's "length"
// becomes "dimension", and all internal models share one model_id, so model_name is what tells
// them apart.
py::dict internal_descriptor(State& s, py::handle entry) {
  std::string reading;
  py::object client = make_client(s, py::str("LocalOpenAIEmbeddings"), entry, &reading);
  py::dict d;
  set_item(d, s.model_name, entry[s.model_name]);
  set_item(d, s.runnable, descriptor_runnable(s, client));
  set_item(d, s.embeddings, client);
  set_item(d, s.dimension, entry[s.length]);
  set_item(d, s.model_id, s.internal_embedding);
  return d;
}

// Makes a client for each entry of a known type, keyed by its model_name; a later entry with the
// same name replaces the earlier one.
py::dict build_rerankers(State& s, const py::module_& m, py::handle entries) {
  py::object local = m.attr("LocalRerankEmbeddings");
  py::object xinference = m.attr("XinferenceReranker");
  py::dict rerankers;
  for (py::handle entry : entries) {
    py::object type = entry[py::str("type")];
    py::object cls;
    const char* base = nullptr;
    const char* key = nullptr;
    if (is_text(type, "LocalRerankEmbeddings")) {
      cls = local, base = "openai_api_base", key = "openai_api_key";
    } else if (is_text(type, "XinferenceReranker")) {
      cls = xinference, base = "xinference_api_base", key = "xinference_api_key";
    } else {
      // An entry of another type is skipped before its other settings are read, so they may be
      // missing.
      continue;
    }
    py::dict kwargs;
    // For XinferenceReranker this reads model_name, xinference_api_base, xinference_api_key and
    // rerank_input_point_num, each passed on under the same name.
    for (const char* name : {"model_name", base, key, "rerank_input_point_num"})
      set_item(kwargs, py::str(name), entry[py::str(name)]);
    py::object client = call(cls, py::tuple(), kwargs);
    set_item(rerankers, entry[s.model_name], client);
  }
  return rerankers;
}

}  // namespace

// The order matters: imports are bound before the state copies them, embed_query exists before
// descriptors are built on it, and the internal models, credentials and placeholder key are in
// place before the registry's first fill.
void define(py::module_& m) {
  bind_imports(m, kImports);
  Ref<State> state = make_state<State>(m, m);
  State& s = *state;
  take_imports(s, m);

  s.embed_query = publish(m, "embed_query", define_embed_query(m, state));
  publish(m, "get_embedding_instance_by_class", define_client_factory(m, state));

  py::object section = embeddings_section(m);
  py::object params = publish(m, "internal_embedding_params", section[py::str("LocalOpenAIEmbeddings")]);
  for (py::handle entry : params) s.internal.append(internal_descriptor(s, entry));
  collect_credentials(params, s.secrets);
  publish(m, "internal_embeddings", s.internal);

  // Both keys lead to the same list object, so a change to it shows under either.
  set_item(s.runnables, s.internal_embedding, s.internal);
  set_item(s.runnables, s.default_embedding, s.internal);
  publish(m, "embedding_runnables", s.runnables);

  define_similarity(m, state);

  s.version = publish(m, "version", py::str(""));

  // Xinference servers take no key of their own; the clients still send one.
  s.placeholder_key = get_or(section, "xinference_placeholder_key", py::str("tilbrune"));
  // The rerankers' keys are kept out of log lines from the first fill on;
  // their list itself is read (and required) after that fill.
  collect_credentials(get(section, "reranker"), s.secrets);
  publish(m, "fetch_embedding_params", define_fetch(m, state));
  py::object get_runnables = publish(m, "get_embedding_runnables", define_get_embedding_runnables(m, state));
  // The first fill goes through the published function itself; its result is dropped because the
  // call is made for the registry it fills.
  get_runnables();

  // The rerankers come from the configuration as it stands now, read again.
  py::object reranker_entries = publish(m, "rerank_embedding_models", embeddings_section(m)[py::str("reranker")]);
  // This second reading may bring keys the first did not have, so they are collected before the
  // clients that use them are built.
  collect_credentials(reranker_entries, s.secrets);
  publish(m, "rerank_embeddings", build_rerankers(s, m, reranker_entries));

  py::dict bm25;
  // Gives the sparse embedding the same kind of runnable as the models, but it is kept out of
  // `runnables` and carries no name, id or dimension.
  set_item(bm25, s.runnable, descriptor_runnable(s, m.attr("SparseEmbedding")(py::str("bm25"))));
  publish(m, "bm25_embedding", bm25);
}

}  // namespace corvane::embeddings

CORVANE_MODULE(embeddings, m) { corvane::embeddings::define(m); }
