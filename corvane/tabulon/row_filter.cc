// How the filter reads a statement: a small recursive reader of SELECT
// blocks over the tokens. Each block that reads a table of the database in
// its FROM gets the agent condition: in its WHERE (as "WHERE <condition> AND
// (<its own condition>)"), or, for a table on the side of an outer join that
// may come back as NULLs, on the table itself (a derived table holding only
// the agent's rows), so that the result is the one the statement gives over
// the agent's rows alone. Subqueries anywhere, derived tables, CTE bodies
// and set-operator branches are blocks of their own. Whatever the reader
// does not know is refused rather than passed on, and so is a position it
// did not expect to reach: it never reads or writes outside the tokens.
//
// The reader's one rule: every token is taken by a known part of the
// grammar, or the statement is refused with the reason. A keyword where a
// name or a value must stand, a clause word that does not begin a
// well-formed clause, a token left over: each is a refusal, never a second
// guess at what the statement meant. Expressions are read whole (operands,
// operators, calls, CASE, CAST, subqueries), so a clause ends exactly where
// its expression does.
//
// A condition is only as good as the column it binds to. The engine binds a
// name that a source lacks to the next scope out (an enclosing query's
// source, or, in some engines, a select-list alias), so:
//  - a condition in a nested block names its source ("u.agent_id"), and a
//    source whose name it shares with an enclosing source that is not the
//    same table is refused, since the qualified name could bind outward;
//  - a block whose select list names an expression like the column gets the
//    qualified form too;
//  - the engine's catalogue and statistics, which no condition can restrict,
//    are refused outright.
#include "tabulon/row_filter.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>
#include <string>
#include <unordered_map>
#include <vector>

#include "tabulon/sql_tokens.h"

namespace corvane::tabulon {

namespace {

constexpr std::string_view kJoinWords[] = {"JOIN", "INNER", "LEFT", "RIGHT", "FULL", "CROSS", "NATURAL"};
// Words that never stand as a bare name (a table, a column, an alias) or as
// a value: each has a place of its own in the statements the reader reads,
// or in another engine's. Sorted, for a binary search.
constexpr std::string_view kKeywords[] = {"ALL",     "ALTER",     "AND",          "AS",           "ASC",
                                          "BETWEEN", "BY",        "CASE",         "CAST",         "COLLATE",
                                          "CREATE",  "CROSS",     "CURRENT_DATE", "CURRENT_TIME", "CURRENT_TIMESTAMP",
                                          "DELETE",  "DESC",      "DISTINCT",     "DROP",         "ELSE",
                                          "END",     "ESCAPE",    "EXCEPT",       "EXISTS",       "FALSE",
                                          "FETCH",   "FILTER",    "FOR",          "FROM",         "FULL",
                                          "GLOB",    "GRANT",     "GROUP",        "HAVING",       "IN",
                                          "INDEXED", "INNER",     "INSERT",       "INTERSECT",    "INTO",
                                          "IS",      "ISNULL",    "JOIN",         "LATERAL",      "LEFT",
                                          "LIKE",    "LIMIT",     "MATCH",        "MATERIALIZED", "MERGE",
                                          "NATURAL", "NOT",       "NOTNULL",      "NULL",         "NULLS",
                                          "OFFSET",  "ON",        "OR",           "ORDER",        "OUTER",
                                          "OVER",    "PARTITION", "RECURSIVE",    "REGEXP",       "RETURNING",
                                          "REVOKE",  "RIGHT",     "SELECT",       "TABLE",        "THEN",
                                          "TRUE",    "TRUNCATE",  "UNION",        "UPDATE",       "USING",
                                          "VALUES",  "WHEN",      "WHERE",        "WINDOW",       "WITH"};
static_assert(std::is_sorted(std::begin(kKeywords), std::end(kKeywords)));
constexpr size_t kLongestKeyword = 17;
// For each length, the first letters of the keywords of that length: most
// words are names, and this tells most of them apart without a search.
constexpr std::array<uint32_t, kLongestKeyword + 1> kFirstLetters = [] {
  std::array<uint32_t, kLongestKeyword + 1> masks{};
  for (std::string_view k : kKeywords) masks[k.size()] |= uint32_t{1} << (k[0] - 'A');
  return masks;
}();
constexpr std::string_view kWordOperators[] = {"AND", "OR", "LIKE", "GLOB", "REGEXP", "MATCH", "BETWEEN", "ESCAPE"};
// What NOT may stand before after an operand (besides IN and NULL).
constexpr std::string_view kNegatable[] = {"LIKE", "GLOB", "REGEXP", "MATCH", "BETWEEN"};
// Keywords that are operands of their own.
constexpr std::string_view kLiteralWords[] = {"NULL",         "TRUE",         "FALSE",
                                              "CURRENT_DATE", "CURRENT_TIME", "CURRENT_TIMESTAMP"};
// Operators between two operands, beside the word operators.
constexpr std::string_view kBinaryOperators[] = {"||", "*",  "/", "%",  "+", "-",  "<<", ">>", "&",  "|",
                                                 "<",  "<=", ">", ">=", "=", "==", "!=", "<>", "->", "->>"};
// Schemas that hold an engine's catalogue, whatever their tables are called.
constexpr std::string_view kCatalogueSchemas[] = {"INFORMATION_SCHEMA", "PG_CATALOG", "MYSQL", "PERFORMANCE_SCHEMA",
                                                  "SYS"};
// Parentheses and subqueries deeper than this are refused: the reader
// recurses once per level.
constexpr int kMaxDepth = 200;
constexpr size_t kNone = SIZE_MAX;
// Up to this many sources, a block's names are compared in turn.
constexpr size_t kFewSources = 16;

enum class Join { None, Inner, Left, Right, Full };

struct Item {
  bool stored = false;  // a table of the database (not a derived table, not a CTE)
  size_t name_first = kNone, name_last = kNone;
  size_t alias = kNone;
  Join join = Join::None;  // how it joins the items before it
  bool nullable = false;   // may come back as NULLs through an outer join
  std::string key;         // the qualifier a column reference names it by, folded; "" for none
  std::string identity;    // a stored table's folded full name; unique for anything else
};

struct Block {
  // The block whose sources a name in this one may bind to when this one
  // lacks it, or kNone.
  size_t parent = kNone;
  // Inside a CTE body: the engine reads the body wherever the CTE is named,
  // so its names may bind to any source of the statement.
  bool in_cte = false;
  bool nested = false;  // inside another block, in the statement's text
  bool aliases_column = false;  // its select list names an expression like the column
  std::vector<Item> items;
  size_t from_last = kNone;  // last token of the FROM clause
  size_t where = kNone, where_last = kNone;
};

// Where the reader stands: the block that a subquery read here sits in.
struct Scope {
  size_t block = kNone;
  bool in_cte = false;
  bool nested = false;
};

[[noreturn]] void refuse(std::string reason) { throw Refused{std::move(reason)}; }

template <size_t N>
bool any_word(const Statement& st, size_t i, const std::string_view (&words)[N]) {
  for (std::string_view w : words)
    if (st.is_word(i, w)) return true;
  return false;
}

void fold_ascii(std::string& s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
}

class Filter {
 public:
  Filter(const Statement& st, std::string_view column, std::string_view literal)
      : st_(st),
        n_(st.tokens.size()),
        condition_(std::string(column) + " = " + std::string(literal)),
        column_(column),
        covered_(n_, false),
        keywords_(find_keywords()) {
    // Room for the blocks and CTE names a statement of this many tokens
    // may hold at most in the common shapes, so that a large statement's
    // tables are not copied as they grow.
    blocks_.reserve(n_ / 8 + 1);
    ctes_in_scope_.reserve(n_ / 16 + 1);
    folded_column_ = std::string(column);
    fold_ascii(folded_column_);
  }

