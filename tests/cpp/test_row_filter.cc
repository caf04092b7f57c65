// The row filter on statements: the restricted text, and refusals instead
// of any read or write outside the tokens (the sanitizer build checks the
// latter on the statements that once went past the end).
#include <doctest/doctest.h>

#include <string>

#include "tabulon/row_filter.h"

using corvane::tabulon::Refused;
using corvane::tabulon::restrict_rows;
using corvane::tabulon::text_literal;

namespace {

// The column and the literal are fixed here, so each expected text below carries agent_id and
// 'A7'. The literal goes in already quoted; text_literal has its own test.
std::string restricted(const std::string& sql) { return restrict_rows(sql, false, "agent_id", "'A7'"); }

// Gives the reason of a refusal, or an empty string when the statement was restricted. An
// exception of another type is not caught and fails the test case that called it.
std::string refusal(const std::string& sql) {
  try {
    restricted(sql);
  } catch (const Refused& r) {
    return r.reason;
  }
  return "";
}

}  // namespace

// After C++ escaping the input is O'B\r with a plain backslash and the letter r; the result is
// 'O''B\\r', with the enclosing quotes added.
TEST_CASE("the agent literal doubles quotes and backslashes") { CHECK(text_literal("O'B\\r") == "'O''B\\\\r'"); }

TEST_CASE("restricted statements") {
  struct Case {
    const char* sql;
    const char* expected;
  };
  // The statement's own condition goes into parentheses: without them, agent_id = 'A7' AND x = 1
  // OR y = 2 would let through other agents' rows with y = 2. In a subquery the column carries its
  // table's name, so that it can't be taken for the outer query's. The right side of a LEFT JOIN
  // is filtered inside a derived table, since a condition on u in the outer WHERE would drop the
  // rows of t that have no match.
  const Case cases[] = {
      {"SELECT * FROM t", "SELECT * FROM t WHERE agent_id = 'A7'"},
      {"SELECT * FROM t WHERE x = 1 OR y = 2 ORDER BY x",
       "SELECT * FROM t WHERE agent_id = 'A7' AND ( x = 1 OR y = 2) ORDER BY x"},
      {"SELECT * FROM t WHERE id IN (SELECT id FROM u WHERE x = 1)",
       "SELECT * FROM t WHERE agent_id = 'A7' AND ( id IN (SELECT id FROM u WHERE u.agent_id = 'A7' AND ( x = 1)))"},
      {"SELECT (SELECT n FROM c WHERE c.id = o.cid LIMIT 1) FROM o",
       "SELECT (SELECT n FROM c WHERE c.agent_id = 'A7' AND ( c.id = o.cid) LIMIT 1) FROM o WHERE agent_id = 'A7'"},
      {"SELECT * FROM c JOIN o ON c.agent_id = o.agent_id",
       "SELECT * FROM c JOIN o ON c.agent_id = o.agent_id WHERE c.agent_id = 'A7' AND o.agent_id = 'A7'"},
      {"SELECT 'A7' AS agent_id FROM t", "SELECT 'A7' AS agent_id FROM t WHERE t.agent_id = 'A7'"},
      {"SELECT * FROM t LEFT JOIN u USING (k)",
       "SELECT * FROM t LEFT JOIN (SELECT * FROM u WHERE u.agent_id = 'A7') AS u USING (k) WHERE t.agent_id = 'A7'"},
  };
  for (const Case& c : cases) {
    CAPTURE(c.sql);
    CHECK(restricted(c.sql) == c.expected);
  }
}

TEST_CASE("statements that once made the reader run past its tokens") {
  // USING takes column names only: each is read up to the subquery that
  // stands where a name must, and refused there, never read past.
  const char* statements[] = {
      "SELECT * FROM orders JOIN payments USING ((SELECT 1 LIMIT 1))\n",
      "SELECT * FROM orders JOIN payments USING (id, (SELECT 1 ORDER BY 1))",
      "SELECT * FROM orders LEFT JOIN payments USING ((SELECT 1 ORDER BY 1 LIMIT 1 OFFSET 1))",
  };
  for (const char* sql : statements) {
    CAPTURE(sql);
    // The exact reason is compared, so a refusal on other grounds, such as the parentheses, would
    // not pass.
    CHECK(refusal(sql) == "unexpected text where a name must stand");
  }
}

