// How the filter reads a statement: a small recursive reader of SELECT
// blocks over the tokens. Each block that reads a table of the database in
// its FROM gets the agent condition: in its WHERE (as "WHERE <condition> AND
// (<its own condition>)"), or, for a table on the side of an outer join that
// may come back as NULLs, on the table itself (a derived table holding only
// the agent's rows), so that the result is the one the statement gives over
// the agent's rows alone. Subqueries anywhere, derived tables, CTE bodies
// and set-operator branches are blocks of their own. Whatever the reader
// does not know is refused rather than passed on.
#include "tabulon/row_filter.h"

#include <cstdint>
#include <vector>

#include "tabulon/sql_tokens.h"

namespace corvane::tabulon {

namespace {

// Words that end an expression at its own depth.
constexpr std::string_view kClauseWords[] = {"FROM",  "WHERE", "GROUP",     "HAVING", "WINDOW",
                                             "ORDER", "LIMIT", "UNION", "INTERSECT", "EXCEPT"};
constexpr std::string_view kJoinWords[] = {"JOIN", "INNER", "LEFT", "RIGHT", "FULL", "CROSS", "NATURAL"};
// Words never read as a table name or an alias.
constexpr std::string_view kReserved[] = {"OUTER", "ON",    "USING", "AS",    "SELECT",  "WITH",   "INDEXED",
                                          "NOT",   "OFFSET", "FETCH", "FOR",  "VALUES",  "TABLE",  "LATERAL",
                                          "ALL",   "DISTINCT", "BY",  "AND",  "OR",      "IN",     "IS"};
// Parentheses and subqueries deeper than this are refused: the reader
// recurses once per level.
constexpr int kMaxDepth = 200;
constexpr size_t kNone = SIZE_MAX;

enum class Join { None, Inner, Left, Right, Full };

struct Item {
  bool stored = false;  // a table of the database (not a derived table, not a CTE)
  size_t name_first = kNone, name_last = kNone;
  size_t alias = kNone;
  Join join = Join::None;  // how it joins the items before it
  bool nullable = false;   // may come back as NULLs through an outer join
};

struct Block {
  std::vector<Item> items;
  size_t from_last = kNone;  // last token of the FROM clause
  size_t where = kNone, where_last = kNone;
};

[[noreturn]] void refuse(std::string reason) { throw Refused{std::move(reason)}; }

template <size_t N>
bool any_word(const Statement& st, size_t i, const std::string_view (&words)[N]) {
  for (std::string_view w : words)
    if (st.is_word(i, w)) return true;
  return false;
}

class Filter {
 public:
  Filter(const Statement& st, std::string_view column, std::string_view literal)
      : st_(st), n_(st.tokens.size()), condition_(std::string(column) + " = " + std::string(literal)),
        column_(column), after_(n_), replace_end_(n_, 0), replace_text_(n_), covered_(n_, false) {}

