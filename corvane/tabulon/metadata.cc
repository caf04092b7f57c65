// Data sources and databases as Redis holds them, and the ids the host's
// chain carries: every read goes through the host's get_redis_data, one
// record at a time, and nothing is kept between calls.
#include "tabulon/tabulon.h"

namespace corvane::tabulon {

namespace {

// A record that must exist: a falsy read raises DBInfoError.
py::object required(const State& s, py::handle hash, py::handle id) {
  py::object record = s.get_redis_data()(hash, id);
  if (!truthy(record)) raise_bare(s.db_info_error);
  return record;
}

py::object data_srcs_info(const State& s, py::handle id) {
  py::object source = required(s, s.data_srcs, id);
  py::list dbs;
  set_item(source, s.dbs, dbs);
  for (py::handle db_id : py::iter(get_or(source, s.db_ids, py::list()))) {
    py::object db = required(s, s.dbs, db_id);
    py::list tables;
    set_item(db, s.tables, tables);
    for (py::handle table_id : py::iter(get_or(db, s.table_ids, py::list())))
      tables.append(required(s, s.tables, table_id));
    dbs.append(db);
  }
  return source;
}

py::object dbs_meta_info(const State& s, py::handle ids) {
  py::list result;
  for (py::handle id : py::iter(ids)) {
    py::object source = s.get_data_srcs_info()(id);
    for (py::handle db : py::iter(get_or(source, s.dbs, py::list()))) {
      set_item(db, s.data_src_id, id);
      set_item(db, s.data_src_name, get(source, s.data_src_name));
      set_item(db, s.data_src_type, get(source, s.data_src_type));
      result.append(db);
    }
  }
  return result;
}

py::object data_source_id(const State& s, py::handle ids) {
  if (!truthy(ids)) raise_bare(s.db_info_error);
  py::str first(py::reinterpret_borrow<py::object>(ids)[py::int_(0)]);
  log(s, s.info, line("data source id list:", ids));
  return first;
}

// The record is used as read: a missing one fails on its `get`.
py::object source_key(const State& s, py::handle id, py::handle key, py::handle fallback) {
  return s.get_redis_data()(s.data_srcs, id).attr("get")(key, fallback);
}

// The database of the first selected table: the record whose name is that
// table's full name up to its first ".".
py::object reget_id(const State& s, py::handle input) {
  py::object result = get(input, s.data_src_id);
  py::object selected = get(input, s.data_src_data);
  if (selected.is_none()) return result;
  py::iterator keys = py::iter(selected);
  if (keys == py::iterator::sentinel()) {
    PyErr_SetString(PyExc_IndexError, "list index out of range");
    throw py::error_already_set();
  }
  std::string first = text_of(*keys);
  py::str db_part = to_str(std::string_view(first).substr(0, first.find('.')));
  for (py::handle db : py::iter(get_or(input, s.dbs_meta_info, py::list()))) {
    py::object name = find(db, s.db_name);
    if (!name || !equal(name, db_part)) continue;
    result = get(db, s.data_src_id);
    log(s, s.info, py::str("used data_src_id:{}, data_src_name:{}").format(result, get(db, s.data_src_name)));
    break;
  }
  return result;
}

py::object id_from_recall(const State& s, py::handle nodes) {
  py::object first = py::reinterpret_borrow<py::object>(nodes)[py::int_(0)];
  py::object schema = first.attr(s.metadata)[s.databases_schema];
  return get(schema, s.data_src_id);
}

}  // namespace

void make_metadata(py::module_& m, const Ref<State>& s, py::dict& made) {
  made["get_data_srcs_info"] =
      Def(m, "get_data_srcs_info").params({arg("data_source_id")}).plain([s](Args& a) {
        return data_srcs_info(*s, a[0]);
      });
  made["get_dbs_meta_info"] =
      Def(m, "get_dbs_meta_info").params({arg("data_source_id_list")}).plain([s](Args& a) {
        return dbs_meta_info(*s, a[0]);
      });
  made["get_data_source_id"] =
      Def(m, "get_data_source_id").params({arg("data_source_id_list")}).plain([s](Args& a) {
        return data_source_id(*s, a[0]);
      });
  made["get_data_source_name"] =
      Def(m, "get_data_source_name").params({arg("data_source_id")}).plain([s](Args& a) {
        return source_key(*s, a[0], s->data_src_name, s->empty);
      });
  made["get_data_source_type"] =
      Def(m, "get_data_source_type").params({arg("data_source_id")}).plain([s](Args& a) {
        return source_key(*s, a[0], s->data_src_type, py::str("mysql"));
      });
  made["reget_data_source_id"] =
      Def(m, "reget_data_source_id").params({arg("input_info")}).plain([s](Args& a) {
        return reget_id(*s, a[0]);
      });
  made["get_data_source_id_from_recall"] =
      Def(m, "get_data_source_id_from_recall").params({arg("recall_nodes")}).plain([s](Args& a) {
        return id_from_recall(*s, a[0]);
      });
}

}  // namespace corvane::tabulon
