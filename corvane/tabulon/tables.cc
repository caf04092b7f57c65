// table_meta_info: full table name -> [description, offered columns,
// agent-id column, rules], from the chosen databases or from the schema a
// recalled example carries.
#include "tabulon/tabulon.h"

namespace corvane::tabulon {

namespace {

// The column that holds the agent id, named by the table's binding and
// looked up among all of the table's fields (a disabled bound column still
// names it). A list names its first element; any other value other than
// None or "" is one field id. No binding gives `unbound`; a binding that
// names no field of the table raises DBInfoError, since rows then could not
// be restricted.
py::object bound_column(const State& s, py::handle table, py::handle unbound) {
  py::object binding = get(table, s.binding);
  if (PyList_Check(binding.ptr())) {
    if (PyList_GET_SIZE(binding.ptr()) == 0) return py::reinterpret_borrow<py::object>(unbound);
    binding = binding[py::int_(0)];
  }
  if (binding.is_none() || (PyUnicode_Check(binding.ptr()) && PyUnicode_GET_LENGTH(binding.ptr()) == 0))
    return py::reinterpret_borrow<py::object>(unbound);
  for (py::handle f : py::iter(get(table, s.fields)))
    if (equal(get_or(f, s.field_id, s.empty), binding)) return get(f, s.name);
  raise_bare(s.db_info_error);
}

py::object rules_of(const State& s, py::handle table) {
  py::object rules = get(table, s.prompts);
  return truthy(rules) ? rules : py::list();
}

py::list entry(py::handle description, py::handle columns, py::handle agent, py::handle rules) {
  py::list e;
  for (py::handle part : {description, columns, agent, rules}) e.append(part);
  return e;
}

py::object full_name(const State& s, py::handle db, py::handle table) {
  py::object db_name = py::reinterpret_borrow<py::object>(db)[s.db_name];
  return add(add(db_name, py::str(".")), py::reinterpret_borrow<py::object>(table)[s.table_name]);
}

py::object tables_meta_info(const State& s, py::handle dbs) {
  if (!truthy(dbs)) raise_bare(s.db_info_error);
  py::dict result;
  for (py::handle db : py::iter(dbs)) {
    for (py::handle table : py::iter(get_or(db, s.tables, py::list()))) {
      py::object record = py::reinterpret_borrow<py::object>(table);
      py::object description = find(record, s.table_business_def);
      if (!description) description = get(record, s.table_name);
      py::dict columns;
      for (py::handle f : py::iter(record[s.fields])) {
        py::object field = py::reinterpret_borrow<py::object>(f);
        if (!is_text(field[s.enabled], "true")) continue;
        py::object name = field[s.name];
        set_item(columns, name, field[s.business_def]);
        py::object id = field[s.field_id];  // required on every offered column
        (void)id;
      }
      py::object agent = bound_column(s, record, s.empty);
      py::object rules = rules_of(s, record);
      if (py::len(columns) == 0) continue;
      set_item(result, full_name(s, db, record), entry(description, columns, agent, rules));
    }
  }
  return result;
}

py::object tables_from_recall(const State& s, py::handle nodes) {
  py::object schema = recalled_schema(s, nodes);
  log_line(s.logger, "info", prefixed("generate sql from recall:", schema));
  py::dict result;
  for (py::handle item : py::iter(get_or(schema, s.db, py::list()))) {
    py::object db_id = get_or(item, s.db_id, s.empty);
    py::object db = s.get_redis_data()(s.dbs, db_id);
    py::object table_id = get(item, s.table_id);
    py::object table = s.get_redis_data()(s.tables, table_id);
    if (!PyDict_Check(db.ptr()) || !PyDict_Check(table.ptr())) {
      log_line(s.logger, "warning", py::str("error DB info: db_id is {}, table_id is {}").format(db_id, table_id));
      continue;
    }
    py::object description = get_or(table, s.table_business_def, s.empty);
    py::object rules = rules_of(s, table);
    py::object own_fields = get(table, s.fields);
    py::dict by_id;
    for (py::handle f : py::iter(own_fields)) {
      py::list pair;
      pair.append(get(f, s.name));
      pair.append(get(f, s.business_def));
      set_item(by_id, get_or(f, s.field_id, s.empty), pair);
    }
    py::object listed = get(item, s.field);
    py::dict columns;
    for (py::handle c : py::iter(truthy(listed) ? listed : own_fields)) {
      py::object column = py::reinterpret_borrow<py::object>(c);
      if (!truthy(get(column, s.enabled))) continue;
      // A field id the table does not have finds None, which is no pair.
      py::object pair = get(by_id, get(column, s.field_id));
      set_item(columns, pair[py::int_(0)], pair[py::int_(1)]);
    }
    py::object agent = bound_column(s, table, py::none());
    set_item(result, full_name(s, db, table), entry(description, columns, agent, rules));
  }
  if (py::len(result) == 0) raise_bare(s.db_info_error);
  return result;
}

}  // namespace

void make_tables(py::module_& m, const Ref<State>& s, py::dict& made) {
  made["get_tables_meta_info"] = Def(m, "get_tables_meta_info").params({arg("dbs_meta_info")}).plain([s](Args& a) {
    auto [dbs_meta_info] = a.take<1>();
    return tables_meta_info(*s, dbs_meta_info);
  });
  made["get_tables_meta_info_from_recall"] =
      Def(m, "get_tables_meta_info_from_recall").params({arg("recall_nodes")}).plain([s](Args& a) {
        auto [recall_nodes] = a.take<1>();
        return tables_from_recall(*s, recall_nodes);
      });
}

}  // namespace corvane::tabulon
