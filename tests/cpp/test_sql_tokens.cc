// The tokenizer's reading of one statement: what it cuts and what it
// refuses, on the statement's bytes alone.
#include <doctest/doctest.h>

#include <string>

#include "tabulon/sql_tokens.h"

using corvane::tabulon::read_select;
using corvane::tabulon::Tok;

// The doubled quotes in 'it''s' and "a ""b" stand for one quote and don't end the token, which is
// why one text and two names are counted.
TEST_CASE("quoted text and quoted names are single tokens, keywords inside them are text") {
  auto st = read_select("SELECT 'it''s; -- FROM' AS \"a \"\"b\", `x` FROM t", true);
  // A refusal ends the test here, before the tokens are looked at.
  REQUIRE(st.refusal.empty());
  int texts = 0, names = 0;
  for (const auto& t : st.tokens) {
    texts += t.kind == Tok::Text;
    names += t.kind == Tok::Name;
  }
  CHECK(texts == 1);
  CHECK(names == 2);
  // Token 0 is SELECT. The token's text is as written, with its outer quotes and the doubled one
  // kept.
  CHECK(st.of(1) == "'it''s; -- FROM'");
}

// White space around the semicolon doesn't matter. With the flag off even a single one at the end
// is refused, and a second one is refused with the flag on, both for the same reason.
TEST_CASE("one trailing semicolon is dropped only when allowed") {
  CHECK(read_select("SELECT 1 ; \n", true).refusal.empty());
  CHECK(read_select("SELECT 1;", false).refusal == "it holds several statements");
  CHECK(read_select("SELECT 1;;", true).refusal == "it holds several statements");
}

TEST_CASE("refusals name their reason") {
  struct Case {
    const char* sql;
    const char* reason;
  };
  // An empty reason means the statement is accepted. In the backslash case the SQL is 'a\' OR 1:
  // databases differ on whether the backslash escapes the quote, so the text could end before OR
  // or run on past it. FOR NO KEY UPDATE counts as a write, FOR KEY SHARE as a lock, and the same
  // words inside quotes as plain text.
  const Case cases[] = {
      {"SELECT 1 -- x", "it holds a comment"},
      {"SELECT 'a\\' OR 1", "a backslash in quoted text"},
      {"SELECT 'a", "unbalanced quotes"},
      {"SELECT (1", "unbalanced parentheses"},
      {"SELECT 1)", "unbalanced parentheses"},
      {"SELECT [x]", "unknown quoting"},
      {"SELECT 1\x01", "a control character"},
      {"DELETE FROM t", "it is not a SELECT statement"},
      {"SELECT * INTO x FROM t", "it writes data or changes the schema"},
      {"WITH x AS (SELECT 1) TABLE t", "a TABLE read"},
      {"WITH x AS (SELECT 1) VALUES (1)", "it is not a SELECT statement"},
      {"WITH x (a) AS (SELECT 1), y AS MATERIALIZED (SELECT 2) SELECT 3", ""},
      {"SELECT * FROM t FOR NO KEY UPDATE", "it writes data or changes the schema"},
      {"SELECT * FROM t FOR KEY SHARE", "a locking read"},
      {"SELECT * FROM t LOCK IN SHARE MODE", "a locking read"},
      {"SELECT 'FOR SHARE', 'TABLE t' FROM t", ""},
  };
  for (const Case& c : cases) {
    CAPTURE(c.sql);
    CHECK(read_select(c.sql, true).refusal == c.reason);
  }
}

// The x prefix belongs to the blob, which leaves ->> at index 2; cut into -> and > it would fail
// the last check.
TEST_CASE("a blob literal is one token; longer operators are one token") {
  auto st = read_select("SELECT x'4231' ->> 'a' FROM t", true);
  REQUIRE(st.refusal.empty());
  CHECK(st.tokens[1].kind == Tok::Blob);
  CHECK(st.of(1) == "x'4231'");
  CHECK(st.of(2) == "->>");
}

TEST_CASE("reads that act are refused; the same words as text or names are not") {
  // A schema prefix, mixed case, a space before the parenthesis or quotes around the name don't
  // hide a call.
  const char* acting[] = {
      "SELECT pg_sleep(1)",
      "SELECT PG_CATALOG.Pg_Sleep (1)",
      "SELECT \"load_extension\"('x')",
      "SELECT dbms_lock.request(1)",
      "SELECT xp_cmdshell('dir')",
      "SELECT * FROM t WITH (NOLOCK, UPDLOCK)",
      "SELECT * FROM t HOLDLOCK",
      "SELECT @x := 1",
      "SELECT * FROM t WITH RS USE AND KEEP SHARE LOCKS",
  };
  for (const char* sql : acting) {
    CAPTURE(sql);
    CHECK(!read_select(sql, true).refusal.empty());
  }
  // The near misses: a quoted "lock" that is not called, lock IN (1, 2) beside LOCK IN SHARE MODE,
  // and sleep_time, which merely contains such a word.
  const char* reading[] = {"SELECT 'pg_sleep(1)', \"lock\", \"holdlock\" FROM t", "SELECT lock IN (1, 2) FROM t",
                           "SELECT sleep_time, url_text FROM t", "SELECT file FROM t"};
  for (const char* sql : reading) {
    CAPTURE(sql);
    CHECK(read_select(sql, true).refusal.empty());
  }
}
