// Module corvane.tabulon: question-to-SQL helpers for the host's chain.
// Importing it binds its names and reads nothing: no configuration, no
// Redis, no client is made.
#include <stdexcept>
#include <string>

#include "tabulon/tabulon.h"

namespace corvane::tabulon {

namespace {

const Import kImports[] = {
    {"os", "os", nullptr, AtImport},
    {"re", "re", nullptr, AtImport},
    {"json", "json", nullptr, AtImport},
    {"requests", "requests", nullptr, AtImport},
    {"Optional", "typing", "Optional", AtImport},
    {"List", "typing", "List", AtImport},
    {"redis_hget", "utils.dbs", "redis_hget", AtImport},
    {"get_redis_data", "utils.dbs", "get_redis_data", PerCall},
    {"logger", "utils.logger", "logger", AtImport},
    {"SqlExceuteError", "utils.exceptions", "SqlExceuteError", AtImport},
    {"DBAPIError", "utils.exceptions", "DBAPIError", AtImport},
    {"DBTimeoutError", "utils.exceptions", "DBTimeoutError", AtImport},
    {"DBInfoError", "utils.exceptions", "DBInfoError", AtImport},
    {"NoRetrivalError", "utils.exceptions", "NoRetrivalError", AtImport},
    {"get_now_time", "utils.tools", "get_now_time", AtImport},
    {"get_global_config_info", "app.admin_operation", "get_global_config_info", PerCall},
};

// The functions, in the order the module defines them.
constexpr const char* kFunctions[] = {
    "select_tables",
    "get_data_srcs_info",
    "get_dbs_meta_info",
    "get_sql_related_filed_info",
    "get_sql_related_db_info",
    "get_tables_meta_info",
    "get_data_source_id",
    "reget_data_source_id",
    "get_data_source_id_from_recall",
    "get_data_source_name",
    "get_data_source_type",
    "get_tables_meta_info_from_recall",
    "get_table_schema_and_rules",
    "get_table_schema",
    "get_table_agent_id_filed_name",
    "is_sql_statement",
    "sql_extract",
    "get_show_type",
    "post_handle_add_agent_id",
    "make_sql_chain_metadata_response",
    "sql_json_extract",
    "sql_json_2_md",
};

}  // namespace

std::vector<std::pair<py::object, py::object>> items(py::handle mapping) {
  std::vector<std::pair<py::object, py::object>> out;
  for (py::handle pair : py::iter(mapping.attr("items")())) {
    py::tuple kv = py::reinterpret_borrow<py::tuple>(pair);
    out.emplace_back(kv[0], kv[1]);
  }
  return out;
}

void define(py::module_& m) {
  bind_imports(m, kImports);
  Ref<State> s = make_state<State>(m, m);
  s->logger = m.attr("logger");
  s->dumps = m.attr("json").attr("dumps");
  s->requests = m.attr("requests");
  s->sql_execute_error = m.attr("SqlExceuteError");
  s->db_api_error = m.attr("DBAPIError");
  s->db_timeout_error = m.attr("DBTimeoutError");
  s->db_info_error = m.attr("DBInfoError");
  s->no_retrival_error = m.attr("NoRetrivalError");

  publish(m, "SelfSQLDatabase", sql_client_class(m, s));
  // A module global keeps the place of its first binding: the functions'
  // names are bound in the module's order first, then each file's
  // definitions take their places.
  for (const char* name : kFunctions) publish(m, name, py::none());
  define_metadata(m, s);
  define_tables(m, s);
  define_schema(m, s);
  define_sql_text(m, s);
  define_shaping(m, s);
  // A name bound in the order above but defined by no file would be
  // published as None: the import fails instead.
  for (const char* name : kFunctions)
    if (m.attr(name).is_none()) throw std::logic_error(std::string("corvane.tabulon defines no ") + name);
}

}  // namespace corvane::tabulon

CORVANE_MODULE(tabulon, m) { corvane::tabulon::define(m); }
