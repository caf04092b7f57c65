// The SQL of the model's answer: taken out of a fenced block, restricted to
// one agent's rows, and the known tables' columns and databases it names.
#include "tabulon/row_filter.h"
#include "tabulon/sql_tokens.h"
#include "tabulon/tabulon.h"

namespace corvane::tabulon {

// Key texts that only this file reads; the State owns one set, made with it.
struct SqlTextKeys {
  Key related{"related_filed_info"};
};

Ref<const SqlTextKeys> make_sql_text_keys() { return std::make_shared<const SqlTextKeys>(); }

namespace {

constexpr std::string_view kSqlKeywords[] = {"SELECT", "INSERT", "UPDATE",   "DELETE", "CREATE",
                                             "ALTER",  "DROP",   "TRUNCATE", "GRANT",  "REVOKE"};

bool is_statement(py::handle sql) {
  std::string text = utf8(sql.attr("strip")().attr("upper")());
  for (std::string_view keyword : kSqlKeywords)
    if (std::string_view(text).substr(0, keyword.size()) == keyword) return true;
  return false;
}

std::string strip_spaces(std::string_view text) {
  size_t first = text.find_first_not_of(' ');
  if (first == std::string_view::npos) return "";
  return std::string(text.substr(first, text.find_last_not_of(' ') + 1 - first));
}

std::string remove_all(std::string text, std::string_view what) {
  std::string out;
  size_t from = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, from)) {
    out.append(text, from, at - from);
    from = at + what.size();
  }
  out.append(text, from, std::string::npos);
  return out;
}

// The first block fenced by `fence`: the fence, "sql" in any letter case and
// a newline, then the shortest text up to a newline directly followed by
// the fence. "" when no block is fenced so.
std::string fenced_block(std::string_view text, std::string_view fence) {
  std::string closing = "\n" + std::string(fence);
  for (size_t at = text.find(fence); at != std::string_view::npos; at = text.find(fence, at + 1)) {
    size_t tag = at + fence.size();
    if (tag + 4 > text.size() || !same_word(text.substr(tag, 3), "SQL") || text[tag + 3] != '\n') continue;
    size_t start = tag + 4;
    size_t end = text.find(closing, start);
    // No closing fence after this opening: none after a later one either.
    if (end == std::string_view::npos) return "";
    return std::string(text.substr(start, end - start));
  }
  return "";
}

py::object extract(const State& s, py::handle answer) {
  log_line(s.logger, "info", prefixed("sql from llm result:", answer));
  if (!PyUnicode_Check(answer.ptr())) raise_bare(s.db_info_error);
  std::string text = remove_all(remove_all(strip_spaces(utf8(answer)), "<<<"), ">>>");
  if (text.find("'''") != std::string::npos) return to_str(fenced_block(text, "'''"));
  if (text.find("```") != std::string::npos) return to_str(fenced_block(text, "```"));
  py::str normalised = to_str(text);
  if (is_statement(normalised)) return normalised;
  raise_with(s.no_retrival_error, answer);
}

// Letters of any script, digits and "_", at least one.
bool plain_identifier(py::handle name) {
  if (!PyUnicode_Check(name.ptr()) || PyUnicode_GET_LENGTH(name.ptr()) == 0) return false;
  int kind = PyUnicode_KIND(name.ptr());
  const void* data = PyUnicode_DATA(name.ptr());
  for (Py_ssize_t i = 0; i < PyUnicode_GET_LENGTH(name.ptr()); ++i) {
    Py_UCS4 c = PyUnicode_READ(kind, data, i);
    if (c != '_' && !Py_UNICODE_ISALNUM(c)) return false;
  }
  return true;
}

py::object add_agent_id(const State& s, py::handle agent_id, py::handle column, py::handle sql) {
  if (!truthy(agent_id) || !truthy(column)) return py::reinterpret_borrow<py::object>(sql);
  if (!plain_identifier(column)) raise_bare(s.db_info_error);
  std::string text = strip_spaces(utf8(sql));
  bool dropped = !text.empty() && text.back() == ';';
  if (dropped) text.pop_back();
  std::string name = utf8(column), literal = text_literal(text_of(agent_id)), out, refusal;
  {
    py::gil_scoped_release release;
    try {
      out = restrict_rows(text, dropped, name, literal);
    } catch (Refused& r) {
      refusal = "statement refused: " + r.reason;
    }
  }
  if (!refusal.empty()) raise_with(s.db_info_error, to_str(refusal));
  return to_str(out);
}

py::object related_fields(const State& s, py::handle meta, py::handle sql) {
  const SqlTextKeys& k = *s.sql_text_keys;
  std::string text = utf8(sql);
  py::dict related;
  for (auto& [table, entry] : items(meta)) {
    std::string full = utf8(table);
    size_t dot = full.rfind('.');
    if (text.find(dot == std::string::npos ? full : full.substr(dot + 1)) == std::string::npos) continue;
    for (auto& [column, description] : items(entry[py::int_(1)]))
      if (text.find(utf8(column)) != std::string::npos)
        set_item(related, add(add(table, py::str(".")), column), description);
  }
  py::dict result;
  result[s.sql] = sql;
  result[k.related] = related;
  return result;
}

py::object related_dbs(const State& s, py::handle meta, py::handle sql) {
  log_line(s.logger, "debug", prefixed("get_sql_related_db_info table_meta_info.keys():", meta.attr("keys")()));
  std::string text = utf8(sql);
  py::set found;
  for (auto& [table, entry] : items(meta)) {
    std::string full = utf8(table);
    std::string db = full.substr(0, full.find('.'));
    if (text.find(db) != std::string::npos) found.add(to_str(db));
  }
  log_line(s.logger, "debug", prefixed("get_sql_related_db_info related_db_info:", found));
  return found;
}

}  // namespace

void define_sql_text(py::module_& m, const Ref<State>& s) {
  publish(m, "is_sql_statement", Def(m, "is_sql_statement").params({arg("sql")}).plain([](Args& a) {
    auto [sql] = a.take<1>();
    return py::bool_(is_statement(sql));
  }));
  publish(m, "sql_extract", Def(m, "sql_extract").params({arg("sql_llm")}).plain([s](Args& a) {
    auto [sql_llm] = a.take<1>();
    return extract(*s, sql_llm);
  }));
  publish(
      m, "post_handle_add_agent_id",
      Def(m, "post_handle_add_agent_id").params({arg("agent_id"), arg("filed_name"), arg("sql")}).plain([s](Args& a) {
        auto [agent_id, filed_name, sql] = a.take<3>();
        return add_agent_id(*s, agent_id, filed_name, sql);
      }));
  publish(m, "get_sql_related_filed_info",
          Def(m, "get_sql_related_filed_info").params({arg("table_meta_info"), arg("sql")}).plain([s](Args& a) {
            auto [table_meta_info, sql] = a.take<2>();
            return related_fields(*s, table_meta_info, sql);
          }));
  publish(m, "get_sql_related_db_info",
          Def(m, "get_sql_related_db_info").params({arg("table_meta_info"), arg("sql")}).plain([s](Args& a) {
            auto [table_meta_info, sql] = a.take<2>();
            return related_dbs(*s, table_meta_info, sql);
          }));
}

}  // namespace corvane::tabulon