  std::string run() {
    own_conditions();
    size_t end = query(skip(0));
    if (end != n_) refuse("unexpected text after the statement");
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

  size_t skip(size_t i) const {
    while (i < n_ && st_.tokens[i].kind == Tok::Space) ++i;
    return i;
  }
  size_t last_before(size_t i) const {
    while (i > 0 && st_.tokens[i - 1].kind == Tok::Space) --i;
    return i - 1;
  }
  bool starts_query(size_t i) const { return st_.is_word(i, "SELECT") || st_.is_word(i, "WITH"); }
  bool name_token(size_t i) const {
    if (i >= n_) return false;
    const Token& t = st_.tokens[i];
    return t.kind == Tok::Name ||
           (t.kind == Tok::Word && !any_word(st_, i, kClauseWords) && !any_word(st_, i, kJoinWords) &&
            !any_word(st_, i, kReserved));
  }
  std::string text(size_t first, size_t last) const {
    return std::string(st_.text.substr(st_.tokens[first].begin, st_.tokens[last].end - st_.tokens[first].begin));
  }

  void replace(size_t first, size_t end, std::string text) {
    for (size_t k = first; k < end; ++k) {
      if (covered_[k]) refuse("overlapping rewrites");
      covered_[k] = true;
    }
    replace_end_[first] = end;
    replace_text_[first] = std::move(text);
  }

  std::string build() const {
    std::string out;
    out.reserve(st_.text.size() + 64);
    for (size_t i = 0; i < n_;) {
      if (replace_end_[i]) {
        out += replace_text_[i];
        for (size_t k = i; k < replace_end_[i]; ++k) out += after_[k];
        i = replace_end_[i];
      } else {
        out += st_.of(i);
        out += after_[i];
        ++i;
      }
    }
    return out;
  }

  // A value the statement's own condition on the column may compare with:
  // one whole word, or one word in single or double quotes.
  bool value(size_t i) const {
    if (i >= n_) return false;
    const Token& t = st_.tokens[i];
    std::string_view v = st_.of(t);
    switch (t.kind) {
      case Tok::Word:
      case Tok::Number:
        return word_chars(v);
      case Tok::Text:
        return word_chars(v.substr(1, v.size() - 2));
      case Tok::Name:
        return v[0] == '"' && word_chars(v.substr(1, v.size() - 2));
      default:
        return false;
    }
  }

  // The statement's own conditions on the column (a comparison with =, >=
  // or <=, or an IN list of values) become the agent condition.
  void own_conditions() {
    for (size_t i = 0; i < n_; ++i) {
      if (st_.tokens[i].kind != Tok::Word || !same_word(st_.of(i), column_)) continue;
      size_t j = skip(i + 1), end = kNone;
      if (st_.is_punct(j, "=") || st_.is_punct(j, ">=") || st_.is_punct(j, "<=")) {
        size_t k = skip(j + 1);
        if (value(k)) end = k + 1;
      } else if (st_.is_word(j, "IN")) {
        size_t k = skip(j + 1);
        if (!st_.is_punct(k, "(")) continue;
        k = skip(k + 1);
        bool ok = value(k);
        for (k = skip(k + 1); ok && st_.is_punct(k, ","); k = skip(k + 1)) {
          k = skip(k + 1);
          ok = value(k);
        }
        if (ok && st_.is_punct(k, ")")) end = k + 1;
      }
      if (end == kNone) continue;
      replace(i, end, condition_);
      i = end - 1;
    }
  }

  // One token of an expression, with the parenthesised part it opens.
  size_t step(size_t i) {
    if (st_.is_punct(i, "(")) {
      size_t j = skip(i + 1);
      size_t close = starts_query(j) ? query(j) : nested(j);
      if (!st_.is_punct(close, ")")) refuse("unexpected text in a parenthesised part");
      return close + 1;
    }
    if (starts_query(i)) refuse("a subquery outside parentheses");
    if (st_.is_word(i, "TABLE")) refuse("a TABLE read");
    if (st_.is_word(i, "IN") && !st_.is_punct(skip(i + 1), "(")) refuse("IN without a parenthesised list");
    return i + 1;
  }

  // Inside parentheses: up to the closing one.
  size_t nested(size_t i) {
    Deeper deeper(depth_);
    for (i = skip(i); i < n_ && !st_.is_punct(i, ")"); i = skip(i)) i = step(i);
    return i;
  }

  // An expression at a block's own depth: up to a clause word, the ")" that
  // closes the enclosing part, the end, and in a join also the next join.
  size_t expr(size_t i, bool in_join) {
    for (i = skip(i); i < n_; i = skip(i)) {
      if (st_.is_punct(i, ")") || any_word(st_, i, kClauseWords)) return i;
      if (in_join && (any_word(st_, i, kJoinWords) || st_.is_punct(i, ","))) return i;
      i = step(i);
    }
    return n_;
  }

  // [WITH ...] SELECT ... {set operator SELECT ...} [ORDER BY ...] [LIMIT ...]
  size_t query(size_t i) {
    Deeper deeper(depth_);
    scopes_.emplace_back();
    if (st_.is_word(i, "WITH")) i = with_clause(skip(i + 1));
    if (!st_.is_word(i, "SELECT")) refuse("it is not a SELECT statement");
    while (true) {
      i = block(i);
      if (st_.is_word(i, "UNION") || st_.is_word(i, "INTERSECT") || st_.is_word(i, "EXCEPT")) {
        i = skip(i + 1);
        if (st_.is_word(i, "ALL") || st_.is_word(i, "DISTINCT")) i = skip(i + 1);
        if (!st_.is_word(i, "SELECT")) refuse("a set-operator branch is not a SELECT block");
        continue;
      }
      if (st_.is_word(i, "ORDER") || st_.is_word(i, "LIMIT")) {
        i = expr(i + 1, false);
        continue;
      }
      break;
    }
    scopes_.pop_back();
    return i;
  }

  size_t with_clause(size_t i) {
    bool recursive = st_.is_word(i, "RECURSIVE");
    if (recursive) i = skip(i + 1);
    while (true) {
      if (!name_token(i)) refuse("an unsupported WITH clause");
      size_t name = i, k = skip(i + 1);
      if (st_.is_punct(k, "(")) k = skip(nested(skip(k + 1)) + 1);
      if (!st_.is_word(k, "AS")) refuse("an unsupported WITH clause");
      k = skip(k + 1);
      if (st_.is_word(k, "NOT")) k = skip(k + 1);
      if (st_.is_word(k, "MATERIALIZED")) k = skip(k + 1);
      if (!st_.is_punct(k, "(")) refuse("an unsupported WITH clause");
      size_t body = skip(k + 1);
      if (!starts_query(body)) refuse("a CTE body that is not a SELECT");
      // Only a recursive CTE may read itself; elsewhere its own name in its
      // body is a table of the database.
      if (recursive) scopes_.back().push_back(name);
      size_t close = query(body);
      if (!st_.is_punct(close, ")")) refuse("unexpected text in a parenthesised part");
      if (!recursive) scopes_.back().push_back(name);
      i = skip(close + 1);
      if (!st_.is_punct(i, ",")) return i;
      i = skip(i + 1);
    }
  }

  // A CTE in scope by that name. Unquoted names compare without case, as
  // every engine does; a quoted one only as written, so that no table of the
  // database is ever taken for a CTE.
  bool is_cte(size_t i) const {
    for (const auto& scope : scopes_)
      for (size_t name : scope) {
        bool plain = st_.tokens[i].kind == Tok::Word && st_.tokens[name].kind == Tok::Word;
        if (plain ? same_word(st_.of(i), st_.of(name)) : st_.of(i) == st_.of(name)) return true;
      }
    return false;
  }

  // One SELECT block; returns where it ends.
  size_t block(size_t i) {
    Block b;
    i = expr(i + 1, false);
    if (st_.is_word(i, "FROM")) i = from_clause(skip(i + 1), b);
    if (st_.is_word(i, "WHERE")) {
      b.where = i;
      i = expr(i + 1, false);
      b.where_last = last_before(i);
    }
    while (st_.is_word(i, "GROUP") || st_.is_word(i, "HAVING") || st_.is_word(i, "WINDOW")) i = expr(i + 1, false);
    guard(b);
    return i;
  }

  size_t join_operator(size_t i, Join& join) {
    if (st_.is_word(i, "NATURAL")) i = skip(i + 1);
    join = Join::Inner;
    if (st_.is_word(i, "LEFT") || st_.is_word(i, "RIGHT") || st_.is_word(i, "FULL")) {
      join = st_.is_word(i, "LEFT") ? Join::Left : st_.is_word(i, "RIGHT") ? Join::Right : Join::Full;
      i = skip(i + 1);
      if (st_.is_word(i, "OUTER")) i = skip(i + 1);
    } else if (st_.is_word(i, "INNER") || st_.is_word(i, "CROSS")) {
      i = skip(i + 1);
    }
    if (!st_.is_word(i, "JOIN")) refuse("an unsupported join");
    return i + 1;
  }

  size_t from_clause(size_t i, Block& b) {
    Join pending = Join::None;
    while (true) {
      i = skip(i);
      Item item;
      item.join = pending;
      if (st_.is_punct(i, "(")) {
        size_t j = skip(i + 1);
        if (!starts_query(j)) refuse("a parenthesised join in FROM");
        size_t close = query(j);
        if (!st_.is_punct(close, ")")) refuse("unexpected text in a parenthesised part");
        i = close + 1;
      } else if (name_token(i)) {
        size_t last = i, k = skip(i + 1);
        while (st_.is_punct(k, ".")) {
          last = skip(k + 1);
          if (!name_token(last)) refuse("an unsupported FROM item");
          k = skip(last + 1);
        }
        if (st_.is_punct(k, "(")) refuse("a table function in FROM");
        item.name_first = i;
        item.name_last = last;
        item.stored = !(last == i && is_cte(i));
        i = last + 1;
      } else {
        refuse("an unsupported FROM item");
      }
      size_t k = skip(i);
      if (st_.is_word(k, "AS")) {
        k = skip(k + 1);
        if (!name_token(k)) refuse("an unsupported alias");
      }
      if (name_token(k)) {
        item.alias = k;
        i = k + 1;
      }
      b.items.push_back(item);
      k = skip(i);
      if (st_.is_word(k, "ON")) {
        k = expr(k + 1, true);
      } else if (st_.is_word(k, "USING")) {
        size_t open = skip(k + 1);
        if (!st_.is_punct(open, "(")) refuse("an unsupported join");
        k = skip(nested(skip(open + 1)) + 1);
      }
      if (st_.is_punct(k, ",")) {
        pending = Join::Inner;
        i = k + 1;
      } else if (any_word(st_, k, kJoinWords)) {
        i = join_operator(k, pending);
      } else {
        b.from_last = last_before(k);
        return k;
      }
    }
  }

  // The agent condition for the block's tables.
  void guard(Block& b) {
    for (size_t k = 0; k < b.items.size(); ++k) {
      Join join = b.items[k].join;
      if (join == Join::Left || join == Join::Full) b.items[k].nullable = true;
      if (join == Join::Right || join == Join::Full)
        for (size_t e = 0; e < k; ++e) b.items[e].nullable = true;
    }
    bool alone = b.items.size() == 1;
    std::string conditions;
    for (const Item& item : b.items) {
      if (!item.stored) continue;
      std::string name = text(item.name_first, item.name_last);
      if (item.nullable) {
        // Only the agent's rows take part in the join, so the NULL rows it
        // makes are those of the agent's rows alone.
        std::string wrapped = "(SELECT * FROM " + name + " WHERE " + condition_ + ")";
        if (item.alias == kNone) wrapped += " AS " + text(item.name_last, item.name_last);
        replace(item.name_first, item.name_last + 1, std::move(wrapped));
        continue;
      }
      if (!conditions.empty()) conditions += " AND ";
      if (!alone) conditions += (item.alias == kNone ? name : text(item.alias, item.alias)) + ".";
      conditions += condition_;
    }
    if (conditions.empty()) return;
    if (b.where != kNone) {
      replace(b.where, b.where + 1, "WHERE " + conditions + " AND (");
      after_[b.where_last] += ")";
    } else {
      after_[b.from_last] += " WHERE " + conditions;
    }
  }

  const Statement& st_;
  size_t n_;
  std::string condition_;
  std::string_view column_;
  std::vector<std::string> after_;
  std::vector<size_t> replace_end_;
  std::vector<std::string> replace_text_;
  std::vector<bool> covered_;
  std::vector<std::vector<size_t>> scopes_;  // CTE names in scope, by token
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
