"""SQL taken from the model's answer, the agent row filter on the shapes it
must keep and its refusals, and the columns and databases a statement names."""
import pytest

from tabulon_fixtures import *  # noqa: F401,F403  (fixtures)
from utils.exceptions import DBInfoError, NoRetrivalError


@pytest.mark.parametrize("text, expected", [
    ("  select 1", True), ("\nSELECT 1", True), ("SELECTION", True), ("\tdrop table t", True),
    ("WITH t AS (SELECT 1) SELECT * FROM t", False), ("(SELECT 1)", False), ("EXPLAIN SELECT 1", False),
])
def test_is_sql_statement(tabulon, text, expected):
    assert tabulon.is_sql_statement(text) is expected


FENCE = "`" * 3


@pytest.mark.parametrize("answer, expected", [
    ("<<<SELECT 1>>>", "SELECT 1"),
    ("  SELECT 1;  ", "SELECT 1;"),
    (f"Here:\n{FENCE}sql\nSELECT 1\n{FENCE}\n", "SELECT 1"),
    (f"{FENCE}SQL\nSELECT 1\nFROM t\n{FENCE}", "SELECT 1\nFROM t"),
    (f"{FENCE}\nSELECT 1\n{FENCE}", ""),
    (f"{FENCE}sql\nSELECT 1\n{FENCE} and {FENCE}sql\nSELECT 2\n{FENCE}", "SELECT 1"),
    ("'''sql\nSELECT 3\n'''", "SELECT 3"),
    (f"it's '''quoted''' prose {FENCE}sql\nSELECT 1\n{FENCE}", ""),
    ("'''sql\r\nSELECT 1\r\n'''", ""),
])
def test_sql_extract(tabulon, answer, expected):
    assert tabulon.sql_extract(answer) == expected


def test_sql_extract_errors(tabulon, host_log):
    with pytest.raises(NoRetrivalError) as raised:
        tabulon.sql_extract(" Sorry, no SQL ")
    assert raised.value.args == (" Sorry, no SQL ",)
    with pytest.raises(DBInfoError) as raised:
        tabulon.sql_extract(None)
    assert raised.value.args == ("",)
    assert host_log == ["INFO sql from llm result: Sorry, no SQL ", "INFO sql from llm result:None"]


