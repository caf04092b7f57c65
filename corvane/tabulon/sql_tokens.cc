#include "tabulon/sql_tokens.h"

namespace corvane::tabulon {

namespace {

bool space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool word_start(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c >= 0x80; }
bool digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool word_char(unsigned char c) { return word_start(c) || digit(c); }

unsigned char upper(unsigned char c) { return (c >= 'a' && c <= 'z') ? static_cast<unsigned char>(c - 32) : c; }

// Words that make a statement write data or change the schema: refused
// wherever they stand outside quotes.
constexpr std::string_view kWriting[] = {"INSERT", "UPDATE",   "DELETE", "MERGE",  "CREATE", "ALTER",
                                         "DROP",   "TRUNCATE", "GRANT",  "REVOKE", "INTO"};

constexpr std::string_view kTwoCharOps[] = {"<=", ">=", "<>", "!=", "==", "||", "<<", ">>", "->", "::"};

// Cuts `text` into tokens; returns the refusal of a lexical hazard, or "".
std::string lex(std::string_view text, std::vector<Token>& out) {
  size_t i = 0, n = text.size();
  long depth = 0;
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    size_t start = i;
    if (space(c)) {
      while (i < n && space(static_cast<unsigned char>(text[i]))) ++i;
      out.push_back({Tok::Space, start, i});
      continue;
    }
    if (c == '#' || (c == '-' && i + 1 < n && text[i + 1] == '-') || (c == '/' && i + 1 < n && text[i + 1] == '*'))
      return "it holds a comment";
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
      out.push_back({c == '\'' ? Tok::Text : Tok::Name, start, i});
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
    size_t width = 1;
    for (std::string_view op : kTwoCharOps)
      if (text.substr(i, 2) == op) width = 2;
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
  auto next = [&](size_t k) {
    while (k < st.tokens.size() && st.tokens[k].kind == Tok::Space) ++k;
    return k;
  };
  auto past = [&](size_t open) { return next(close[open] + 1); };
  i = next(i + 1);
  if (st.is_word(i, "RECURSIVE")) i = next(i + 1);
  while (true) {
    if (i >= st.tokens.size() || (st.tokens[i].kind != Tok::Word && st.tokens[i].kind != Tok::Name)) return false;
    i = next(i + 1);
    if (st.is_punct(i, "(")) i = past(i);
    if (!st.is_word(i, "AS")) return false;
    i = next(i + 1);
    if (st.is_word(i, "NOT")) i = next(i + 1);
    if (st.is_word(i, "MATERIALIZED")) i = next(i + 1);
    if (!st.is_punct(i, "(")) return false;
    i = past(i);
    if (!st.is_punct(i, ",")) return st.is_word(i, "SELECT");
    i = next(i + 1);
  }
}

// A read that takes locks: FOR UPDATE / NO KEY UPDATE / SHARE / KEY SHARE,
// LOCK IN SHARE MODE.
bool locking(const Statement& st, size_t i) {
  size_t k = i + 1;
  while (k < st.tokens.size() && st.tokens[k].kind == Tok::Space) ++k;
  if (st.is_word(i, "FOR"))
    return st.is_word(k, "UPDATE") || st.is_word(k, "SHARE") || st.is_word(k, "KEY") || st.is_word(k, "NO");
  return st.is_word(i, "LOCK") && st.is_word(k, "IN");
}

}  // namespace

bool same_word(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (upper(static_cast<unsigned char>(a[i])) != upper(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

bool word_chars(std::string_view text) {
  for (unsigned char c : text)
    if (!word_char(c)) return false;
  return !text.empty();
}

bool Statement::is_word(size_t i, std::string_view up) const {
  return i < tokens.size() && tokens[i].kind == Tok::Word && same_word(of(i), up);
}

bool Statement::is_punct(size_t i, std::string_view p) const {
  return i < tokens.size() && tokens[i].kind == Tok::Punct && of(i) == p;
}

Statement read_select(std::string_view sql, bool trailing_semicolon) {
  Statement st;
  st.text = sql;
  st.refusal = lex(sql, st.tokens);
  if (!st.refusal.empty()) return st;
  // One ";" may end the statement; any other is a second statement.
  size_t last = st.tokens.size();
  while (last > 0 && st.tokens[last - 1].kind == Tok::Space) --last;
  if (trailing_semicolon && last > 0 && st.is_punct(last - 1, ";")) st.tokens.resize(last - 1);
  size_t first = st.tokens.size();
  for (size_t i = 0; i < st.tokens.size(); ++i) {
    if (st.is_punct(i, ";")) {
      st.refusal = "it holds several statements";
      return st;
    }
    if (first == st.tokens.size() && st.tokens[i].kind != Tok::Space) first = i;
  }
  if (!st.is_word(first, "SELECT") && !st.is_word(first, "WITH")) {
    st.refusal = "it is not a SELECT statement";
    return st;
  }
  for (size_t i = 0; i < st.tokens.size(); ++i)
    for (std::string_view word : kWriting)
      if (st.is_word(i, word)) {
        st.refusal = "it writes data or changes the schema";
        return st;
      }
  std::vector<size_t> close(st.tokens.size(), 0), open;
  for (size_t i = 0; i < st.tokens.size(); ++i) {
    if (st.is_punct(i, "(")) open.push_back(i);
    if (st.is_punct(i, ")")) {
      close[open.back()] = i;
      open.pop_back();
    }
    if (st.is_word(i, "TABLE")) st.refusal = "a TABLE read";
    if (locking(st, i)) st.refusal = "a locking read";
    if (!st.refusal.empty()) return st;
  }
  if (st.is_word(first, "WITH") && !with_ends_in_select(st, first, close)) st.refusal = "it is not a SELECT statement";
  return st;
}

}  // namespace corvane::tabulon