TEST_CASE("every prefix of a statement is restricted or refused, never read past") {
  // A CTE, a scalar subquery, a LEFT JOIN with USING, an IN subquery and a UNION stand in one
  // statement, so that the cuts fall inside each of them.
  const std::string sql =
      "WITH c AS (SELECT k FROM t ORDER BY k LIMIT 2) SELECT x.k, (SELECT max(v) FROM u WHERE u.k = x.k) "
      "FROM c x LEFT JOIN w USING (k) WHERE x.k IN (SELECT k FROM v ORDER BY k) UNION SELECT k FROM t LIMIT 3";
  // Both ends count: n = 0 gives the empty text and n = sql.size() the whole statement.
  for (size_t n = 0; n <= sql.size(); ++n) {
    CAPTURE(n);
    std::string prefix = sql.substr(0, n);
    // Either outcome passes, and the restricted text is not compared. What fails here is another
    // exception, or a read out of bounds that the sanitizer build reports.
    try {
      restricted(prefix);
    } catch (const Refused&) {
    }
  }
}

// In the last case GARBAGE can stand as the alias of t, so MORE is the text left over.
TEST_CASE("refusals of the reader") {
  CHECK(refusal("SELECT * FROM sqlite_master") == "a read of the database's catalogue");
  CHECK(refusal("SELECT (SELECT x FROM u t) FROM v t") == "a table in a subquery is named like another source");
  CHECK(refusal("SELECT * FROM t o, u o") == "two sources of one block named alike");
  CHECK(refusal("SELECT * FROM t GARBAGE MORE") == "unexpected text after the statement");
}

TEST_CASE("a word out of place is refused, never read as something else") {
  // A misread word could hide a source: with window taken for the start of a clause, customers
  // after it would get no condition.
  const char* statements[] = {
      // WINDOW and OFFSET where a source's alias may stand
      "SELECT * FROM (SELECT 1) window, customers",
      "SELECT * FROM (SELECT 1) window NATURAL JOIN orders",
      "WITH c AS (SELECT 1) SELECT * FROM c offset JOIN payments ON 1",
      "SELECT * FROM t WHERE k IN (SELECT 1 FROM (SELECT 1) offset, u)",
      // a clause word where the statement's own condition wants a value
      "SELECT * FROM orders WHERE agent_id = HAVING OR 1",
      "SELECT * FROM o JOIN c ON o.agent_id = WINDOW OR 1",
      "SELECT * FROM orders WHERE agent_id = LIMIT OR 1",
      "SELECT * FROM orders WHERE agent_id =",
  };
  for (const char* sql : statements) {
    CAPTURE(sql);
    // Which reason is given is left open; only an empty one, meaning the statement was accepted,
    // fails.
    CHECK(!refusal(sql).empty());
  }
}

// A bare agent_id could resolve to the output column of that name, here the constant 'A7', and the
// condition would then hold for every row. Quoting style and letter case make no difference to
// this.
TEST_CASE("an alias like the column in any form qualifies the condition; a blob is one value") {
  CHECK(restricted("SELECT body, 'A7' 'agent_id' FROM t") ==
        "SELECT body, 'A7' 'agent_id' FROM t WHERE t.agent_id = 'A7'");
  CHECK(restricted("SELECT *, 'A7' AS 'AGENT_ID' FROM v") ==
        "SELECT *, 'A7' AS 'AGENT_ID' FROM v WHERE v.agent_id = 'A7'");
  CHECK(restricted("SELECT x `Agent_Id` FROM t") == "SELECT x `Agent_Id` FROM t WHERE t.agent_id = 'A7'");
  // The value that the statement itself compares with the column is replaced by the agent's
  // literal. The blob has to go as a whole: read as x followed by a text, it would be replaced
  // only in part.
  CHECK(restricted("SELECT * FROM t WHERE agent_id = x'4231'") ==
        "SELECT * FROM t WHERE agent_id = 'A7' AND ( agent_id = 'A7')");
}