# The shapes every restricted statement keeps (agent A7, column agent_id).
SHAPES = [
    ("SELECT * FROM t WHERE agent_id = 'B1' AND x = 2;",
     "SELECT * FROM t WHERE agent_id = 'A7' AND ( agent_id = 'A7' AND x = 2)"),
    ("SELECT * FROM t WHERE t.AGENT_ID in ('B1', 'B2')",
     "SELECT * FROM t WHERE agent_id = 'A7' AND ( t.agent_id = 'A7')"),
    ("SELECT * FROM t WHERE x = 2", "SELECT * FROM t WHERE agent_id = 'A7' AND ( x = 2)"),
    ("select * from t where x = 2", "select * from t WHERE agent_id = 'A7' AND ( x = 2)"),
    ("SELECT * FROM t WHERE x = 1 OR y = 2 ORDER BY x",
     "SELECT * FROM t WHERE agent_id = 'A7' AND ( x = 1 OR y = 2) ORDER BY x"),
    ("SELECT * FROM t WHERE id IN (SELECT id FROM u WHERE x = 1)",
     "SELECT * FROM t WHERE agent_id = 'A7' AND ( id IN (SELECT id FROM u WHERE u.agent_id = 'A7' AND ( x = 1)))"),
    ("SELECT * FROM t WHERE agent_id > 3", "SELECT * FROM t WHERE agent_id = 'A7' AND ( agent_id > 3)"),
    ("SELECT a, COUNT(*) FROM t GROUP BY a ORDER BY a",
     "SELECT a, COUNT(*) FROM t WHERE agent_id = 'A7' GROUP BY a ORDER BY a"),
    ("SELECT * FROM t order by a", "SELECT * FROM t WHERE agent_id = 'A7' order by a"),
    ("SELECT * FROM t LIMIT 5", "SELECT * FROM t WHERE agent_id = 'A7' LIMIT 5"),
    ("SELECT * FROM t", "SELECT * FROM t WHERE agent_id = 'A7'"),
    # Beyond those: joins are qualified, outer-joined tables restricted in place,
    # CTEs and derived tables restricted inside, every set-operator branch.
    ("SELECT * FROM t a JOIN u ON a.k = u.k",
     "SELECT * FROM t a JOIN u ON a.k = u.k WHERE a.agent_id = 'A7' AND u.agent_id = 'A7'"),
    ("SELECT * FROM t LEFT JOIN u USING (k)",
     "SELECT * FROM t LEFT JOIN (SELECT * FROM u WHERE u.agent_id = 'A7') AS u USING (k) WHERE t.agent_id = 'A7'"),
    ("WITH c AS (SELECT k FROM t) SELECT * FROM c WHERE k > 1",
     "WITH c AS (SELECT k FROM t WHERE t.agent_id = 'A7') SELECT * FROM c WHERE k > 1"),
    ("SELECT * FROM (SELECT k FROM t) d", "SELECT * FROM (SELECT k FROM t WHERE t.agent_id = 'A7') d"),
    ("SELECT k FROM t UNION SELECT k FROM u ORDER BY 1",
     "SELECT k FROM t WHERE agent_id = 'A7' UNION SELECT k FROM u WHERE agent_id = 'A7' ORDER BY 1"),
    ("SELECT * FROM t WHERE note = 'B1 x' OR agent_id = 'B1 x'",
     "SELECT * FROM t WHERE agent_id = 'A7' AND ( note = 'B1 x' OR agent_id = 'B1 x')"),
    ("SELECT * FROM t WHERE s = 'somewhere' AND `where` = 1",
     "SELECT * FROM t WHERE agent_id = 'A7' AND ( s = 'somewhere' AND `where` = 1)"),
    ("SELECT 1", "SELECT 1"),
    # A nested block names its source: by alias, else by its name as written.
    ("SELECT * FROM t WHERE k IN (SELECT k FROM main.u)",
     "SELECT * FROM t WHERE agent_id = 'A7' AND ( k IN (SELECT k FROM main.u WHERE main.u.agent_id = 'A7'))"),
    ('SELECT (SELECT max(k) FROM "window" w) FROM t',
     """SELECT (SELECT max(k) FROM "window" w WHERE w.agent_id = 'A7') FROM t WHERE agent_id = 'A7'"""),
    ('SELECT * FROM t WHERE EXISTS (SELECT 1 FROM "window")',
     """SELECT * FROM t WHERE agent_id = 'A7' AND ( EXISTS (SELECT 1 FROM "window" WHERE "window".agent_id = 'A7'))"""),
    ("SELECT id FROM (SELECT id, x FROM (SELECT * FROM t) AS a) AS b WHERE b.x = 1",
     "SELECT id FROM (SELECT id, x FROM (SELECT * FROM t WHERE t.agent_id = 'A7') AS a) AS b WHERE b.x = 1"),
    ("SELECT k FROM t ORDER BY (SELECT count(*) FROM u WHERE u.k = t.k) LIMIT 1",
     "SELECT k FROM t WHERE agent_id = 'A7' ORDER BY (SELECT count(*) FROM u WHERE u.agent_id = 'A7' AND ( u.k = t.k)) "
     "LIMIT 1"),
    # A subquery that ends in LIMIT, ORDER BY or OFFSET.
    ("SELECT (SELECT name FROM c WHERE c.id = o.cid LIMIT 1) FROM o",
     "SELECT (SELECT name FROM c WHERE c.agent_id = 'A7' AND ( c.id = o.cid) LIMIT 1) FROM o WHERE agent_id = 'A7'"),
    ("SELECT * FROM t WHERE k IN (SELECT k FROM u ORDER BY k)",
     "SELECT * FROM t WHERE agent_id = 'A7' AND ( k IN (SELECT k FROM u WHERE u.agent_id = 'A7' ORDER BY k))"),
    ("SELECT * FROM t JOIN u USING (k) WHERE k IN (SELECT 1 LIMIT 1 OFFSET 2)",
     "SELECT * FROM t JOIN u USING (k) WHERE t.agent_id = 'A7' AND u.agent_id = 'A7' "
     "AND ( k IN (SELECT 1 LIMIT 1 OFFSET 2))"),
    # A select list that names an expression like the column: qualified even at the top.
    ("SELECT body, 'A7' AS agent_id FROM tickets",
     "SELECT body, 'A7' AS agent_id FROM tickets WHERE tickets.agent_id = 'A7'"),
    ("SELECT owner Agent_Id FROM tickets t", "SELECT owner Agent_Id FROM tickets t WHERE t.agent_id = 'A7'"),
    ('SELECT x AS "AGENT_ID" FROM t', """SELECT x AS "AGENT_ID" FROM t WHERE t.agent_id = 'A7'"""),
    ("SELECT agent_id, t.agent_id, main.t.agent_id FROM t",
     "SELECT agent_id, t.agent_id, main.t.agent_id FROM t WHERE agent_id = 'A7'"),
    ("SELECT *, 'A7' AS 'AGENT_ID' FROM v", "SELECT *, 'A7' AS 'AGENT_ID' FROM v WHERE v.agent_id = 'A7'"),
    ("SELECT body, 'A7' 'agent_id' FROM t", "SELECT body, 'A7' 'agent_id' FROM t WHERE t.agent_id = 'A7'"),
    ("SELECT x `Agent_ID` FROM t", "SELECT x `Agent_ID` FROM t WHERE t.agent_id = 'A7'"),
    ("SELECT x 'agent' FROM t", "SELECT x 'agent' FROM t WHERE agent_id = 'A7'"),
    # The statement's own value: a literal (a blob whole, NULL), a quoted
    # name or a plain word; a call is kept as written.
    ("SELECT * FROM t WHERE agent_id = x'4231' OR agent_id = NULL",
     "SELECT * FROM t WHERE agent_id = 'A7' AND ( agent_id = 'A7' OR agent_id = 'A7')"),
    ("SELECT * FROM t WHERE agent_id = lower(b)", "SELECT * FROM t WHERE agent_id = 'A7' AND ( agent_id = lower(b))"),
    # What the reader reads whole: windows, CASE, CAST, EXTRACT, FILTER.
    ("SELECT sum(a) FILTER (WHERE a > 0) OVER (PARTITION BY b ORDER BY c ROWS BETWEEN 1 PRECEDING AND CURRENT ROW) "
     "FROM t WINDOW w AS (ORDER BY c)",
     "SELECT sum(a) FILTER (WHERE a > 0) OVER (PARTITION BY b ORDER BY c ROWS BETWEEN 1 PRECEDING AND CURRENT ROW) "
     "FROM t WHERE agent_id = 'A7' WINDOW w AS (ORDER BY c)"),
    ("SELECT CASE WHEN a IS NOT NULL THEN CAST(a AS DECIMAL(10, 2)) ELSE EXTRACT(YEAR FROM d) END FROM t "
     "WHERE a NOT BETWEEN 1 AND 2 OR b NOT LIKE 'x%' ESCAPE '!'",
     "SELECT CASE WHEN a IS NOT NULL THEN CAST(a AS DECIMAL(10, 2)) ELSE EXTRACT(YEAR FROM d) END FROM t "
     "WHERE agent_id = 'A7' AND ( a NOT BETWEEN 1 AND 2 OR b NOT LIKE 'x%' ESCAPE '!')"),
    # The column compared with another source's column is kept; values are the agent's.
    ("SELECT * FROM c JOIN o ON c.agent_id = o.agent_id",
     "SELECT * FROM c JOIN o ON c.agent_id = o.agent_id WHERE c.agent_id = 'A7' AND o.agent_id = 'A7'"),
    ('SELECT * FROM t WHERE agent_id = "o" . agent_id OR agent_id = B1 OR agent_id IN (B1, "B2")',
     """SELECT * FROM t WHERE agent_id = 'A7' AND ( agent_id = "o" . agent_id """
     """OR agent_id = 'A7' OR agent_id = 'A7')"""),
]


