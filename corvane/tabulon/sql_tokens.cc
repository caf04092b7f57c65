#include "tabulon/sql_tokens.h"

#include <algorithm>

namespace corvane::tabulon {

namespace {

bool space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool word_start(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c >= 0x80; }
bool digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool word_char(unsigned char c) { return word_start(c) || digit(c); }

// Words that make a statement write data or change the schema: refused
// wherever they stand outside quotes.
constexpr std::string_view kWriting[] = {"INSERT", "UPDATE",   "DELETE", "MERGE",  "CREATE", "ALTER",
                                         "DROP",   "TRUNCATE", "GRANT",  "REVOKE", "INTO"};

constexpr std::string_view kLexedOperators[] = {
    "->>", "<=", ">=", "<>", "!=", "==", "||", "<<", ">>", "->", "::", ":="};

// A statement that only reads may still act through what it calls. These
// functions write, take locks, run a statement given as text, reach another
// server, change a setting or a sequence, sleep, signal other sessions, or
// read the server's files or addresses as tables. A call is refused whatever
// the schema before the name, its letter case or its quoting; the same words
// as text or as a column name are left alone. Where each comes from:
constexpr std::string_view kActingFunctions[] = {
    // sqlite: loadable extensions, the shell's file functions, the FTS3
    // tokenizer registry (a pointer taken from a blob)
    "LOAD_EXTENSION", "WRITEFILE", "READFILE", "EDIT", "FTS3_TOKENIZER",
    // PostgreSQL: statements and tables read from text
    "QUERY_TO_XML", "QUERY_TO_XMLSCHEMA", "QUERY_TO_XML_AND_XMLSCHEMA", "CURSOR_TO_XML", "TABLE_TO_XML",
    "TABLE_TO_XMLSCHEMA", "TABLE_TO_XML_AND_XMLSCHEMA", "SCHEMA_TO_XML", "DATABASE_TO_XML",
    // PostgreSQL's dblink: other servers, other statements
    "DBLINK", "DBLINK_EXEC", "DBLINK_CONNECT", "DBLINK_CONNECT_U", "DBLINK_OPEN", "DBLINK_FETCH", "DBLINK_SEND_QUERY",
    // PostgreSQL: settings, sequences, large objects, the server's files,
    // other sessions, notifications, sleeps
    "SET_CONFIG", "NEXTVAL", "SETVAL", "LO_IMPORT", "LO_EXPORT", "LO_UNLINK", "LO_CREATE", "LO_FROM_BYTEA", "LO_PUT",
    "PG_READ_FILE", "PG_READ_BINARY_FILE", "PG_LS_DIR", "PG_STAT_FILE", "PG_FILE_WRITE", "PG_TERMINATE_BACKEND",
    "PG_CANCEL_BACKEND", "PG_RELOAD_CONF", "PG_ROTATE_LOGFILE", "PG_NOTIFY", "PG_SLEEP", "PG_SLEEP_FOR",
    "PG_SLEEP_UNTIL",
    // MySQL: named locks, the server's files, sleeps
    "GET_LOCK", "RELEASE_LOCK", "RELEASE_ALL_LOCKS", "LOAD_FILE", "SLEEP", "BENCHMARK",
    // SQL Server: statements run on other servers, files as tables
    "OPENQUERY", "OPENROWSET", "OPENDATASOURCE",
    // DuckDB and ClickHouse: files, addresses and other servers as tables
    "READ_CSV", "READ_CSV_AUTO", "READ_PARQUET", "READ_JSON", "READ_JSON_AUTO", "READ_NDJSON", "READ_TEXT", "READ_BLOB",
    "URL", "FILE", "S3", "HDFS", "REMOTE"};
// Families by prefix: PostgreSQL's advisory locks, SQL Server's extended
// procedures (xp_cmdshell and the rest).
constexpr std::string_view kActingPrefixes[] = {"PG_ADVISORY_", "PG_TRY_ADVISORY_", "XP_"};
// Oracle's packages that lock, sleep, run statements from text, or reach
// files and addresses: any call through them (DBMS_LOCK.REQUEST,
// DBMS_XMLGEN.GETXML, ...).
constexpr std::string_view kActingPackages[] = {"DBMS_LOCK", "DBMS_XMLGEN", "DBMS_PIPE", "DBMS_SQL",
                                                "UTL_HTTP",  "UTL_FILE",    "UTL_INADDR"};
// Table hints that take locks: SQL Server's (WITH (UPDLOCK), HOLDLOCK, ...).
// DB2's "USE AND KEEP ... LOCKS" and any "WITH (" hint list are found by
// their shape.
constexpr std::string_view kLockHints[] = {"UPDLOCK", "XLOCK", "ROWLOCK", "HOLDLOCK", "TABLOCK", "TABLOCKX", "PAGLOCK"};

// Cuts `text` into tokens; returns the refusal of a lexical hazard, or "".
std::string lex(std::string_view text, std::vector<Token>& out) {
  if (text.size() > kLongestStatement) return "the statement is too long";
  uint32_t i = 0, n = static_cast<uint32_t>(text.size());
  long depth = 0;
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    uint32_t start = i;
    if (space(c)) {
      while (i < n && space(static_cast<unsigned char>(text[i]))) ++i;
      continue;
    }
    if (c == '#' || (c == '-' && i + 1 < n && text[i + 1] == '-') || (c == '/' && i + 1 < n && text[i + 1] == '*'))
      return "it holds a comment";
    bool blob = (c == 'x' || c == 'X') && i + 1 < n && text[i + 1] == '\'';
    if (blob) {
      ++i;
      c = '\'';
    }
    if (c == '\'' || c == '"' || c == '`') {
      // Quoted: the closing quote is the same character; doubled, it stands
      // for itself. A backslash is an escape to some engines and a plain
      // character to others, so quoted text holding one is refused.
      ++i;
      bool closed = false;
      while (i < n) {
        if (text[i] == '\\') return "a backslash in quoted text";
        if (static_cast<unsigned char>(text[i]) == c) {
          if (i + 1 < n && static_cast<unsigned char>(text[i + 1]) == c) {
            i += 2;
            continue;
          }
          ++i;
          closed = true;
          break;
        }
        ++i;
      }
      if (!closed) return "unbalanced quotes";
      out.push_back({blob ? Tok::Blob : c == '\'' ? Tok::Text : Tok::Name, start, i});
      continue;
    }
    if (c == '[' || c == ']' || c == '$') return "unknown quoting";
    if (c < 0x20 || c == 0x7f) return "a control character";
    if (word_start(c)) {
      while (i < n && (word_char(static_cast<unsigned char>(text[i])) || text[i] == '$')) ++i;
      out.push_back({Tok::Word, start, i});
      continue;
    }
    if (digit(c) || (c == '.' && i + 1 < n && digit(static_cast<unsigned char>(text[i + 1])))) {
      while (i < n && (word_char(static_cast<unsigned char>(text[i])) || text[i] == '.')) ++i;
      out.push_back({Tok::Number, start, i});
      continue;
    }
    uint32_t width = 1;
    for (std::string_view op : kLexedOperators)
      if (width == 1 && op[0] == text[i] && text.substr(i, op.size()) == op) width = static_cast<uint32_t>(op.size());
    if (c == '(') ++depth;
    if (c == ')' && --depth < 0) return "unbalanced parentheses";
    i += width;
    out.push_back({Tok::Punct, start, i});
  }
  if (depth != 0) return "unbalanced parentheses";
  return "";
}

// After WITH, the CTE list: name [(columns)] AS [NOT] [MATERIALIZED] (body),
// separated by commas; whatever follows it must be SELECT, or the statement
// is a table read or worse. `close` maps each "(" to its ")".
bool with_ends_in_select(const Statement& st, size_t i, const std::vector<size_t>& close) {
  auto past = [&](size_t open) { return close[open] + 1; };
  ++i;
  if (st.is_word(i, "RECURSIVE")) ++i;
  while (true) {
    if (i >= st.tokens.size() || (st.tokens[i].kind != Tok::Word && st.tokens[i].kind != Tok::Name)) return false;
    ++i;
    if (st.is_punct(i, "(")) i = past(i);
    if (!st.is_word(i, "AS")) return false;
    ++i;
    if (st.is_word(i, "NOT")) ++i;
    if (st.is_word(i, "MATERIALIZED")) ++i;
    if (!st.is_punct(i, "(")) return false;
    i = past(i);
    if (!st.is_punct(i, ",")) return st.is_word(i, "SELECT");
    ++i;
  }
}

template <size_t N>
bool among(std::string_view word, const std::string_view (&words)[N]) {
  for (std::string_view w : words)
    if (w.size() == word.size() && same_word(word, w)) return true;
  return false;
}

// A read that takes locks: FOR UPDATE / NO KEY UPDATE / SHARE / KEY SHARE,
// LOCK IN SHARE MODE, a table hint list "WITH (...)", a locking hint word,
// DB2's "USE AND KEEP ... LOCKS".
bool locking(const Statement& st, size_t i) {
  size_t k = i + 1;
  if (st.is_word(i, "FOR"))
    return st.is_word(k, "UPDATE") || st.is_word(k, "SHARE") || st.is_word(k, "KEY") || st.is_word(k, "NO");
  if (st.is_word(i, "LOCK")) return st.is_word(k, "IN") && st.is_word(k + 1, "SHARE");
  if (st.is_word(i, "WITH")) return st.is_punct(k, "(");
  if (st.is_word(i, "USE")) return st.is_word(k, "AND") && st.is_word(k + 1, "KEEP");
  return i < st.tokens.size() && st.tokens[i].kind == Tok::Word && among(st.of(i), kLockHints);
}

// A name as written, quotes gone (a doubled quote stands for one).
std::string unquoted(const Statement& st, size_t i) {
  std::string_view v = st.of(i);
  if (st.tokens[i].kind != Tok::Name) return std::string(v);
  std::string out;
  for (size_t k = 1; k + 1 < v.size(); ++k) {
    out += v[k];
    if (v[k] == v.front()) ++k;
  }
  return out;
}

// Whether token i names a function it calls that acts (above): a name,
// quoted or not, maybe after schemas or a package, followed by "(".
bool acting_call(const Statement& st, size_t i) {
  Tok kind = st.tokens[i].kind;
  if ((kind != Tok::Word && kind != Tok::Name) || !st.is_punct(i + 1, "(")) return false;
  std::string name = unquoted(st, i);
  if (among(name, kActingFunctions)) return true;
  for (std::string_view prefix : kActingPrefixes)
    if (name.size() >= prefix.size() && same_word(std::string_view(name).substr(0, prefix.size()), prefix)) return true;
  // The qualifiers before it, read backwards over "name ." pairs.
  for (size_t k = i; k >= 2;) {
    size_t dot = k - 1, q = k - 2;
    if (!st.is_punct(dot, ".")) break;
    if (st.tokens[q].kind != Tok::Word && st.tokens[q].kind != Tok::Name) break;
    if (among(unquoted(st, q), kActingPackages)) return true;
    k = q;
  }
  return false;
}

}  // namespace