  std::string run() {
    own_conditions();
    size_t end = query(0, Scope{});
    if (end != n_) refuse("unexpected text after the statement");
    for (Block& b : blocks_) mark_nullable(b);
    check_source_names();
    for (size_t b = 0; b < blocks_.size(); ++b) guard(b);
    return build();
  }

 private:
  // Depth of the reader's recursion, bounded.
  struct Deeper {
    explicit Deeper(int& depth) : depth_(depth) {
      if (++depth_ > kMaxDepth) refuse("parentheses nested too deeply");
    }
    ~Deeper() { --depth_; }
    int& depth_;
  };

  // Every position the reader reads a token at is checked, here or in
  // is_word/is_punct; every position it writes at goes through add_after
  // or replace.
  const Token& token(size_t i) const {
    if (i >= n_) refuse("the statement ends too early");
    return st_.tokens[i];
  }
  // Text to put after token i, behind what is already there.
  void add_after(size_t i, std::string text) {
    if (i >= n_) refuse("the statement ends too early");
    afters_.emplace_back(i, std::move(text));
  }
  // The token before i.
  size_t last_before(size_t i) const {
    if (i > n_) refuse("the statement ends too early");
    if (i == 0) refuse("unexpected text in a parenthesised part");
    return i - 1;
  }
  // The ")" that must stand at i.
  size_t closing(size_t i) const {
    if (!st_.is_punct(i, ")")) refuse("unexpected text in a parenthesised part");
    return i;
  }
  bool starts_query(size_t i) const { return st_.is_word(i, "SELECT") || st_.is_word(i, "WITH"); }
  // Whether token i is one of the keywords, in any letter case.
  bool keyword(size_t i) const { return i < n_ && keywords_[i]; }
  // Which tokens are keywords, found once: the reader asks at most tokens
  // many times.
  std::vector<bool> find_keywords() const {
    std::vector<bool> found(n_, false);
    std::array<char, kLongestKeyword> up{};
    for (size_t i = 0; i < n_; ++i) {
      std::string_view v = st_.of(i);
      if (st_.tokens[i].kind != Tok::Word || v.size() > kLongestKeyword) continue;
      unsigned letter = static_cast<unsigned char>(v[0] | 0x20) - 'a';
      if (letter >= 26 || !(kFirstLetters[v.size()] >> letter & 1)) continue;
      for (size_t k = 0; k < v.size(); ++k) up[k] = (v[k] >= 'a' && v[k] <= 'z') ? static_cast<char>(v[k] - 32) : v[k];
      found[i] = std::binary_search(std::begin(kKeywords), std::end(kKeywords), std::string_view(up.data(), v.size()));
    }
    return found;
  }
  // A name: quoted, or a word that is no keyword.
  bool name_token(size_t i) const {
    if (i >= n_) return false;
    Tok kind = st_.tokens[i].kind;
    return kind == Tok::Name || (kind == Tok::Word && !keyword(i));
  }
  std::string text(size_t first, size_t last) const {
    if (first > last) refuse("unexpected text in a parenthesised part");
    const Token& a = token(first);
    const Token& b = token(last);
    return std::string(st_.text.substr(a.begin, b.end - a.begin));
  }

