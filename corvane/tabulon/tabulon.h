// Module corvane.tabulon: question-to-SQL helpers. Database metadata from
// Redis, schema text for the model, its table choice read back, SQL taken
// from its answer and restricted to one agent's rows, the SQL service's
// client, and the result shaped for the answer.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "shared/http_call.h"
#include "common/module.h"

namespace corvane::tabulon {

struct State {
  explicit State(const py::module_& m)
      : http(m),
        get_redis_data(m, "get_redis_data"), get_global_config_info(m, "get_global_config_info"),
        get_data_srcs_info(m, "get_data_srcs_info") {}

  HttpDeadline http;  // bounds each SQL service call as a whole

  // Read at each call: a host (or a test) may replace them.
  Global get_redis_data, get_global_config_info, get_data_srcs_info;

  // Taken once at import.
  py::object logger, dumps, requests;
  py::object sql_execute_error, db_api_error, db_timeout_error, db_info_error, no_retrival_error;

  // Redis hashes and record keys.
  Key data_srcs{"data_srcs"}, dbs{"dbs"}, tables{"tables"}, db_ids{"db_ids"}, table_ids{"table_ids"},
      data_src_id{"data_src_id"}, data_src_name{"data_src_name"}, data_src_type{"data_src_type"},
      db_name{"db_name"}, table_name{"table_name"}, table_business_def{"table_business_def"}, fields{"fields"},
      field_id{"field_id"}, name{"name"}, business_def{"business_def"}, enabled{"enabled"},
      binding{"agent_id_binding_field"}, prompts{"table_binding_prompts"}, databases_schema{"databases_schema"},
      db{"db"}, db_id{"db_id"}, table_id{"table_id"}, field{"field"}, metadata{"metadata"},
      data_src_data{"data_src_data"}, dbs_meta_info{"dbs_meta_info"};

  // Chain state and results.
  Key tables_info{"tables_info"}, table_names{"table_names"}, table_max_length{"table_max_length"},
      sql{"sql"}, related{"related_filed_info"}, data{"data"}, headers{"headers"}, headers_id{"headersId"},
      offset{"offset"}, limit{"limit"}, query{"query"}, sql_data{"sql_data"}, sql_data_raw{"sql_data_raw"},
      display_style{"data_display_style"}, show_type{"show_type"}, dbs_in_sql{"dbs_in_sql"},
      recall_nodes{"recall_nodes"}, response_type{"response_type"}, query_info{"data_source_query_info"},
      question_id{"question_id"}, question{"question"}, message{"message"};

  // The answer record's source entry.
  Key show_type_key{"showType"}, query_result{"queryResult"}, relevance{"relevance"}, used{"used"},
      question_content{"question_content"}, source_id{"dataSourceId"}, source_name{"dataSourceName"},
      source_type{"dataSourceType"}, db_query_result{"dbQueryResult"}, table_style{"table"}, comma{","},
      kb_notice{"Execute sql for specific datasource"};

  // The SQL client's settings and request.
  Key token{"sql_config_token"}, url{"sql_config_url"}, timeout_setting{"sql_config_timeout"},
      kb_url{"table_kb_execute_url"}, status_code{"status_code"}, json{"json"};

  Key empty{""}, db_query{"DbQuery"};
  py::int_ ok{200};
};

// The (key, value) pairs of a mapping, in its order (its own items()).
std::vector<std::pair<py::object, py::object>> items(py::handle mapping);

// The databases schema the first recalled node carries in its metadata:
// IndexError when no node was recalled, KeyError when the node has none.
py::object recalled_schema(const State& s, py::handle nodes);

// Each puts its functions into `made` by name; the module publishes them in
// its own order.
void make_metadata(py::module_& m, const Ref<State>& s, py::dict& made);  // data sources, databases
void make_tables(py::module_& m, const Ref<State>& s, py::dict& made);    // table_meta_info
void make_schema(py::module_& m, const Ref<State>& s, py::dict& made);    // schema text, table choice
void make_sql_text(py::module_& m, const Ref<State>& s, py::dict& made);  // extraction, filter, names
void make_shaping(py::module_& m, const Ref<State>& s, py::dict& made);   // result, display, record
py::object sql_client_class(py::module_& m, const Ref<State>& s);

}  // namespace corvane::tabulon
