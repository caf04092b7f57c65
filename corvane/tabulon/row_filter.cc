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
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "tabulon/sql_tokens.h"

namespace corvane::tabulon {

namespace {

// Words that end an expression at its own depth.
constexpr std::string_view kClauseWords[] = {"FROM",  "WHERE", "GROUP", "HAVING",    "WINDOW",
                                             "ORDER", "LIMIT", "UNION", "INTERSECT", "EXCEPT"};
constexpr std::string_view kJoinWords[] = {"JOIN", "INNER", "LEFT", "RIGHT", "FULL", "CROSS", "NATURAL"};
// Words never read as a table name or an alias.
constexpr std::string_view kReserved[] = {"OUTER", "ON",       "USING", "AS",  "SELECT", "WITH",  "INDEXED",
                                          "NOT",   "OFFSET",   "FETCH", "FOR", "VALUES", "TABLE", "LATERAL",
                                          "ALL",   "DISTINCT", "BY",    "AND", "OR",     "IN",    "IS"};
// Schemas that hold an engine's catalogue, whatever their tables are called.
constexpr std::string_view kCatalogueSchemas[] = {"INFORMATION_SCHEMA", "PG_CATALOG", "MYSQL", "PERFORMANCE_SCHEMA",
                                                  "SYS"};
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
        covered_(n_, false) {
    folded_column_ = std::string(column);
    fold_ascii(folded_column_);
  }