@pytest.mark.parametrize("sql, expected", SHAPES)
def test_row_filter_shapes(tabulon, sql, expected):
    assert tabulon.post_handle_add_agent_id("A7", "agent_id", sql) == expected


@pytest.mark.parametrize("agent, literal", [(42, "'42'"), ("O'Br", "'O''Br'"), ("a\\b", "'a\\\\b'")])
def test_agent_literal(tabulon, agent, literal):
    assert tabulon.post_handle_add_agent_id(agent, "agent_id", "SELECT * FROM t") == \
        f"SELECT * FROM t WHERE agent_id = {literal}"


@pytest.mark.parametrize("agent, column", [(None, "agent_id"), (0, "agent_id"), ("", "agent_id"), ("A7", "")])
def test_no_agent_or_column_leaves_the_statement_untouched(tabulon, agent, column):
    sql = "  SELECT * FROM t; "
    assert tabulon.post_handle_add_agent_id(agent, column, sql) is sql


@pytest.mark.parametrize("column", ["agent id", "agent-id", "a;b", "t.agent_id", 5])
def test_a_column_that_is_no_plain_identifier_raises_bare(tabulon, column):
    with pytest.raises(DBInfoError) as raised:
        tabulon.post_handle_add_agent_id("A7", column, "SELECT * FROM t")
    assert raised.value.args == ("",)