bool word_chars(std::string_view text) {
  for (unsigned char c : text)
    if (!word_char(c)) return false;
  return !text.empty();
}

Statement read_select(std::string_view sql, bool trailing_semicolon) {
  Statement st;
  st.text = sql;
  // A token holds at least one byte. The room is only address space until
  // a token is written, and growing a large statement's tokens by copying
  // costs more than the statement's own reading.
  st.tokens.reserve(sql.size() + 1);
  st.refusal = lex(sql, st.tokens);
  if (!st.refusal.empty()) return st;
  // One ";" may end the statement; any other is a second statement.
  size_t last = st.tokens.size();
  st.end = sql.size();
  if (trailing_semicolon && last > 0 && st.is_punct(last - 1, ";")) {
    st.end = st.tokens[last - 1].begin;
    st.tokens.pop_back();
  }
  size_t first = 0;
  for (size_t i = 0; i < st.tokens.size(); ++i)
    if (st.is_punct(i, ";")) {
      st.refusal = "it holds several statements";
      return st;
    }
  if (!st.is_word(first, "SELECT") && !st.is_word(first, "WITH")) {
    st.refusal = "it is not a SELECT statement";
    return st;
  }
  for (size_t i = 0; i < st.tokens.size(); ++i)
    if (st.tokens[i].kind == Tok::Word && among(st.of(i), kWriting)) {
      st.refusal = "it writes data or changes the schema";
      return st;
    }
  // Each "(" with its ")", for the WITH list.
  bool with = st.is_word(first, "WITH");
  std::vector<size_t> close(with ? st.tokens.size() : 0, 0), open;
  for (size_t i = 0; i < st.tokens.size(); ++i) {
    switch (st.tokens[i].kind) {
      case Tok::Punct:
        if (with && st.is_punct(i, "(")) open.push_back(i);
        if (with && st.is_punct(i, ")")) {
          close[open.back()] = i;
          open.pop_back();
        }
        if (st.is_punct(i, ":=")) st.refusal = "a variable assignment";
        break;
      case Tok::Word:
        if (st.is_word(i, "TABLE")) st.refusal = "a TABLE read";
        if (locking(st, i)) st.refusal = "a locking read";
        [[fallthrough]];
      case Tok::Name:
        if (acting_call(st, i)) st.refusal = "a call of a function that does more than read";
        break;
      default:
        break;
    }
    if (!st.refusal.empty()) return st;
  }
  if (with && !with_ends_in_select(st, first, close)) st.refusal = "it is not a SELECT statement";
  return st;
}

}  // namespace corvane::tabulon
