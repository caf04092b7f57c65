// table_meta_info: full table name -> [description, offered columns,
// agent-id column, rules], from the chosen databases or from the schema a
// recalled example carries.
#include "tabulon/tabulon.h"

namespace corvane::tabulon {

// Key texts that only this file reads; the State owns one set, made with it.
struct TableKeys {
  Key table_name{"table_name"}, table_business_def{"table_business_def"}, fields{"fields"}, field_id{"field_id"},
      name{"name"}, business_def{"business_def"}, enabled{"enabled"}, binding{"agent_id_binding_field"},
      prompts{"table_binding_prompts"}, db{"db"}, db_id{"db_id"}, table_id{"table_id"}, field{"field"};
};

Ref<const TableKeys> make_table_keys() { return std::make_shared<const TableKeys>(); }

namespace {

// The column that holds the agent id, named by the table's binding and
// looked up among all of the table's fields (a disabled bound column still
// names it). A list names its first element; any other value other than
// None or "" is one field id. No binding gives `unbound`; a binding that
// names no field of the table raises DBInfoError, since rows then could not
// be restricted.
py::object bound_column(const State& s, py::handle table, py::handle unbound) {
  const TableKeys& k = *s.table_keys;
  py::object binding = get(table, k.binding);
  if (PyList_Check(binding.ptr())) {
    if (PyList_GET_SIZE(binding.ptr()) == 0) return py::reinterpret_borrow<py::object>(unbound);
    binding = binding[py::int_(0)];
  }
  if (binding.is_none() || (PyUnicode_Check(binding.ptr()) && PyUnicode_GET_LENGTH(binding.ptr()) == 0))
    return py::reinterpret_borrow<py::object>(unbound);
  for (py::handle f : py::iter(get(table, k.fields)))
    if (equal(get_or(f, k.field_id, s.empty), binding)) return get(f, k.name);
  raise_bare(s.db_info_error);
}

py::object rules_of(const State& s, py::handle table) {
  const TableKeys& k = *s.table_keys;
  py::object rules = get(table, k.prompts);
  return truthy(rules) ? rules : py::list();
}

py::list entry(py::handle description, py::handle columns, py::handle agent, py::handle rules) {
  py::list e;
  for (py::handle part : {description, columns, agent, rules}) e.append(part);
  return e;
}

py::object full_name(const State& s, py::handle db, py::handle table) {
  const TableKeys& k = *s.table_keys;
  py::object db_name = py::reinterpret_borrow<py::object>(db)[s.db_name];
  return add(add(db_name, py::str(".")), py::reinterpret_borrow<py::object>(table)[k.table_name]);
}

py::object tables_meta_info(const State& s, py::handle dbs) {
  const TableKeys& k = *s.table_keys;
  if (!truthy(dbs)) raise_bare(s.db_info_error);
  py::dict result;
  for (py::handle db : py::iter(dbs)) {
    for (py::handle table : py::iter(get_or(db, s.tables, py::list()))) {
      py::object record = py::reinterpret_borrow<py::object>(table);
      py::object description = find(record, k.table_business_def);
      if (!description) description = get(record, k.table_name);
      py::dict columns;
      for (py::handle f : py::iter(record[k.fields])) {
        py::object field = py::reinterpret_borrow<py::object>(f);
        if (!is_text(field[k.enabled], "true")) continue;
        py::object name = field[k.name];
        set_item(columns, name, field[k.business_def]);
        py::object id = field[k.field_id];  // required on every offered column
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
  const TableKeys& k = *s.table_keys;
  py::object schema = recalled_schema(s, nodes);
  log_line(s.logger, "info", prefixed("generate sql from recall:", schema));
  py::dict result;
  for (py::handle item : py::iter(get_or(schema, k.db, py::list()))) {
    py::object db_id = get_or(item, k.db_id, s.empty);
    py::object db = s.get_redis_data()(s.dbs, db_id);
    py::object table_id = get(item, k.table_id);
    py::object table = s.get_redis_data()(s.tables, table_id);
    if (!PyDict_Check(db.ptr()) || !PyDict_Check(table.ptr())) {
      log_line(s.logger, "warning", py::str("error DB info: db_id is {}, table_id is {}").format(db_id, table_id));
      continue;
    }
    py::object description = get_or(table, k.table_business_def, s.empty);
    py::object rules = rules_of(s, table);
    py::object own_fields = get(table, k.fields);
    py::dict by_id;
    for (py::handle f : py::iter(own_fields)) {
      py::list pair;
      pair.append(get(f, k.name));
      pair.append(get(f, k.business_def));
      set_item(by_id, get_or(f, k.field_id, s.empty), pair);
    }
    py::object listed = get(item, k.field);
    py::dict columns;
    for (py::handle c : py::iter(truthy(listed) ? listed : own_fields)) {
      py::object column = py::reinterpret_borrow<py::object>(c);
      if (!truthy(get(column, k.enabled))) continue;
      // A field id the table does not have finds None, which is no pair.
      py::object pair = get(by_id, get(column, k.field_id));
      set_item(columns, pair[py::int_(0)], pair[py::int_(1)]);
    }
    py::object agent = bound_column(s, table, py::none());
    set_item(result, full_name(s, db, table), entry(description, columns, agent, rules));
  }
  if (py::len(result) == 0) raise_bare(s.db_info_error);
  return result;
}

}  // namespace

void define_tables(py::module_& m, const Ref<State>& s) {
  publish(m, "get_tables_meta_info", Def(m, "get_tables_meta_info").params({arg("dbs_meta_info")}).plain([s](Args& a) {
    auto [dbs_meta_info] = a.take<1>();
    return tables_meta_info(*s, dbs_meta_info);
  }));
  publish(m, "get_tables_meta_info_from_recall",
          Def(m, "get_tables_meta_info_from_recall").params({arg("recall_nodes")}).plain([s](Args& a) {
            auto [recall_nodes] = a.take<1>();
            return tables_from_recall(*s, recall_nodes);
          }));
}

}  // namespace corvane::tabulon
