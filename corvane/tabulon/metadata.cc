// Data sources and databases as Redis holds them, and the ids the host's
// chain carries: every read goes through the host's get_redis_data, one
// record at a time, and nothing is kept between calls.
#include "tabulon/tabulon.h"

namespace corvane::tabulon {

// Key texts that only this file reads; the State owns one set, made with it.
struct MetadataKeys {
  Key data_srcs{"data_srcs"}, db_ids{"db_ids"}, table_ids{"table_ids"}, data_src_name{"data_src_name"},
      databases_schema{"databases_schema"}, dbs_meta_info{"dbs_meta_info"};
};

Ref<const MetadataKeys> make_metadata_keys() { return std::make_shared<const MetadataKeys>(); }

namespace {

// A record that must exist: a falsy read raises DBInfoError.
py::object required(const State& s, py::handle hash, py::handle id) {
  py::object record = s.get_redis_data()(hash, id);
  if (!truthy(record)) raise_bare(s.db_info_error);
  return record;
}

py::object data_srcs_info(const State& s, py::handle id) {
  const MetadataKeys& k = *s.metadata_keys;
  py::object source = required(s, k.data_srcs, id);
  py::list dbs;
  set_item(source, s.dbs, dbs);
  for (py::handle db_id : py::iter(get_or(source, k.db_ids, py::list()))) {
    py::object db = required(s, s.dbs, db_id);
    py::list tables;
    set_item(db, s.tables, tables);
    for (py::handle table_id : py::iter(get_or(db, k.table_ids, py::list())))
      tables.append(required(s, s.tables, table_id));
    dbs.append(db);
  }
  return source;
}

py::object dbs_meta_info(const State& s, py::handle ids) {
  const MetadataKeys& k = *s.metadata_keys;
  py::list result;
  for (py::handle id : py::iter(ids)) {
    py::object source = s.get_data_srcs_info()(id);
    for (py::handle db : py::iter(get_or(source, s.dbs, py::list()))) {
      set_item(db, s.data_src_id, id);
      set_item(db, k.data_src_name, get(source, k.data_src_name));
      set_item(db, s.data_src_type, get(source, s.data_src_type));
      result.append(db);
    }
  }
  return result;
}

py::object data_source_id(const State& s, py::handle ids) {
  if (!truthy(ids)) raise_bare(s.db_info_error);
  py::str first(py::reinterpret_borrow<py::object>(ids)[py::int_(0)]);
  log_line(s.logger, "info", prefixed("data source id list:", ids));
  return first;
}

// The record is used as read: a missing one fails on its `get`.
py::object source_key(const State& s, py::handle id, py::handle key, py::handle fallback) {
  const MetadataKeys& k = *s.metadata_keys;
  return get_or(s.get_redis_data()(k.data_srcs, id), key, fallback);
}

// The database of the first selected table: the record whose name is that
// table's full name up to its first ".".
py::object reget_id(const State& s, py::handle input) {
  const MetadataKeys& k = *s.metadata_keys;
  py::object result = get(input, s.data_src_id);
  py::object selected = get(input, s.data_src_data);
  if (selected.is_none()) return result;
  py::iterator keys = py::iter(selected);
  if (keys == py::iterator::sentinel()) raise(PyExc_IndexError, "list index out of range");
  std::string first = text_of(*keys);
  py::str db_part = to_str(std::string_view(first).substr(0, first.find('.')));
  for (py::handle db : py::iter(get_or(input, k.dbs_meta_info, py::list()))) {
    py::object name = find(db, s.db_name);
    if (!name || !equal(name, db_part)) continue;
    result = get(db, s.data_src_id);
    log_line(s.logger, "info",
             py::str("used data_src_id:{}, data_src_name:{}").format(result, get(db, k.data_src_name)));
    break;
  }
  return result;
}

py::object id_from_recall(const State& s, py::handle nodes) { return get(recalled_schema(s, nodes), s.data_src_id); }

}  // namespace

py::object recalled_schema(const State& s, py::handle nodes) {
  const MetadataKeys& k = *s.metadata_keys;
  py::object first = py::reinterpret_borrow<py::object>(nodes)[py::int_(0)];
  return first.attr(s.metadata)[k.databases_schema];
}

void define_metadata(py::module_& m, const Ref<State>& s) {
  // Each takes one argument; the bodies read the state through `s`.
  auto one = [&](const char* name, const char* param, py::object (*body)(const State&, py::handle)) {
    publish(m, name, Def(m, name).params({arg(param)}).plain([s, body](Args& a) {
      auto [value] = a.take<1>();
      return body(*s, value);
    }));
  };
  one("get_data_srcs_info", "data_source_id", data_srcs_info);
  one("get_dbs_meta_info", "data_source_id_list", dbs_meta_info);
  one("get_data_source_id", "data_source_id_list", data_source_id);
  one("get_data_source_name", "data_source_id",
      [](const State& st, py::handle id) { return source_key(st, id, st.metadata_keys->data_src_name, st.empty); });
  one("get_data_source_type", "data_source_id",
      [](const State& st, py::handle id) { return source_key(st, id, st.data_src_type, py::str("mysql")); });
  one("reget_data_source_id", "input_info", reget_id);
  one("get_data_source_id_from_recall", "recall_nodes", id_from_recall);
}

}  // namespace corvane::tabulon
