// The service's result made ready for the answer: columns titled by their
// business descriptions, a Markdown table, the display type, and the record
// that reports the query to the answer stream.
#include "tabulon/tabulon.h"

namespace corvane::tabulon {

// Key texts that only this file reads; the State owns one set, made with it.
struct ShapingKeys {
  // Most of these are keys, but table_style, comma and db_query are used as values: the default
  // display type, the joiner of database names and the entry put in the response type list.
  // show_type is read from the chunk, while show_type_key is written into the record, so the two
  // spellings must stay apart.
  Key headers{"headers"}, headers_id{"headersId"}, sql_data{"sql_data"}, sql_data_raw{"sql_data_raw"},
      display_style{"data_display_style"}, show_type{"show_type"}, dbs_in_sql{"dbs_in_sql"},
      recall_nodes{"recall_nodes"}, response_type{"response_type"}, query_info{"data_source_query_info"},
      question_id{"question_id"}, question{"question"}, show_type_key{"showType"}, query_result{"queryResult"},
      relevance{"relevance"}, used{"used"}, question_content{"question_content"}, source_id{"dataSourceId"},
      source_name{"dataSourceName"}, source_type{"dataSourceType"}, db_query_result{"dbQueryResult"},
      table_style{"table"}, comma{","}, db_query{"DbQuery"};
};

Ref<const ShapingKeys> make_shaping_keys() { return std::make_shared<const ShapingKeys>(); }

namespace {

// The column a header names: backticks and double quotes dropped, and of
// "table.column" the column. More than one "." fails as unpacking into two
// would.
std::string header_column(std::string header) {
  // Quotes go first, so the split sees bare text: "`orders`.`amount`" becomes "orders.amount" and
  // yields "amount". A dot that stood inside quotes counts as a separator too.
  std::string clean;
  for (char c : header)
    if (c != '`' && c != '"') clean += c;
  size_t dot = clean.find('.');
  if (dot == std::string::npos) return clean;
  if (clean.find('.', dot + 1) != std::string::npos) raise(PyExc_ValueError, "too many values to unpack (expected 2)");
  return clean.substr(dot + 1);
}

// PySequence_List returns a new reference, which the steal takes over without another count. On
// failure it returns null with the Python error set, and that error is rethrown.
py::list copy_list(py::handle values) {
  PyObject* copy = PySequence_List(values.ptr());
  if (!copy) throw py::error_already_set();
  return py::reinterpret_steal<py::list>(copy);
}

// Retitles the table in place and returns it. The first table in `meta` order with a non-empty
// description for the column wins, since the header's own table prefix is already gone. A header
// that no table describes, such as a computed column, keeps its original text.
py::object json_extract(const State& s, py::handle json_data, py::handle meta) {
  const ShapingKeys& k = *s.shaping_keys;
  py::object table = get_or(json_data, s.data, py::dict());
  py::object headers = get_or(table, k.headers, py::list());
  // Two separate copies: `titles` is overwritten below while `raw` keeps the names as they came.
  // The loop walks `headers` itself, which stays unchanged. For "orders.amount" described as
  // "Order total", headers ends with the description and headersId with "orders.amount".
  py::list titles = copy_list(headers), raw = copy_list(headers);
  auto tables = items(meta);
  Py_ssize_t i = 0;
  for (py::handle header : py::iter(headers)) {
    if (!PyUnicode_Check(header.ptr())) py::getattr(header, "replace");  // the interpreter's own error
    py::str column = to_str(header_column(utf8(header)));
    for (auto& [name, entry] : tables) {
      py::object description = get(entry[py::int_(1)], column);
      if (truthy(description)) {
        titles[i] = description;
        break;
      }
    }
    ++i;
  }
  set_item(table, k.headers, titles);
  set_item(table, k.headers_id, raw);
  // Offset and limit sit beside the table in `json_data`; they are put into it because only the
  // table is returned.
  set_item(table, s.offset, get(json_data, s.offset));
  set_item(table, s.limit, get(json_data, s.limit));
  return table;
}

std::string row_line(const std::vector<std::string>& cells) {
  std::string out = "| ";
  for (size_t i = 0; i < cells.size(); ++i) out += (i ? " | " : "") + cells[i];
  return out + " |\n";
}

py::object json_2_md(const State& s, py::handle table) {
  const ShapingKeys& k = *s.shaping_keys;
  py::object headers = get_or(table, k.headers, py::list());
  // The header line as the interpreter joins texts (a title that is not a
  // text fails there).
  std::string out = "| " + utf8(py::str(" | ").attr("join")(headers)) + " |\n";
  std::vector<std::string> cells;
  for (py::handle title : py::iter(headers)) {
    // At least one hyphen: a cell of "::" alone is not a delimiter.
    size_t n = code_points(utf8(title));
    // The cell is as wide as its title in code points: 6 give ":----:", and 3 or fewer give ":-:".
    // The test on n also keeps the unsigned n - 2 from wrapping for titles of 0 or 1.
    cells.push_back(":" + std::string(n > 3 ? n - 2 : 1, '-') + ":");
  }
  out += row_line(cells);
  for (py::handle row : py::iter(get_or(table, s.data, py::list()))) {
    cells.clear();
    // Unlike titles, values need not be texts; text_of turns each into one.
    for (py::handle value : py::iter(row)) cells.push_back(text_of(value));
    out += row_line(cells);
  }
  return to_str(out);
}

// The comparison runs in Python because the bound comes from the caller as an object; a bound that
// cannot be compared with an int raises here.
bool at_most(size_t count, py::handle bound) {
  int r = PyObject_RichCompareBool(py::int_(count).ptr(), bound.ptr(), Py_LE);
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

py::object show_type(const State& s, Args& a) {
  const ShapingKeys& k = *s.shaping_keys;
  auto [x, sql_data_show_type, text_condition_data_row, text_condition_headers_num, kwargs] = a.take<5>();
  py::object raw = x[k.sql_data_raw];
  py::object style = x[k.display_style];
  // The order of these tests matters: this style overrides even an explicitly requested type. A
  // request other than "table" or "text", such as the default "auto", is decided from the data
  // below.
  if (is_text(style, "chart_style_only")) return py::str("table");
  if (is_text(sql_data_show_type, "table") || is_text(sql_data_show_type, "text")) return sql_data_show_type;
  if (!truthy(raw)) return py::str("text_no_data");
  py::object data = get_or(raw, s.data, py::dict());
  bool has_data = truthy(data);
  size_t rows = has_data ? py::len(get_or(data, s.data, py::list())) : 0;
  if (has_data && rows == 0) return py::str("text_no_data");
  size_t columns = has_data ? py::len(get_or(data, k.headers, py::list())) : 0;
  // Both bounds are inclusive. With the defaults 1 and 2, one row of two columns is "text", while
  // one row of three or two rows of one is "text_with_data". An empty inner `data` counts as 0 by
  // 0 and also comes here.
  if (at_most(rows, text_condition_data_row) && at_most(columns, text_condition_headers_num)) return py::str("text");
  return py::str("text_with_data");
}

// The answer record of one chunk with a result, set on the chunk itself.
void add_query_info(const State& s, py::handle chunk) {
  const ShapingKeys& k = *s.shaping_keys;
  py::object types = find(chunk, k.response_type);
  if (!types) {
    py::list fresh;
    fresh.append(k.db_query);
    set_item(chunk, k.response_type, fresh);
  } else if (!contains(types, k.db_query)) {
    // An existing list is extended in place, and the test above keeps the entry from appearing
    // twice.
    types.attr("append")(k.db_query);
  }
  py::object dbs = get(chunk, k.dbs_in_sql);
  py::list shown;
  shown.append(get_or(chunk, k.show_type, k.table_style));
  py::dict result;
  result[k.show_type_key] = shown;
  result[k.query_result] = py::reinterpret_borrow<py::object>(chunk)[k.sql_data];
  result[k.relevance] = py::int_(0);
  result[k.used] = py::bool_(true);
  py::dict info;
  info[k.question_id] = s.empty;
  info[k.question_content] = s.empty;
  info[s.sql] = get_or(chunk, s.sql, s.empty);
  info[k.source_id] = get_or(chunk, s.data_src_id, s.empty);
  info[k.source_name] = truthy(dbs) ? py::object(k.comma.attr("join")(dbs)) : py::object(s.empty);
  info[k.source_type] = get_or(chunk, s.data_src_type, s.empty);
  info[k.db_query_result] = result;
  // The chunk now holds this same dict, so the question fields set below still reach it. Without
  // recalled nodes they stay empty; otherwise only the first node supplies them.
  set_item(chunk, k.query_info, info);
  py::object recalled = get(chunk, k.recall_nodes);
  if (truthy(recalled)) {
    py::object metadata = recalled[py::int_(0)].attr(s.metadata);
    info[k.question_id] = get(metadata, k.question_id);
    info[k.question_content] = get(metadata, k.question);
  }
  log_line(s.logger, "info", prefixed("sql answer show type:", shown));
}

AsyncGen metadata_response(Ref<State> s, Args a) {
  const ShapingKeys& k = *s->shaping_keys;
  auto [chunks, config] = a.take<2>();
  Kept<> next = chunks.attr("__aiter__")().attr("__anext__");
  while (Kept<> chunk = co_await NextItem{next}) {
    // Chunks without a result are dropped, not passed on. This also guarantees that the plain
    // subscript of sql_data in add_query_info finds its key.
    if (!truthy(get(chunk, k.sql_data))) continue;
    add_query_info(*s, chunk);
    co_yield chunk;
  }
}

}  // namespace

// The lambdas capture the Ref by value, so the State lives as long as the published functions.
void define_shaping(py::module_& m, const Ref<State>& s) {
  publish(m, "get_show_type",
          Def(m, "get_show_type")
              .params({arg("x"), arg("sql_data_show_type", "", py::str("auto")),
                       arg("text_condition_data_row", "", py::int_(1)),
                       arg("text_condition_headers_num", "", py::int_(2)), varkw("kwargs")})
              .plain([s](Args& a) { return show_type(*s, a); }));
  publish(
      m, "make_sql_chain_metadata_response",
      Def(m, "make_sql_chain_metadata_response").params({arg("chunks"), arg("config")}).async_generator([s](Args a) {
        // The arguments are moved into the coroutine, whose body goes on running after this call
        // has returned.
        return metadata_response(s, std::move(a));
      }));
  publish(m, "sql_json_extract",
          Def(m, "sql_json_extract").params({arg("json_data"), arg("table_meta_info")}).plain([s](Args& a) {
            auto [json_data, table_meta_info] = a.take<2>();
            return json_extract(*s, json_data, table_meta_info);
          }));
  // Reads the headers and data keys of a table, so passing it the result of sql_json_extract gives
  // the business titles; a table not yet retitled shows its raw column names.
  publish(m, "sql_json_2_md", Def(m, "sql_json_2_md").params({arg("table_data")}).plain([s](Args& a) {
    auto [table_data] = a.take<1>();
    return json_2_md(*s, table_data);
  }));
}

}  // namespace corvane::tabulon