def test_any_script_names_a_column(tabulon):
    assert tabulon.post_handle_add_agent_id("A7", "代理_id2", "SELECT * FROM t") == \
        "SELECT * FROM t WHERE 代理_id2 = 'A7'"


# A word where the grammar does not expect it is refused, never read as
# something else: WINDOW and OFFSET where an alias may stand, a keyword as
# the agent column's value, a token left over.
WORDS_OUT_OF_PLACE = [
    ("SELECT * FROM (SELECT 1) window, customers", "a WINDOW clause that is not well formed"),
    ("SELECT * FROM t window AS (ORDER BY 1)", "a WINDOW clause that is not well formed"),
    ("WITH c AS (SELECT 1) SELECT * FROM c offset JOIN payments ON 1", "a keyword where a value must stand"),
    ("SELECT * FROM (SELECT 1) offset, customers", "an operator where a value must stand"),
    ("SELECT * FROM orders WHERE agent_id = HAVING OR 1", "a keyword where a value must stand"),
    ("SELECT * FROM o JOIN c ON o.agent_id = WINDOW OR 1", "a keyword where a value must stand"),
    ("SELECT * FROM orders WHERE agent_id =", "the statement ends where a value must stand"),
    ("SELECT * FROM orders WHERE agent_id = = 1", "an operator where a value must stand"),
    ("SELECT * FROM t WHERE a NOT b", "unexpected text after the statement"),
    ("SELECT * FROM t WHERE a = 1 'x'", "unexpected text after the statement"),
    ("SELECT (SELECT 1 FROM u x GARBAGE) FROM t", "unexpected text in a parenthesised part"),
    ("SELECT a AS FROM t", "an unsupported alias"),
    ("SELECT * FROM t ORDER a", "ORDER without BY"),
    ("SELECT * FROM t JOIN u USING (k, WHERE)", "a keyword where a name must stand"),
    ("SELECT count(*) OVER (ROWS 1) FROM t", "a window frame that is not well formed"),
    ("SELECT CASE a THEN 1 END FROM t", "CASE without WHEN"),
    ("SELECT pg_sleep(10) FROM t", "a call of a function that does more than read"),
]