  std::string run() {
    own_conditions();
    size_t end = query(skip(0), Scope{});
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

  // Every position the reader steps to or writes at goes through these.
  const Token& token(size_t i) const {
    if (i >= n_) refuse("the statement ends too early");
    return st_.tokens[i];
  }
  // Text to put after token i, behind what is already there.
  void add_after(size_t i, std::string text) {
    if (i >= n_) refuse("the statement ends too early");
    afters_.emplace_back(i, std::move(text));
  }
  size_t skip(size_t i) const {
    while (i < n_ && st_.tokens[i].kind == Tok::Space) ++i;
    return i;
  }
  // The last token before i that is not white space.
  size_t last_before(size_t i) const {
    if (i > n_) refuse("the statement ends too early");
    while (i > 0 && st_.tokens[i - 1].kind == Tok::Space) --i;
    if (i == 0) refuse("unexpected text in a parenthesised part");
    return i - 1;
  }
  // The ")" that must stand at i.
  size_t closing(size_t i) const {
    if (!st_.is_punct(i, ")")) refuse("unexpected text in a parenthesised part");
    return i;
  }
  bool starts_query(size_t i) const { return st_.is_word(i, "SELECT") || st_.is_word(i, "WITH"); }
  bool name_token(size_t i) const {
    if (i >= n_) return false;
    const Token& t = st_.tokens[i];
    return t.kind == Tok::Name || (t.kind == Tok::Word && !any_word(st_, i, kClauseWords) &&
                                   !any_word(st_, i, kJoinWords) && !any_word(st_, i, kReserved));
  }
  std::string text(size_t first, size_t last) const {
    if (first > last) refuse("unexpected text in a parenthesised part");
    const Token& a = token(first);
    const Token& b = token(last);
    return std::string(st_.text.substr(a.begin, b.end - a.begin));
  }

  // A name as the engine compares it: quotes gone (a doubled quote stands
  // for one), ASCII letters in upper case.
  std::string folded(size_t i) const {
    const Token& t = token(i);
    std::string_view v = st_.of(t);
    std::string out;
    if (t.kind == Tok::Name) {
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
    size_t next_after = 0, next_replacement = 0;
    auto put_afters = [&](size_t k) {
      for (; next_after < afters_.size() && afters_[next_after].first == k; ++next_after)
        out += afters_[next_after].second;
    };
    for (size_t i = 0; i < n_;) {
      if (next_replacement < replacements_.size() && replacements_[next_replacement].first == i) {
        const Replacement& r = replacements_[next_replacement++];
        out += r.text;
        for (size_t k = i; k < r.end; ++k) put_afters(k);
        i = r.end;
      } else {
        out += st_.of(i);
        put_afters(i);
        ++i;
      }
    }
    return out;
  }

  // A value the statement's own condition on the column may compare with:
  // one whole word, or one word in single or double quotes. A word followed
  // by "." names another source's column: that comparison is kept.
  bool value(size_t i) const {
    if (i >= n_) return false;
    const Token& t = st_.tokens[i];
    std::string_view v = st_.of(t);
    bool plain = false;
    switch (t.kind) {
      case Tok::Word:
      case Tok::Number:
        plain = word_chars(v);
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
    return plain && !st_.is_punct(skip(i + 1), ".");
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
  size_t step(size_t i, Scope here) {
    if (st_.is_punct(i, "(")) {
      size_t j = skip(i + 1);
      return closing(starts_query(j) ? query(j, here) : nested(j, here)) + 1;
    }
    if (starts_query(i)) refuse("a subquery outside parentheses");
    if (st_.is_word(i, "TABLE")) refuse("a TABLE read");
    if (st_.is_word(i, "IN") && !st_.is_punct(skip(i + 1), "(")) refuse("IN without a parenthesised list");
    token(i);
    return i + 1;
  }

  // Inside parentheses: up to the closing one.
  size_t nested(size_t i, Scope here) {
    Deeper deeper(depth_);
    for (i = skip(i); i < n_ && !st_.is_punct(i, ")"); i = skip(i)) i = step(i, here);
    return i;
  }

  bool ends_expr(size_t i) const { return i >= n_ || st_.is_punct(i, ")") || any_word(st_, i, kClauseWords); }

  // An expression at a block's own depth: up to a clause word, the ")" that
  // closes the enclosing part, the end, and in a join also the next join.
  size_t expr(size_t i, bool in_join, Scope here) {
    for (i = skip(i); !ends_expr(i); i = skip(i)) {
      if (in_join && (any_word(st_, i, kJoinWords) || st_.is_punct(i, ","))) return i;
      i = step(i, here);
    }
    return i;
  }

  // [WITH ...] SELECT ... {set operator SELECT ...} [ORDER BY ...] [LIMIT ...]
  // [OFFSET ...]
  // `outer`: where the query stands.
  size_t query(size_t i, Scope outer) {
    Deeper deeper(depth_);
    size_t ctes = cte_names_.size();
    if (st_.is_word(i, "WITH")) i = with_clause(skip(i + 1), outer);
    if (!st_.is_word(i, "SELECT")) refuse("it is not a SELECT statement");
    size_t last = kNone;
    while (true) {
      last = blocks_.size();
      i = block(i, outer);
      if (st_.is_word(i, "UNION") || st_.is_word(i, "INTERSECT") || st_.is_word(i, "EXCEPT")) {
        i = skip(i + 1);
        if (st_.is_word(i, "ALL") || st_.is_word(i, "DISTINCT")) i = skip(i + 1);
        if (!st_.is_word(i, "SELECT")) refuse("a set-operator branch is not a SELECT block");
        continue;
      }
      break;
    }
    // The ordering and limits of the whole query; a subquery in them sees
    // the last block's sources.
    Scope tail{last, outer.in_cte, true};
    if (st_.is_word(i, "ORDER")) i = expr(i + 1, false, tail);
    if (st_.is_word(i, "LIMIT")) i = expr(i + 1, false, tail);
    if (st_.is_word(i, "OFFSET")) i = expr(i + 1, false, tail);
    forget_ctes(ctes);
    return i;
  }

  size_t with_clause(size_t i, Scope outer) {
    bool recursive = st_.is_word(i, "RECURSIVE");
    if (recursive) i = skip(i + 1);
    while (true) {
      if (!name_token(i)) refuse("an unsupported WITH clause");
      size_t name = i, k = skip(i + 1);
      if (st_.is_punct(k, "(")) k = skip(closing(nested(skip(k + 1), outer)) + 1);
      if (!st_.is_word(k, "AS")) refuse("an unsupported WITH clause");
      k = skip(k + 1);
      if (st_.is_word(k, "NOT")) k = skip(k + 1);
      if (st_.is_word(k, "MATERIALIZED")) k = skip(k + 1);
      if (!st_.is_punct(k, "(")) refuse("an unsupported WITH clause");
      size_t body = skip(k + 1);
      if (!starts_query(body)) refuse("a CTE body that is not a SELECT");
      // Only a recursive CTE may read itself; elsewhere its own name in its
      // body is a table of the database.
      if (recursive) declare_cte(name);
      size_t close = closing(query(body, Scope{outer.block, true, true}));
      if (!recursive) declare_cte(name);
      i = skip(close + 1);
      if (!st_.is_punct(i, ",")) return i;
      i = skip(i + 1);
    }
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

  // One SELECT block; returns where it ends.
  size_t block(size_t i, Scope outer) {
    size_t id = blocks_.size();
    blocks_.emplace_back();
    blocks_.back().parent = outer.block;
    blocks_.back().in_cte = outer.in_cte;
    blocks_.back().nested = outer.nested;
    Scope here{id, outer.in_cte, true};
    i = select_list(skip(i + 1), here);
    if (st_.is_word(i, "FROM")) i = from_clause(skip(i + 1), outer, here);
    if (st_.is_word(i, "WHERE")) {
      size_t where = i;
      i = expr(i + 1, false, here);
      blocks_[id].where = where;
      blocks_[id].where_last = last_before(i);
    }
    while (st_.is_word(i, "GROUP") || st_.is_word(i, "HAVING") || st_.is_word(i, "WINDOW"))
      i = expr(i + 1, false, here);
    return i;
  }

  // The select list, item by item: notes whether an item names an
  // expression like the column (`'A7' AS agent_id`, `owner agent_id`),
  // which an unqualified condition could bind to in some engines.
  size_t select_list(size_t i, Scope here) {
    if (st_.is_word(i, "DISTINCT") || st_.is_word(i, "ALL")) i = skip(i + 1);
    std::vector<size_t> item;  // the item's tokens at its own depth
    for (i = skip(i);; i = skip(i)) {
      bool end = ends_expr(i);
      if (end || st_.is_punct(i, ",")) {
        if (names_column(item)) blocks_[here.block].aliases_column = true;
        item.clear();
        if (end) return i;
        ++i;
        continue;
      }
      item.push_back(i);
      i = step(i, here);
    }
  }

  // Whether a select-list item ends in the column's name without being a
  // plain reference to the column (`agent_id`, `t.agent_id`).
  bool names_column(const std::vector<size_t>& item) const {
    if (item.empty()) return false;
    size_t last = item.back();
    Tok kind = st_.tokens[last].kind;
    if ((kind != Tok::Word && kind != Tok::Name) || folded(last) != folded_column_) return false;
    if (item.size() % 2 == 0) return true;
    for (size_t k = 0; k < item.size(); ++k) {
      Tok t = st_.tokens[item[k]].kind;
      bool fits = k % 2 ? st_.is_punct(item[k], ".") : (t == Tok::Word || t == Tok::Name);
      if (!fits) return true;
    }
    return false;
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

  // A table name in FROM, by its folded components: the engine's catalogue
  // is refused whatever the letter case, quoting or schema.
  static void refuse_catalogue(const std::vector<std::string>& parts) {
    const std::string& table = parts.back();
    if (table.rfind("SQLITE_", 0) == 0 || table == "DBSTAT") refuse("a read of the database's catalogue");
    for (size_t k = 0; k + 1 < parts.size(); ++k)
      for (std::string_view catalogue : kCatalogueSchemas)
        if (parts[k] == catalogue) refuse("a read of the database's catalogue");
  }

  size_t from_clause(size_t i, Scope outer, Scope here) {
    Join pending = Join::None;
    size_t id = here.block;
    while (true) {
      i = skip(i);
      Item item;
      item.join = pending;
      size_t position = blocks_[id].items.size();
      if (st_.is_punct(i, "(")) {
        size_t j = skip(i + 1);
        if (!starts_query(j)) refuse("a parenthesised join in FROM");
        // A derived table cannot see the other sources of its FROM; it
        // stands where the block stands.
        i = closing(query(j, Scope{outer.block, outer.in_cte, true})) + 1;
        item.identity = "derived " + std::to_string(id) + "." + std::to_string(position);
      } else if (name_token(i)) {
        size_t last = i, k = skip(i + 1);
        std::vector<std::string> parts{folded(i)};
        while (st_.is_punct(k, ".")) {
          last = skip(k + 1);
          if (!name_token(last)) refuse("an unsupported FROM item");
          parts.push_back(folded(last));
          k = skip(last + 1);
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
      size_t k = skip(i);
      if (st_.is_word(k, "AS")) {
        k = skip(k + 1);
        if (!name_token(k)) refuse("an unsupported alias");
      }
      if (name_token(k)) {
        item.alias = k;
        item.key = folded(k);
        i = k + 1;
      }
      blocks_[id].items.push_back(std::move(item));
      k = skip(i);
      if (st_.is_word(k, "ON")) {
        k = expr(k + 1, true, here);
      } else if (st_.is_word(k, "USING")) {
        size_t open = skip(k + 1);
        if (!st_.is_punct(open, "(")) refuse("an unsupported join");
        k = skip(closing(nested(skip(open + 1), here)) + 1);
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
    std::vector<Names> by_block(blocks_.size());
    std::vector<bool> made(blocks_.size(), false);
    auto names_of = [&](size_t p) -> const Names& {
      if (!made[p]) {
        add_names(blocks_[p], by_block[p]);
        made[p] = true;
      }
      return by_block[p];
    };
    Names everywhere;
    for (const Block& b : blocks_) add_names(b, everywhere);
    for (size_t id = 0; id < blocks_.size(); ++id) {
      const Block& b = blocks_[id];
      // Two sources of one block by one name: a qualified condition binds
      // to one of them only.
      Names own;
      for (const Item& item : b.items)
        if (!item.key.empty() && !own.emplace(item.key, item.identity).second)
          refuse("two sources of one block named alike");
      for (const Item& item : b.items) {
        if (!item.stored) continue;
        std::vector<std::string> keys{item.key};
        if (item.nullable && item.alias != kNone) keys.push_back(folded(item.name_last));
        for (const std::string& key : keys) {
          bool clash = b.in_cte && clashes(everywhere, key, item.identity);
          if (key != item.key) clash = clash || clashes(names_of(id), key, item.identity);
          for (size_t p = b.parent; p != kNone && !clash; p = blocks_[p].parent)
            clash = clashes(names_of(p), key, item.identity);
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