  // A name as the engine compares it: quotes gone (a doubled quote stands
  // for one), ASCII letters in upper case. A text literal that names a
  // result column is compared the same way.
  std::string folded(size_t i) const {
    const Token& t = token(i);
    std::string_view v = st_.of(t);
    std::string out;
    if (t.kind == Tok::Name || t.kind == Tok::Text) {
      char q = v.front();
      for (size_t k = 1; k + 1 < v.size(); ++k) {
        out += v[k];
        if (v[k] == q) ++k;
      }
    } else {
      out = std::string(v);
    }
    fold_ascii(out);
    return out;
  }

  void replace(size_t first, size_t end, std::string text) {
    if (first >= end || end > n_) refuse("the statement ends too early");
    for (size_t k = first; k < end; ++k) {
      if (covered_[k]) refuse("overlapping rewrites");
      covered_[k] = true;
    }
    replacements_.push_back({first, end, std::move(text)});
  }

  // The statement with its edits: few against its tokens, so they are kept
  // apart and put in place in one pass.
  std::string build() {
    std::stable_sort(afters_.begin(), afters_.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::sort(replacements_.begin(), replacements_.end(),
              [](const Replacement& a, const Replacement& b) { return a.first < b.first; });
    std::string out;
    out.reserve(st_.text.size() + 64);
    size_t next_after = 0, next_replacement = 0, at = 0;
    auto put_afters = [&](size_t k) {
      for (; next_after < afters_.size() && afters_[next_after].first == k; ++next_after)
        out += afters_[next_after].second;
    };
    for (size_t i = 0; i < n_;) {
      // The white space before the token, as written.
      out.append(st_.text, at, st_.tokens[i].begin - at);
      if (next_replacement < replacements_.size() && replacements_[next_replacement].first == i) {
        const Replacement& r = replacements_[next_replacement++];
        out += r.text;
        for (size_t k = i; k < r.end; ++k) put_afters(k);
        at = st_.tokens[r.end - 1].end;
        i = r.end;
      } else {
        out += st_.of(i);
        put_afters(i);
        at = st_.tokens[i].end;
        ++i;
      }
    }
    out.append(st_.text, at, st_.end - at);
    return out;
  }

  // A value the statement's own condition on the column may compare with:
  // a literal (a number, a word in single quotes, a whole blob; NULL, TRUE
  // and FALSE), one word in double quotes, or a word that is no keyword. A
  // word followed by "." names another source's column, one followed by "("
  // a function: those comparisons are kept.
  bool value(size_t i) const {
    if (i >= n_) return false;
    const Token& t = st_.tokens[i];
    std::string_view v = st_.of(t);
    bool plain = false;
    switch (t.kind) {
      case Tok::Word:
        plain = word_chars(v) && (!keyword(i) || same_word(v, "NULL") || same_word(v, "TRUE") || same_word(v, "FALSE"));
        break;
      case Tok::Number:
        plain = word_chars(v);
        break;
      case Tok::Blob:
        plain = true;
        break;
      case Tok::Text:
        plain = word_chars(v.substr(1, v.size() - 2));
        break;
      case Tok::Name:
        plain = v[0] == '"' && word_chars(v.substr(1, v.size() - 2));
        break;
      default:
        break;
    }
    size_t next = i + 1;
    return plain && !st_.is_punct(next, ".") && !st_.is_punct(next, "(");
  }

  // The statement's own conditions on the column (a comparison with =, >=
  // or <=, or an IN list of values) become the agent condition.
  void own_conditions() {
    for (size_t i = 0; i < n_; ++i) {
      const Token& t = st_.tokens[i];
      if (t.kind != Tok::Word || t.end - t.begin != column_.size() || !same_word(st_.of(t), column_)) continue;
      size_t j = i + 1, end = kNone;
      if (st_.is_punct(j, "=") || st_.is_punct(j, ">=") || st_.is_punct(j, "<=")) {
        size_t k = j + 1;
        if (value(k)) end = k + 1;
      } else if (st_.is_word(j, "IN")) {
        size_t k = j + 1;
        if (!st_.is_punct(k, "(")) continue;
        ++k;
        bool ok = value(k);
        for (++k; ok && st_.is_punct(k, ","); ++k) {
          ++k;
          ok = value(k);
        }
        if (ok && st_.is_punct(k, ")")) end = k + 1;
      }
      if (end == kNone) continue;
      replace(i, end, condition_);
      i = end - 1;
    }
  }

  // ---- Expressions ----

  // Whether the operator at i joins two operands: returns the token after
  // it, or kNone.
  size_t binary_operator(size_t i) const {
    if (i >= n_) return kNone;
    const Token& t = st_.tokens[i];
    if (t.kind == Tok::Punct) {
      std::string_view v = st_.of(t);
      for (std::string_view op : kBinaryOperators)
        if (op[0] == v[0] && op == v) return i + 1;
      return kNone;
    }
    return any_word(st_, i, kWordOperators) ? i + 1 : kNone;
  }

  // An expression: operands joined by operators, each with what may follow
  // it (COLLATE, IS, IN, NOT LIKE, ISNULL, a cast). Returns the token after
  // it; where an operand must stand and none does, the statement is refused.
  size_t expr(size_t i, Scope here) {
    Deeper deeper(depth_);
    i = operand(i, here);
    while (true) {
      size_t k = i;
      bool negated = st_.is_word(k, "NOT");
      if (negated) ++k;
      if (st_.is_word(k, "IN")) {
        size_t open = k + 1;
        if (!st_.is_punct(open, "(")) refuse("IN without a parenthesised list");
        i = in_list(open, here);
        continue;
      }
      if (negated) {
        if (st_.is_word(k, "NULL")) {
          i = k + 1;
          continue;
        }
        if (!any_word(st_, k, kNegatable)) return i;
        i = operand(k + 1, here);
        continue;
      }
      if (st_.is_word(k, "ISNULL") || st_.is_word(k, "NOTNULL")) {
        i = k + 1;
      } else if (st_.is_word(k, "COLLATE")) {
        size_t name = k + 1;
        if (!name_token(name)) refuse("COLLATE without a collation name");
        i = name + 1;
      } else if (st_.is_punct(k, "::")) {
        i = type_name(k + 1);
      } else if (st_.is_word(k, "IS")) {
        ++k;
        if (st_.is_word(k, "NOT")) ++k;
        if (st_.is_word(k, "DISTINCT")) {
          ++k;
          if (!st_.is_word(k, "FROM")) refuse("IS DISTINCT without FROM");
          ++k;
        }
        i = operand(k, here);
      } else if (size_t next = binary_operator(k); next != kNone) {
        i = operand(next, here);
      } else {
        return i;
      }
    }
  }

  // One operand, with the prefix operators before it.
  size_t operand(size_t i, Scope here) {
    while (st_.is_punct(i, "-") || st_.is_punct(i, "+") || st_.is_punct(i, "~") || st_.is_word(i, "NOT")) ++i;
    if (i >= n_) refuse("the statement ends where a value must stand");
    switch (st_.tokens[i].kind) {
      case Tok::Number:
      case Tok::Text:
      case Tok::Blob:
        return i + 1;
      case Tok::Name:
        return reference(i, here);
      case Tok::Punct:
        if (st_.is_punct(i, "(")) return parenthesised(i, here);
        refuse("an operator where a value must stand");
      default:
        break;
    }
    if (any_word(st_, i, kLiteralWords)) return i + 1;
    size_t open = i + 1;
    if (st_.is_word(i, "CASE")) return case_expr(open, here);
    if (st_.is_word(i, "CAST")) {
      if (!st_.is_punct(open, "(")) refuse("CAST without a parenthesised part");
      size_t as = expr(open + 1, here);
      if (!st_.is_word(as, "AS")) refuse("CAST without AS");
      return closing(type_name(as + 1)) + 1;
    }
    if (st_.is_word(i, "EXISTS")) {
      if (!st_.is_punct(open, "(") || !starts_query(open + 1)) refuse("EXISTS without a subquery");
      return parenthesised(open, here);
    }
    if (starts_query(i)) refuse("a subquery outside parentheses");
    if (st_.is_word(i, "TABLE")) refuse("a TABLE read");
    // LEFT and RIGHT name string functions where an operand stands.
    bool function_word = (st_.is_word(i, "LEFT") || st_.is_word(i, "RIGHT")) && st_.is_punct(open, "(");
    if (keyword(i) && !function_word) refuse("a keyword where a value must stand");
    if (same_word(st_.of(i), "EXTRACT") && st_.is_punct(open, "(")) {
      // EXTRACT(field FROM value)
      size_t from = open + 2;
      if (!name_token(open + 1) || !st_.is_word(from, "FROM")) refuse("EXTRACT without FROM");
      return closing(expr(from + 1, here)) + 1;
    }
    return function_word ? call(open, here) : reference(i, here);
  }

  void need_name(size_t i) const {
    if (!name_token(i))
      refuse(keyword(i) ? "a keyword where a name must stand" : "unexpected text where a name must stand");
  }

  // A column, maybe qualified ("t.k", "main.t.k"), or a function call.
  size_t reference(size_t i, Scope here) {
    size_t k = i + 1;
    while (st_.is_punct(k, ".")) {
      size_t part = k + 1;
      need_name(part);
      k = part + 1;
    }
    return st_.is_punct(k, "(") ? call(k, here) : k;
  }

  // A call's arguments from its "(", then FILTER (WHERE ...) and OVER.
  size_t call(size_t open, Scope here) {
    size_t i = open + 1;
    if (st_.is_punct(i, "*")) {
      ++i;
    } else if (!st_.is_punct(i, ")")) {
      if (st_.is_word(i, "DISTINCT") || st_.is_word(i, "ALL")) ++i;
      i = expr_list(i, here);
      if (st_.is_word(i, "ORDER")) i = ordering(i, here);
    }
    i = closing(i) + 1;
    if (st_.is_word(i, "FILTER")) {
      size_t where = i + 2;
      if (!st_.is_punct(i + 1, "(") || !st_.is_word(where, "WHERE")) refuse("FILTER without (WHERE ...)");
      i = closing(expr(where + 1, here)) + 1;
    }
    if (st_.is_word(i, "OVER")) {
      size_t k = i + 1;
      if (st_.is_punct(k, "(")) return window_spec(k, here);
      if (!name_token(k)) refuse("OVER without a window");
      return k + 1;
    }
    return i;
  }

  // expr {, expr}
  size_t expr_list(size_t i, Scope here) {
    for (i = expr(i, here); st_.is_punct(i, ","); i = expr(i + 1, here)) {
    }
    return i;
  }

  // "(" then a subquery, or one or more expressions, then ")".
  size_t parenthesised(size_t open, Scope here) {
    size_t i = open + 1;
    i = starts_query(i) ? query(i, here) : expr_list(i, here);
    return closing(i) + 1;
  }

  // After IN: (), a subquery or a list of expressions.
  size_t in_list(size_t open, Scope here) {
    if (st_.is_punct(open + 1, ")")) return open + 2;
    return parenthesised(open, here);
  }

  // CASE [value] WHEN ... THEN ... {WHEN ... THEN ...} [ELSE ...] END
  size_t case_expr(size_t i, Scope here) {
    if (!st_.is_word(i, "WHEN")) i = expr(i, here);
    if (!st_.is_word(i, "WHEN")) refuse("CASE without WHEN");
    while (st_.is_word(i, "WHEN")) {
      i = expr(i + 1, here);
      if (!st_.is_word(i, "THEN")) refuse("WHEN without THEN");
      i = expr(i + 1, here);
    }
    if (st_.is_word(i, "ELSE")) i = expr(i + 1, here);
    if (!st_.is_word(i, "END")) refuse("CASE without END");
    return i + 1;
  }

  // A type in CAST or after "::": one or more names, then maybe
  // (number [, number]).
  size_t type_name(size_t i) {
    if (!name_token(i)) refuse("a keyword where a type must stand");
    while (name_token(i)) ++i;
    if (!st_.is_punct(i, "(")) return i;
    size_t k = i + 1;
    if (!token_is(k, Tok::Number)) refuse("a type's size that is not a number");
    ++k;
    if (st_.is_punct(k, ",")) {
      ++k;
      if (!token_is(k, Tok::Number)) refuse("a type's size that is not a number");
      ++k;
    }
    return closing(k) + 1;
  }
  bool token_is(size_t i, Tok kind) const { return i < n_ && st_.tokens[i].kind == kind; }

  // ORDER BY term [ASC | DESC] [NULLS FIRST | LAST] {, ...}, from ORDER.
  size_t ordering(size_t i, Scope here) {
    ++i;
    if (!st_.is_word(i, "BY")) refuse("ORDER without BY");
    do {
      i = expr(i + 1, here);
      if (st_.is_word(i, "ASC") || st_.is_word(i, "DESC")) ++i;
      if (st_.is_word(i, "NULLS")) {
        ++i;
        if (!st_.is_word(i, "FIRST") && !st_.is_word(i, "LAST")) refuse("NULLS without FIRST or LAST");
        ++i;
      }
    } while (st_.is_punct(i, ","));
    return i;
  }

  // A window from its "(": [base window] [PARTITION BY ...] [ORDER BY ...]
  // [frame].
  size_t window_spec(size_t open, Scope here) {
    size_t i = open + 1;
    auto frame_word = [&](size_t k) {
      return st_.is_word(k, "ROWS") || st_.is_word(k, "RANGE") || st_.is_word(k, "GROUPS");
    };
    if (name_token(i) && !frame_word(i)) ++i;
    if (st_.is_word(i, "PARTITION")) {
      ++i;
      if (!st_.is_word(i, "BY")) refuse("PARTITION without BY");
      i = expr_list(i + 1, here);
    }
    if (st_.is_word(i, "ORDER")) i = ordering(i, here);
    if (frame_word(i)) {
      ++i;
      if (st_.is_word(i, "BETWEEN")) {
        i = frame_bound(i + 1, here);
        if (!st_.is_word(i, "AND")) refuse("a window frame that is not well formed");
        ++i;
      }
      i = frame_bound(i, here);
      if (st_.is_word(i, "EXCLUDE")) {
        ++i;
        if (st_.is_word(i, "NO") || st_.is_word(i, "CURRENT")) {
          bool no = st_.is_word(i, "NO");
          ++i;
          if (!st_.is_word(i, no ? "OTHERS" : "ROW")) refuse("a window frame that is not well formed");
        } else if (!st_.is_word(i, "GROUP") && !st_.is_word(i, "TIES")) {
          refuse("a window frame that is not well formed");
        }
        ++i;
      }
    }
    return closing(i) + 1;
  }

  // UNBOUNDED PRECEDING | UNBOUNDED FOLLOWING | CURRENT ROW
  // | value PRECEDING | value FOLLOWING
  size_t frame_bound(size_t i, Scope here) {
    if (st_.is_word(i, "CURRENT")) {
      ++i;
      if (!st_.is_word(i, "ROW")) refuse("a window frame that is not well formed");
      return i + 1;
    }
    i = st_.is_word(i, "UNBOUNDED") ? i + 1 : expr(i, here);
    if (!st_.is_word(i, "PRECEDING") && !st_.is_word(i, "FOLLOWING")) refuse("a window frame that is not well formed");
    return i + 1;
  }

  // ---- Statements ----

  // [WITH ...] SELECT ... {set operator SELECT ...} [ORDER BY ...]
  // [LIMIT ... [OFFSET ...]] | [OFFSET ...]
  // `outer`: where the query stands.
  size_t query(size_t i, Scope outer) {
    Deeper deeper(depth_);
    size_t ctes = cte_names_.size();
    if (st_.is_word(i, "WITH")) i = with_clause(i + 1, outer);
    if (!st_.is_word(i, "SELECT")) refuse("it is not a SELECT statement");
    size_t last = kNone;
    while (true) {
      last = blocks_.size();
      i = block(i, outer);
      if (st_.is_word(i, "UNION") || st_.is_word(i, "INTERSECT") || st_.is_word(i, "EXCEPT")) {
        ++i;
        if (st_.is_word(i, "ALL") || st_.is_word(i, "DISTINCT")) ++i;
        if (!st_.is_word(i, "SELECT")) refuse("a set-operator branch is not a SELECT block");
        continue;
      }
      break;
    }
    // The ordering and limits of the whole query; a subquery in them sees
    // the last block's sources. OFFSET alone, as some engines take it,
    // must end the query like the rest.
    Scope tail{last, outer.in_cte, true};
    if (st_.is_word(i, "ORDER")) i = ordering(i, tail);
    if (st_.is_word(i, "LIMIT")) {
      i = expr(i + 1, tail);
      if (st_.is_word(i, "OFFSET") || st_.is_punct(i, ",")) i = expr(i + 1, tail);
    } else if (st_.is_word(i, "OFFSET")) {
      i = expr(i + 1, tail);
    }
    forget_ctes(ctes);
    return i;
  }

  size_t with_clause(size_t i, Scope outer) {
    bool recursive = st_.is_word(i, "RECURSIVE");
    if (recursive) ++i;
    while (true) {
      if (!name_token(i)) refuse("an unsupported WITH clause");
      size_t name = i, k = i + 1;
      if (st_.is_punct(k, "(")) k = names_list(k);
      if (!st_.is_word(k, "AS")) refuse("an unsupported WITH clause");
      ++k;
      if (st_.is_word(k, "NOT")) ++k;
      if (st_.is_word(k, "MATERIALIZED")) ++k;
      if (!st_.is_punct(k, "(")) refuse("an unsupported WITH clause");
      size_t body = k + 1;
      if (!starts_query(body)) refuse("a CTE body that is not a SELECT");
      // Only a recursive CTE may read itself; elsewhere its own name in its
      // body is a table of the database.
      if (recursive) declare_cte(name);
      size_t close = closing(query(body, Scope{outer.block, true, true}));
      if (!recursive) declare_cte(name);
      i = close + 1;
      if (!st_.is_punct(i, ",")) return i;
      ++i;
    }
  }

  // (name {, name}) from its "(": a CTE's columns, USING's.
  size_t names_list(size_t open) {
    size_t i = open;
    do {
      ++i;
      need_name(i);
      ++i;
    } while (st_.is_punct(i, ","));
    return closing(i) + 1;
  }

  // CTE names in scope, counted by key, so that a lookup costs the same
  // however many CTEs the statement declares. Unquoted names compare
  // without case, as every engine does; a quoted one only as written, so
  // that no table of the database is ever taken for a CTE.
  std::string cte_key(size_t i) const {
    std::string key = st_.tokens[i].kind == Tok::Word ? "w" : "q";
    key += st_.of(i);
    if (key[0] == 'w') fold_ascii(key);
    return key;
  }
  void declare_cte(size_t name) {
    cte_names_.push_back(cte_key(name));
    ++ctes_in_scope_[cte_names_.back()];
  }
  void forget_ctes(size_t keep) {
    while (cte_names_.size() > keep) {
      auto found = ctes_in_scope_.find(cte_names_.back());
      if (--found->second == 0) ctes_in_scope_.erase(found);
      cte_names_.pop_back();
    }
  }
  bool is_cte(size_t i) const { return ctes_in_scope_.count(cte_key(i)) != 0; }

  // One SELECT block: SELECT [DISTINCT | ALL] columns [FROM ...] [WHERE ...]
  // [GROUP BY ...] [HAVING ...] [WINDOW ...]; returns where it ends.
  size_t block(size_t i, Scope outer) {
    size_t id = blocks_.size();
    blocks_.emplace_back();
    blocks_.back().parent = outer.block;
    blocks_.back().in_cte = outer.in_cte;
    blocks_.back().nested = outer.nested;
    Scope here{id, outer.in_cte, true};
    ++i;
    if (st_.is_word(i, "DISTINCT") || st_.is_word(i, "ALL")) ++i;
    i = select_list(i, here);
    if (st_.is_word(i, "FROM")) i = from_clause(i + 1, outer, here);
    if (st_.is_word(i, "WHERE")) {
      size_t where = i;
      i = expr(i + 1, here);
      blocks_[id].where = where;
      blocks_[id].where_last = last_before(i);
    }
    if (st_.is_word(i, "GROUP")) {
      ++i;
      if (!st_.is_word(i, "BY")) refuse("GROUP without BY");
      i = expr_list(i + 1, here);
    }
    if (st_.is_word(i, "HAVING")) i = expr(i + 1, here);
    if (st_.is_word(i, "WINDOW")) {
      // WINDOW name AS (...) {, name AS (...)}
      do {
        size_t name = i + 1, as = name + 1, open = as + 1;
        if (!name_token(name) || !st_.is_word(as, "AS") || !st_.is_punct(open, "("))
          refuse("a WINDOW clause that is not well formed");
        i = window_spec(open, here);
      } while (st_.is_punct(i, ","));
    }
    return i;
  }

  // The select list: "*", "t.*", or an expression with its alias. Notes
  // whether an alias names the column, in any of its forms (a word, a
  // quoted name or a text literal, with or without AS): an unqualified
  // condition could bind to that alias in some engines.
  size_t select_list(size_t i, Scope here) {
    while (true) {
      size_t star = kNone;
      for (size_t k = i; name_token(k) && st_.is_punct(k + 1, ".");) {
        k = k + 2;
        if (st_.is_punct(k, "*")) star = k;
      }
      if (st_.is_punct(i, "*")) star = i;
      if (star != kNone) {
        i = star + 1;
      } else {
        i = expr(i, here);
        size_t alias = st_.is_word(i, "AS") ? i + 1 : i;
        if (name_token(alias) || token_is(alias, Tok::Text)) {
          if (folded(alias) == folded_column_) blocks_[here.block].aliases_column = true;
          i = alias + 1;
        } else if (alias != i) {
          refuse("an unsupported alias");
        }
      }
      if (!st_.is_punct(i, ",")) return i;
      ++i;
    }
  }

  size_t join_operator(size_t i, Join& join) {
    if (st_.is_word(i, "NATURAL")) ++i;
    join = Join::Inner;
    if (st_.is_word(i, "LEFT") || st_.is_word(i, "RIGHT") || st_.is_word(i, "FULL")) {
      join = st_.is_word(i, "LEFT") ? Join::Left : st_.is_word(i, "RIGHT") ? Join::Right : Join::Full;
      ++i;
      if (st_.is_word(i, "OUTER")) ++i;
    } else if (st_.is_word(i, "INNER") || st_.is_word(i, "CROSS")) {
      ++i;
    }
    if (!st_.is_word(i, "JOIN")) refuse("an unsupported join");
    return i + 1;
  }

  // A table name in FROM, by its folded components: the engine's catalogue
  // is refused whatever the letter case, quoting or schema.
  static void refuse_catalogue(const std::vector<std::string>& parts) {
    const std::string& table = parts.back();
    if (table.rfind("SQLITE_", 0) == 0 || table == "DBSTAT") refuse("a read of the database's catalogue");
    for (size_t k = 0; k + 1 < parts.size(); ++k)
      for (std::string_view catalogue : kCatalogueSchemas)
        if (parts[k] == catalogue) refuse("a read of the database's catalogue");
  }

  // FROM item {(, | join) item [ON ... | USING (...)]}: a table (maybe with
  // its schema) or a parenthesised subquery, each with its alias.
  size_t from_clause(size_t i, Scope outer, Scope here) {
    Join pending = Join::None;
    size_t id = here.block;
    while (true) {
      Item item;
      item.join = pending;
      size_t position = blocks_[id].items.size();
      if (st_.is_punct(i, "(")) {
        size_t j = i + 1;
        if (!starts_query(j)) refuse("a parenthesised join in FROM");
        // A derived table cannot see the other sources of its FROM; it
        // stands where the block stands.
        i = closing(query(j, Scope{outer.block, outer.in_cte, true})) + 1;
        item.identity = "derived " + std::to_string(id) + "." + std::to_string(position);
      } else if (name_token(i)) {
        size_t last = i, k = i + 1;
        std::vector<std::string> parts{folded(i)};
        while (st_.is_punct(k, ".")) {
          last = k + 1;
          if (!name_token(last)) refuse("an unsupported FROM item");
          parts.push_back(folded(last));
          k = last + 1;
        }
        if (st_.is_punct(k, "(")) refuse("a table function in FROM");
        refuse_catalogue(parts);
        item.name_first = i;
        item.name_last = last;
        item.stored = !(last == i && is_cte(i));
        item.key = parts.back();
        if (item.stored) {
          for (const std::string& part : parts) item.identity += part + ".";
        } else {
          item.identity = "cte " + std::to_string(id) + "." + std::to_string(position);
        }
        i = last + 1;
      } else {
        refuse("an unsupported FROM item");
      }
      size_t k = i;
      if (st_.is_word(k, "AS")) {
        ++k;
        if (!name_token(k)) refuse("an unsupported alias");
      }
      if (name_token(k)) {
        item.alias = k;
        item.key = folded(k);
        i = k + 1;
      }
      blocks_[id].items.push_back(std::move(item));
      k = i;
      if (st_.is_word(k, "ON")) {
        k = expr(k + 1, here);
      } else if (st_.is_word(k, "USING")) {
        size_t open = k + 1;
        if (!st_.is_punct(open, "(")) refuse("an unsupported join");
        k = names_list(open);
      }
      if (st_.is_punct(k, ",")) {
        pending = Join::Inner;
        i = k + 1;
      } else if (any_word(st_, k, kJoinWords)) {
        i = join_operator(k, pending);
      } else {
        blocks_[id].from_last = last_before(k);
        return k;
      }
    }
  }

  // The sources of a block (or of the whole statement) by qualifier: the
  // identity of what goes by that name, or "" where two different things do.
  using Names = std::unordered_map<std::string, std::string>;
  static void add_names(const Block& b, Names& names) {
    for (const Item& item : b.items) {
      if (item.key.empty()) continue;
      auto [found, fresh] = names.emplace(item.key, item.identity);
      if (!fresh && found->second != item.identity) found->second.clear();
    }
  }
  static bool clashes(const Names& names, const std::string& key, const std::string& identity) {
    auto found = names.find(key);
    return found != names.end() && found->second != identity;
  }

  // Which items an outer join may pad with NULLs: they are restricted in a
  // derived table of their own.
  void mark_nullable(Block& b) {
    for (size_t k = 0; k < b.items.size(); ++k) {
      Join join = b.items[k].join;
      if (join == Join::Left || join == Join::Full) b.items[k].nullable = true;
      if (join == Join::Right || join == Join::Full)
        for (size_t e = 0; e < k; ++e) b.items[e].nullable = true;
    }
  }

  // A nested block's condition names its source; the name must not reach a
  // different source outside the block, or a table that lacks the column
  // would be compared through that other source's column. An outer-joined
  // table's derived table names it by its table name (its alias stays
  // outside), which must not reach a different source either.
  void check_source_names() {
    // The names of the blocks that are some block's parent, made when first
    // asked for: most blocks are no one's parent.
    std::unordered_map<size_t, Names> by_block;
    auto names_of = [&](size_t p) -> const Names& {
      auto [found, fresh] = by_block.try_emplace(p);
      if (fresh) add_names(blocks_[p], found->second);
      return found->second;
    };
    Names everywhere;
    size_t items = 0;
    for (const Block& b : blocks_) items += b.items.size();
    everywhere.reserve(items);
    for (const Block& b : blocks_) add_names(b, everywhere);
    for (size_t id = 0; id < blocks_.size(); ++id) {
      const Block& b = blocks_[id];
      // Two sources of one block by one name: a qualified condition binds
      // to one of them only. A block of a few sources compares them in
      // turn; a long FROM list goes through a map.
      if (b.items.size() <= kFewSources) {
        for (size_t a = 0; a < b.items.size(); ++a)
          for (size_t c = 0; c < a; ++c)
            if (!b.items[a].key.empty() && b.items[a].key == b.items[c].key)
              refuse("two sources of one block named alike");
      } else {
        Names own;
        for (const Item& item : b.items)
          if (!item.key.empty() && !own.emplace(item.key, item.identity).second)
            refuse("two sources of one block named alike");
      }
      for (const Item& item : b.items) {
        if (!item.stored) continue;
        // Its key, and for an outer-joined table with an alias also the
        // table's name, which its derived table goes by.
        std::string table = item.nullable && item.alias != kNone ? folded(item.name_last) : std::string();
        const std::string* keys[] = {&item.key, &table};
        for (const std::string* key : keys) {
          if (key == &table && table.empty()) break;
          bool clash = b.in_cte && clashes(everywhere, *key, item.identity);
          if (key == &table) clash = clash || clashes(names_of(id), *key, item.identity);
          for (size_t p = b.parent; p != kNone && !clash; p = blocks_[p].parent)
            clash = clashes(names_of(p), *key, item.identity);
          if (clash) refuse("a table in a subquery is named like another source");
        }
      }
    }
  }

  // The agent condition for the block's tables. A nested block, a block of
  // several sources and a block whose select list names something like the
  // column qualify it by the source's alias, else its name as written.
  void guard(size_t id) {
    Block& b = blocks_[id];
    bool qualify = b.nested || b.items.size() > 1 || b.aliases_column;
    std::string conditions;
    for (const Item& item : b.items) {
      if (!item.stored) continue;
      std::string name = text(item.name_first, item.name_last);
      if (item.nullable) {
        // Only the agent's rows take part in the join, so the NULL rows it
        // makes are those of the agent's rows alone. The derived table
        // takes the table's name as its alias; a reference through the
        // schema ("main.u.k") would no longer reach it, so such a table
        // needs an alias of its own.
        if (item.alias == kNone && item.name_first != item.name_last)
          refuse("an outer-joined table named with its schema and no alias");
        std::string wrapped = "(SELECT * FROM " + name + " WHERE " + name + "." + condition_ + ")";
        if (item.alias == kNone) wrapped += " AS " + text(item.name_last, item.name_last);
        replace(item.name_first, item.name_last + 1, std::move(wrapped));
        continue;
      }
      if (!conditions.empty()) conditions += " AND ";
      if (qualify) conditions += (item.alias == kNone ? name : text(item.alias, item.alias)) + ".";
      conditions += condition_;
    }
    if (conditions.empty()) return;
    if (b.where != kNone) {
      replace(b.where, b.where + 1, "WHERE " + conditions + " AND (");
      add_after(b.where_last, ")");
    } else {
      add_after(b.from_last, " WHERE " + conditions);
    }
  }

  const Statement& st_;
  size_t n_;
  std::string condition_;
  std::string_view column_;
  std::string folded_column_;
  struct Replacement {
    size_t first, end;  // the tokens it stands for
    std::string text;
  };
  std::vector<std::pair<size_t, std::string>> afters_;
  std::vector<Replacement> replacements_;
  std::vector<bool> covered_;
  std::vector<bool> keywords_;
  std::vector<Block> blocks_;
  std::vector<std::string> cte_names_;  // declared CTEs, innermost last
  std::unordered_map<std::string, size_t> ctes_in_scope_;
  int depth_ = 0;
};

}  // namespace

std::string text_literal(std::string_view value) {
  std::string out = "'";
  for (char c : value) {
    if (c == '\'' || c == '\\') out += c;
    out += c;
  }
  out += "'";
  return out;
}

std::string restrict_rows(std::string_view sql, bool semicolon_dropped, std::string_view column,
                          std::string_view literal) {
  Statement st = read_select(sql, !semicolon_dropped);
  if (!st.refusal.empty()) refuse(st.refusal);
  return Filter(st, column, literal).run();
}

}  // namespace corvane::tabulon