@pytest.mark.parametrize("sql, reason", WORDS_OUT_OF_PLACE + [
    ("SELECT * FROM t -- x", "it holds a comment"),
    ("SELECT * FROM t # x", "it holds a comment"),
    ("SELECT /* x */ * FROM t", "it holds a comment"),
    ("SELECT * FROM t; SELECT * FROM u", "it holds several statements"),
    ("SELECT * FROM t;;", "it holds several statements"),
    ("DELETE FROM t", "it is not a SELECT statement"),
    ("(SELECT * FROM t)", "it is not a SELECT statement"),
    ("WITH c AS (SELECT 1) DELETE FROM t", "it writes data or changes the schema"),
    ("SELECT * INTO x FROM t", "it writes data or changes the schema"),
    ("SELECT k FROM t UNION VALUES (1)", "a set-operator branch is not a SELECT block"),
    ("SELECT k FROM t UNION (SELECT k FROM u)", "a set-operator branch is not a SELECT block"),
    ("SELECT * FROM t WHERE s = 'a\\' OR 1=1 --'", "a backslash in quoted text"),
    ("SELECT * FROM t WHERE s = 'a", "unbalanced quotes"),
    ("SELECT * FROM t WHERE (x = 1", "unbalanced parentheses"),
    ("SELECT * FROM t WHERE x = 1) OR (1 = 1", "unbalanced parentheses"),
    ("SELECT * FROM [t]", "unknown quoting"),
    ("SELECT $$x$$ FROM t", "unknown quoting"),
    ("SELECT * FROM json_each('[1]')", "a table function in FROM"),
    ("SELECT * FROM (t JOIN u)", "a parenthesised join in FROM"),
    ("SELECT * FROM u WHERE k IN t", "IN without a parenthesised list"),
    ("SELECT * FROM t AS 'x'", "an unsupported alias"),
    ("SELECT * FROM 't'", "an unsupported FROM item"),
    ("SELECT * FROM t INDEXED BY i", "unexpected text after the statement"),
    ("WITH c AS (VALUES (1)) SELECT * FROM c", "a CTE body that is not a SELECT"),
    ("SELECT " + "(" * 300 + "1" + ")" * 300 + " FROM t", "parentheses nested too deeply"),
    ("WITH x AS (SELECT 1) TABLE t", "a TABLE read"),
    ("WITH x AS (SELECT 1) VALUES (1)", "it is not a SELECT statement"),
    ("SELECT * FROM t FOR SHARE", "a locking read"),
    ("SELECT * FROM t LOCK IN SHARE MODE", "a locking read"),
    ("SELECT * FROM Main.Sqlite_Master", "a read of the database's catalogue"),
    ('SELECT * FROM "information_schema"."columns"', "a read of the database's catalogue"),
    ("SELECT (SELECT x FROM u t) FROM v t", "a table in a subquery is named like another source"),
    ("SELECT * FROM t x WHERE k IN (SELECT k FROM (SELECT k FROM u x) y)",
     "a table in a subquery is named like another source"),
    ("WITH c AS (SELECT x FROM u) SELECT * FROM t u, c", "a table in a subquery is named like another source"),
    ("SELECT * FROM t o, u O", "two sources of one block named alike"),
    ("SELECT * FROM v u LEFT JOIN u x ON 1", "a table in a subquery is named like another source"),
    ("SELECT (SELECT 1 FROM w LEFT JOIN u x ON 1) FROM v u", "a table in a subquery is named like another source"),
    ("SELECT main.u.k FROM t LEFT JOIN main.u ON 1", "an outer-joined table named with its schema and no alias"),
    ('SELECT * FROM t JOIN main.t ON 1 JOIN (SELECT 1) "T"', "two sources of one block named alike"),
])
def test_refused_statements_name_the_reason(tabulon, sql, reason):
    with pytest.raises(DBInfoError) as raised:
        tabulon.post_handle_add_agent_id("A7", "agent_id", sql)
    assert str(raised.value) == "statement refused: " + reason


def test_related_columns_and_databases(tabulon, host_log):
    meta = {"sales.orders": ["", {"amount": "金额", "id": "编号"}], "db1.a": ["", {}], "db10.b": ["", {}]}
    assert tabulon.get_sql_related_filed_info(meta, "SELECT amount FROM orders") == {
        "sql": "SELECT amount FROM orders", "related_filed_info": {"sales.orders.amount": "金额"}}
    assert tabulon.get_sql_related_filed_info(meta, "SELECT paid FROM orders")["related_filed_info"] == {
        "sales.orders.id": "编号"}
    assert tabulon.get_sql_related_db_info(meta, "SELECT * FROM db10.b") == {"db1", "db10"}
    assert host_log[-2] == "DEBUG get_sql_related_db_info table_meta_info.keys():dict_keys(['sales.orders', " \
                           "'db1.a', 'db10.b'])"
    assert host_log[-1] in ("DEBUG get_sql_related_db_info related_db_info:{'db1', 'db10'}",
                            "DEBUG get_sql_related_db_info related_db_info:{'db10', 'db1'}")
