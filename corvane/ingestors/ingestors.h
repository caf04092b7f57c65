// Module corvane.ingestors: documents from a file or web addresses, through
// the loader a call chooses (by the run configuration, a client's records in
// Redis or the file's extension) or the external document parser, stamped
// with chunk metadata.
#pragma once

#include "common/module.h"
#include "shared/chunk_record.h"
#include "shared/configured_chains.h"
#include "shared/http_call.h"
#include "shared/position_uuid.h"

namespace corvane::ingestors {

// The chunk metadata's keys come from the shared record (shared/chunk_record.h).
struct State : ChunkRecordKeys {
  explicit State(const py::module_& m);

  // Read at each call as module globals: the tables and functions the host
  // may replace, and the outside names a test may.
  ModuleRef self;  // its namespace holds the loader classes bound below
  Global loader_name_mapping, loader_types, host_loaders, loader_fn, get_client_loader_config,
      default_loader_name_config, redis_key_exists, getall_redis_data, requests, io, transformer;
  py::object logger, json_loads, json_error, application_error, document;
  py::tuple parser_timeout;  // (connect, read) seconds of one parser request
  HttpDeadline http;         // bounds each parser request as a whole: connect + read

  Key loader_name{"loader_name"}, file_path{"file_path"}, urls{"urls"}, client_id{"client_id"};
  Key configurable{"configurable"}, loader_type{"loader_type"}, loader_api_server{"loader_api_server"};
  Key name{"name"}, status{"status"}, config{"config"}, suffix{"suffix"}, default_suffix{"defaultSuffix"};
  Key metadata{"metadata"}, page_content{"page_content"}, docs{"docs"};
  Key open{"open"}, auto_{"auto"}, lower{"lower"}, get{"get"};
};

// The fixed table from loader display name to loader class name.
py::dict loader_name_table();

void define_choice(py::module_& m, const Ref<State>& s);   // route, get_client_loader_config
void define_loading(py::module_& m, const Ref<State>& s);  // loader
void define_parser(py::module_& m, const Ref<State>& s);   // call_api
void define_steps(py::module_& m, const Ref<State>& s);    // check_loader_type, insert_metadata
void compose(py::module_& m, const Ref<State>& s);         // loader_chains ... document_loader

}  // namespace corvane::ingestors
