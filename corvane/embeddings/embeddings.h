// Module corvane.embeddings: the registry of embedding models (internal
// models from the configuration, registered models from Redis), the
// query-embedding step of every model descriptor, client construction from
// registrations, and the similarity helpers.
#pragma once

#include <memory>
#include <mutex>

#include "common/module.h"

namespace corvane::embeddings {

// The registry ids that always name the internal models.
inline constexpr const char* kInternalIds[] = {"internal_embedding", "default_embedding"};

// Host and library names the module binds when it is imported.
struct Host {
  py::object logger, get_configs, get_redis_data, hscan_redis_data;
  py::object local_openai_embeddings, azure_openai_embeddings, openai_embeddings, baichuan_embeddings,
      minimax_embeddings;
  py::object runnable_passthrough, chain_decorator;
};

Host bind_host(py::module_& m);

// embed_query: the awaiting step at the end of every descriptor runnable.
py::object define_embed_query(py::module_& m, const Host& host);

// RunnablePassthrough.assign(model=<binder of `client`>) | embed_query
py::object descriptor_runnable(py::module_& m, const Host& host, py::object embed_query, py::object client);

// get_embedding_instance_by_class(class_name, params)
py::object define_client_factory(py::module_& m, const Host& host);

// fetch_embedding_params(); `placeholder_key` is the API key given to
// Xinference servers, which take none of their own.
py::object define_fetch(py::module_& m, const Host& host, py::object placeholder_key);

// The shared registry and what rebuilding it needs.
struct Registry {
  py::module_ module;
  Host host;
  py::object embed_query, client_factory, fetch;
  py::dict runnables;  // embedding_runnables: one object for the whole process
  py::list internal;   // internal_embeddings
  py::object version;  // stamp of the registrations last read
  // Serialises rebuilds: a reader on another thread must never meet the
  // registry half rebuilt, and two rebuilds must not interleave.
  std::mutex rebuild;
};

py::object define_get_embedding_runnables(py::module_& m, std::shared_ptr<Registry> registry);

void define_similarity(py::module_& m);

}  // namespace corvane::embeddings
