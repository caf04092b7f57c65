// Module corvane.embeddings: the registry of embedding models (internal
// models from the configuration, registered models from Redis), the
// query-embedding step of every model descriptor, client construction from
// registrations, and the similarity helpers.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/module.h"
#include "common/secrets.h"

namespace corvane::embeddings {

// Everything the module's functions share from import to the end of the
// process.
struct State {
  explicit State(const py::module_& m)
      : module(m),
        get_redis_data(m, "get_redis_data"),
        hscan_redis_data(m, "hscan_redis_data"),
        internal_embeddings(m, "internal_embeddings") {}

  ModuleRef module;  // weakly: the module owns this state

  // Taken once at import.
  py::object logger, application_error, mapping_type, runnable_passthrough, chain_decorator, copy;
  py::object local_openai_embeddings, azure_openai_embeddings, openai_embeddings, baichuan_embeddings,
      minimax_embeddings;
  // Read at each call, so a host (or a test) that replaces them is heard.
  Global get_redis_data, hscan_redis_data, internal_embeddings;

  py::object embed_query;     // the step at the end of every descriptor runnable
  py::object placeholder_key; // the API key given to Xinference servers, which take none
  py::dict runnables;         // embedding_runnables: one object for the whole process
  py::list internal;          // internal_embeddings as built at import
  py::object version;         // stamp of the registrations last read

  // Credentials from the configuration (internal models, rerankers), kept
  // out of every log line.
  std::vector<std::string> secrets;

  // Rebuilds one at a time; a nested call on the rebuilding thread gets the
  // registry as it stands.
  SharedLock lock;
  // Outcome of the last finished stamp check: how many have finished, and
  // the error of the last one when it failed. A caller that waited while a
  // check failed gets that error at once instead of queueing for its own.
  std::uint64_t checks_finished = 0;
  py::object last_failure;

  // Key texts.
  Key query{"query"}, model{"model"}, embeddings{"embeddings"}, model_name{"model_name"}, model_id{"model_id"},
      dimension{"dimension"}, length{"length"}, batch_size{"batch_size"}, cls{"class"}, runnable{"runnable"},
      internal_embedding{"internal_embedding"}, default_embedding{"default_embedding"},
      internal_model{"Tessaly_Text_Embedding_Model"};
};

// A registration record with the Redis field it came from.
struct Record {
  py::str field;
  py::object record;
};

// embed_query: the awaiting step at the end of every descriptor runnable.
py::object define_embed_query(py::module_& m, const Ref<State>& state);

// RunnablePassthrough.assign(model=<binder of `client`>) | embed_query
py::object descriptor_runnable(State& s, py::object client);

// get_embedding_instance_by_class(class_name, params)
py::object define_client_factory(py::module_& m, const Ref<State>& state);
// The client for `class_name` and `params`; `*reading` names the setting
// being read when an error is raised.
py::object make_client(State& s, py::handle class_name, py::handle params, std::string* reading);

// fetch_embedding_params()
py::object define_fetch(py::module_& m, const Ref<State>& state);
// The registration records, each with its Redis field; a registration that
// cannot be read is logged and left out.
std::vector<Record> fetch_records(State& s);

// get_embedding_runnables()
py::object define_get_embedding_runnables(py::module_& m, const Ref<State>& state);

void define_similarity(py::module_& m, const Ref<State>& state);

// Logging of faulty registrations.
//
// One line naming the Redis field, the model id (when known) and the field
// at fault, with the error's class and text (`why`, a peer's text) cleared of
// every credential of the module and of `secrets`.
void log_fault(State& s, const std::string& field, py::handle model_id, const std::string& at, const std::string& why,
               const std::vector<std::string>& secrets);
// The class and text of a captured error, for log_fault.
std::string describe(py::error_already_set& e);

}  // namespace corvane::embeddings
