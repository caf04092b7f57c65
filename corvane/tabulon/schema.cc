// Schema text for the model: one block per table, cut into batches of
// bounded length for table selection, or with the tables' rules for the
// prompt that asks for SQL; and the model's table choice read back.
#include "tabulon/tabulon.h"

namespace corvane::tabulon {

// Key texts that only this file reads; the State owns one set, made with it.
struct SchemaKeys {
  Key tables_info{"tables_info"}, table_names{"table_names"}, table_max_length{"table_max_length"};
};

Ref<const SchemaKeys> make_schema_keys() { return std::make_shared<const SchemaKeys>(); }

namespace {

// One table as the schema writers read it, in C++ text.
struct TableText {
  std::string name, description;
  std::vector<std::pair<std::string, std::string>> columns;
  std::vector<std::string> rules;
};

// A falsy value is the empty text; anything else must be a text.
std::string text_or_empty(py::handle value) { return truthy(value) ? utf8(value) : std::string(); }

TableText read_table(py::handle name, py::handle entry, bool with_rules) {
  TableText t;
  t.name = utf8(name);
  py::object e = py::reinterpret_borrow<py::object>(entry);
  t.description = text_or_empty(e[py::int_(0)]);
  for (auto [column, description] : items(e[py::int_(1)]))
    t.columns.emplace_back(text_or_empty(column), text_or_empty(description));
  if (with_rules && py::len(e) >= 4)
    for (py::handle rule : py::iter(e[py::int_(3)])) t.rules.push_back(utf8(rule));
  return t;
}

// The table's block. `separator` goes between a column and its description;
// `skipped` learns of columns left out for having neither (when `skip_empty`).
std::string table_block(const TableText& t, std::string_view separator, bool skip_empty, size_t* skipped) {
  std::string out = "\n表名:" + t.name;
  if (!t.description.empty()) out += ", 表定义:" + t.description;
  out += ", 字段名及定义：\n";
  for (const auto& [column, description] : t.columns) {
    if (skip_empty && column.empty() && description.empty()) {
      ++*skipped;
      continue;
    }
    out += column;
    if (!description.empty()) {
      out += separator;
      out += description;
    }
    out += ";";
  }
  if (!t.rules.empty()) {
    out += "相关要求如下:\n";
    for (size_t i = 0; i < t.rules.size(); ++i) out += (i ? ";" : "") + t.rules[i];
    out += "\n";
  }
  return out;
}

// The name of a table as the model's answer names it: the part after the
// first "." (and before the next), or the whole name.
std::string_view short_name(std::string_view full) {
  size_t dot = full.find('.');
  if (dot == std::string_view::npos) return full;
  std::string_view rest = full.substr(dot + 1);
  return rest.substr(0, rest.find('.'));
}

py::object select(const State& s, py::handle answer, py::handle meta) {
  log_line(s.logger, "info", prefixed("llm_result for table select:", answer));
  std::string said = utf8(py::str(" ").attr("join")(answer.attr("values")()));
  py::dict chosen;
  for (auto item : items(meta))
    if (said.find(short_name(utf8(item.first))) != std::string::npos) set_item(chosen, item.first, item.second);
  if (py::len(chosen) == 0) raise_bare(s.no_retrival_error);
  return chosen;
}

py::object schema_and_rules(const State& s, py::handle meta, py::handle names) {
  bool filtered = !names.is_none() && truthy(names);
  std::string out;
  for (auto item : items(meta)) {
    if (filtered && !contains(names, item.first)) continue;
    out += table_block(read_table(item.first, item.second, true), ":", false, nullptr);
  }
  py::str result = to_str(out);
  log_line(s.logger, "debug", prefixed("tables info for sql:", result));
  return result;
}

py::dict batch(const State& s, const std::string& text, py::list names) {
  const SchemaKeys& k = *s.schema_keys;
  py::dict b;
  b[k.tables_info] = to_str(text);
  b[k.table_names] = names;
  return b;
}

AsyncGen table_schema(Ref<State> s, Args a) {
  const SchemaKeys& k = *s->schema_keys;
  Kept<> meta;
  auto [chunks] = a.take<1>();
  Kept<> next = chunks.attr("__aiter__")().attr("__anext__");
  while (Kept<> chunk = co_await NextItem{next}) {
    py::object found = find(chunk, s->data_src_data);
    if (found) meta = found;
  }
  if (!meta || !truthy(meta)) raise_bare(s->db_info_error);

  std::string text;
  Kept<py::list> names;
  // `points` counts the batch's text as it grows; `length` keeps the last
  // count for the closing log line, even after a batch went out.
  size_t count = 0, length = 0, points = 0;
  Kept<std::vector<std::pair<py::object, py::object>>> tables = items(meta);
  for (const auto& item : tables) {
    ++count;
    names.append(item.first);
    TableText table = read_table(item.first, item.second, false);
    size_t skipped = 0;
    std::string block = table_block(table, "：", true, &skipped);
    for (size_t i = 0; i < skipped; ++i) log_line(s->logger, "warning", prefixed("not table data for ", item.first));
    points += code_points(block);
    text += block;
    length = points;
    Kept<> setting = s->get_global_config_info()(k.table_max_length);
    Kept<> limit = as_int(truthy(setting) ? py::object(setting) : py::int_(4096));
    if (count >= 2 && py::int_(length) > limit) {
      log_line(s->logger, "info",
               "split tables into " + std::to_string(count) + " " + text_of(names) + " exceed length " +
                   std::to_string(length));
      co_yield py::object(batch(*s, text, names));
      text.clear();
      names = py::list();
      count = 0;
      points = 0;
    }
  }
  log_line(s->logger, "info",
           "get_table_schema " + text_of(names) + " " + std::to_string(count) + " " + std::to_string(length));
  co_yield py::object(batch(*s, text, names));
}

py::object agent_column(py::handle meta) {
  for (auto item : items(meta)) {
    py::object entry = py::reinterpret_borrow<py::object>(item.second);
    if (py::len(entry) >= 3 && truthy(entry[py::int_(2)])) return entry[py::int_(2)];
  }
  return py::str("");
}

}  // namespace

void define_schema(py::module_& m, const Ref<State>& s) {
  publish(m, "select_tables",
          Def(m, "select_tables").params({arg("llm_result"), arg("table_meta_info")}).plain([s](Args& a) {
            auto [llm_result, table_meta_info] = a.take<2>();
            return select(*s, llm_result, table_meta_info);
          }));
  publish(m, "get_table_schema_and_rules",
          Def(m, "get_table_schema_and_rules")
              .params({arg("tables_meta_info"), arg("table_names", "Optional[List[str]]", py::none())})
              .returns("str")
              .plain([s](Args& a) {
                auto [tables_meta_info, table_names] = a.take<2>();
                return schema_and_rules(*s, tables_meta_info, table_names);
              }));
  publish(m, "get_table_schema", Def(m, "get_table_schema").params({arg("chunks")}).async_generator([s](Args a) {
    return table_schema(s, std::move(a));
  }));
  publish(m, "get_table_agent_id_filed_name",
          Def(m, "get_table_agent_id_filed_name").params({arg("tables_meta_info")}).returns("str").plain([](Args& a) {
            auto [tables_meta_info] = a.take<1>();
            return agent_column(tables_meta_info);
          }));
}

}  // namespace corvane::tabulon
