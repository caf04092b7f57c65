// Module corvane.tabulon: question-to-SQL helpers. Database metadata from
// Redis, schema text for the model, its table choice read back, SQL taken
// from its answer and restricted to one agent's rows, the SQL service's
// client, and the result shaped for the answer.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "common/module.h"
#include "shared/http_call.h"

namespace corvane::tabulon {

// Key texts that one file alone reads are defined in that file, in a struct
// of its own that the State holds (see the end of State).
struct MetadataKeys;  // metadata.cc
struct TableKeys;     // tables.cc
struct SchemaKeys;    // schema.cc
struct SqlTextKeys;   // sql_text.cc
struct ShapingKeys;   // shaping.cc
struct ClientKeys;    // client.cc
Ref<const MetadataKeys> make_metadata_keys();
Ref<const TableKeys> make_table_keys();
Ref<const SchemaKeys> make_schema_keys();
Ref<const SqlTextKeys> make_sql_text_keys();
Ref<const ShapingKeys> make_shaping_keys();
Ref<const ClientKeys> make_client_keys();

struct State {
  explicit State(const py::module_& m)
      : http(m),
        get_redis_data(m, "get_redis_data"),
        get_global_config_info(m, "get_global_config_info"),
        get_data_srcs_info(m, "get_data_srcs_info") {}

  HttpDeadline http;  // bounds each SQL service call as a whole

  // Read at each call: a host (or a test) may replace them.
  Global get_redis_data, get_global_config_info, get_data_srcs_info;

  // Taken once at import.
  py::object logger, dumps, requests;
  py::object sql_execute_error, db_api_error, db_timeout_error, db_info_error, no_retrival_error;

  // Key texts that several files read: Redis hashes and record keys, chain
  // state and results.
  Key dbs{"dbs"}, tables{"tables"}, data_src_id{"data_src_id"}, data_src_type{"data_src_type"}, db_name{"db_name"},
      metadata{"metadata"}, data_src_data{"data_src_data"};
  Key sql{"sql"}, data{"data"}, offset{"offset"}, limit{"limit"}, empty{""};

  // Each file's own key texts, made with the State and released with it.
  Ref<const MetadataKeys> metadata_keys = make_metadata_keys();
  Ref<const TableKeys> table_keys = make_table_keys();
  Ref<const SchemaKeys> schema_keys = make_schema_keys();
  Ref<const SqlTextKeys> sql_text_keys = make_sql_text_keys();
  Ref<const ShapingKeys> shaping_keys = make_shaping_keys();
  Ref<const ClientKeys> client_keys = make_client_keys();
};

// The (key, value) pairs of a mapping, in its order (its own items()).
std::vector<std::pair<py::object, py::object>> items(py::handle mapping);

// The databases schema the first recalled node carries in its metadata:
// IndexError when no node was recalled, KeyError when the node has none.
py::object recalled_schema(const State& s, py::handle nodes);

// Each publishes its functions; their names are bound first, in the
// module's order (module.cc).
void define_metadata(py::module_& m, const Ref<State>& s);  // data sources, databases
void define_tables(py::module_& m, const Ref<State>& s);    // table_meta_info
void define_schema(py::module_& m, const Ref<State>& s);    // schema text, table choice
void define_sql_text(py::module_& m, const Ref<State>& s);  // extraction, filter, names
void define_shaping(py::module_& m, const Ref<State>& s);   // result, display, record
py::object sql_client_class(py::module_& m, const Ref<State>& s);

}  // namespace corvane::tabulon
