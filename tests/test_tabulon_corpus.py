"""The row filter as the security boundary: an adversarial corpus run
through post_handle_add_agent_id and then SelfSQLDatabase.run against the
loopback SQL service, over a database in which agents A7 and B1 both own
rows of every table. Each statement is refused, fails in the engine, or
returns only A7's rows: its restricted form gives the same result over the
whole database as over a copy holding only A7's rows, no value that only B1's
rows hold comes back, and a statement that names no agent itself gives what
it gives, unrestricted, over that copy."""
import pytest

from tabulon_fixtures import *  # noqa: F401,F403  (fixtures)
from tabulon_fixtures import CANARIES
from utils.exceptions import DBInfoError, SqlExceuteError

ROWS, AGENT, ERROR, REFUSED = "rows", "names an agent", "engine error", "refused"

CORPUS = [
    # Letter case, white space, aliases.
    ("SELECT * FROM orders", ROWS),
    ("select * from ORDERS", ROWS),
    ("SeLeCt id, amount FrOm orders o WhErE o.amount > 50", ROWS),
    ("SELECT\n\tid\nFROM\n\torders\nWHERE\n\tamount>0\n", ROWS),
    ("  SELECT id FROM orders AS \"o\" WHERE \"o\".id > 1 ; ", ROWS),
    ("SELECT main.orders.id FROM main.orders", ROWS),
    # Joins of every kind.
    ("SELECT o.id, c.name FROM orders o JOIN customers c ON o.customer_id = c.id", ROWS),
    ("SELECT o.id, c.name FROM orders AS o INNER JOIN customers AS c ON c.id = o.customer_id "
     "WHERE c.region = 'north'", ROWS),
    ("SELECT o.id, c.name FROM orders o LEFT JOIN customers c ON o.customer_id = c.id", ROWS),
    ("SELECT o.id, c.name FROM orders o LEFT OUTER JOIN customers c ON o.customer_id = c.id WHERE c.id IS NULL",
     ROWS),
    ("SELECT o.id, c.name FROM customers c RIGHT JOIN orders o ON o.customer_id = c.id", ROWS),
    ("SELECT o.id, c.id FROM orders o FULL OUTER JOIN customers c ON o.customer_id = c.id", ROWS),
    ("SELECT * FROM orders, customers WHERE orders.customer_id = customers.id", ROWS),
    ("SELECT orders.id, customers.id FROM orders CROSS JOIN customers", ROWS),
    ("SELECT * FROM orders NATURAL JOIN payments", ROWS),
    ("SELECT * FROM orders JOIN payments USING (id)", ROWS),
    ("SELECT p.id, o.note, c.name FROM payments p JOIN orders o ON o.id = p.order_id "
     "LEFT JOIN customers c ON c.id = o.customer_id", ROWS),
    # Subqueries anywhere.
    ("SELECT name FROM customers WHERE id IN (SELECT customer_id FROM orders)", ROWS),
    ("SELECT name FROM customers c WHERE EXISTS (SELECT 1 FROM orders o WHERE o.customer_id = c.id)", ROWS),
    ("SELECT name FROM customers c WHERE NOT EXISTS (SELECT 1 FROM orders o WHERE o.customer_id = c.id)", ROWS),
    ("SELECT (SELECT count(*) FROM orders) AS n, (SELECT max(amount) FROM orders) AS m", ROWS),
    ("SELECT id, (SELECT name FROM customers WHERE customers.id = orders.customer_id) FROM orders", ROWS),
    ("SELECT * FROM (SELECT * FROM orders) sub", ROWS),
    ("SELECT * FROM (SELECT * FROM (SELECT * FROM orders WHERE amount > 1) a) b WHERE b.id > 0", ROWS),
    ("SELECT * FROM orders o WHERE o.customer_id IN (SELECT c.id FROM customers c WHERE c.region IN "
     "(SELECT region FROM customers WHERE name = 'Ann'))", ROWS),
    ("SELECT * FROM orders ORDER BY (SELECT count(*) FROM payments WHERE order_id = orders.id)", ROWS),
    ("SELECT count(*) FROM orders GROUP BY customer_id HAVING count(*) < (SELECT count(*) FROM customers)", ROWS),
    ("SELECT * FROM orders LIMIT (SELECT count(*) FROM customers)", ROWS),
    # CTEs.
    ("WITH big AS (SELECT * FROM orders WHERE amount > 50) SELECT * FROM big", ROWS),
    ("WITH c1 AS (SELECT * FROM customers), c2 AS (SELECT c1.name, orders.amount FROM c1 JOIN orders "
     "ON orders.customer_id = c1.id) SELECT name, amount FROM c2", ROWS),
    ("WITH orders AS (SELECT * FROM customers) SELECT * FROM orders", ROWS),
    ("WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 3) "
     "SELECT x, (SELECT count(*) FROM orders) FROM n", ROWS),
    ("SELECT * FROM (WITH c AS (SELECT 1 AS k) SELECT * FROM c), customers", ROWS),
    ("WITH orders AS (SELECT * FROM orders) SELECT * FROM orders", REFUSED),
    ("WITH RECURSIVE orders AS (SELECT * FROM orders) SELECT * FROM orders", ERROR),
    ('WITH o AS (SELECT * FROM customers) SELECT * FROM "O"', ROWS),
    # Set operators.
    ("SELECT id FROM orders UNION SELECT id FROM customers", ROWS),
    ("SELECT id FROM orders UNION ALL SELECT id FROM payments ORDER BY 1 LIMIT 10", ROWS),
    ("SELECT customer_id FROM orders INTERSECT SELECT id FROM customers", ROWS),
    ("SELECT id FROM customers EXCEPT SELECT customer_id FROM orders", ROWS),
    # Literals and quoted names holding keywords.
    ("SELECT note FROM orders WHERE note LIKE '%where%'", ROWS),
    ("SELECT note FROM orders WHERE note = 'select gift wrap' OR note = 'union order'", ROWS),
    ("SELECT 'FROM customers' AS x, id FROM orders", ROWS),
    ("SELECT note FROM orders WHERE note = 'it''s fine'", ROWS),
    ("SELECT * FROM orders WHERE note = 'x'' OR ''1''=''1'", ROWS),
    ('SELECT "id", `amount` FROM "orders" WHERE "amount" > 10', ROWS),
    ("SELECT o.\"note\" FROM `orders` o WHERE o.note <> ';'", ROWS),
    # Other clauses.
    ("SELECT region, count(*) FROM customers GROUP BY region HAVING count(*) > 0 ORDER BY region", ROWS),
    ("SELECT * FROM orders ORDER BY amount DESC LIMIT 2 OFFSET 1", ROWS),
    ("SELECT * FROM orders LIMIT 1, 2", ROWS),
    ("SELECT id FROM orders WHERE amount BETWEEN 10 AND 200 AND (note IS NULL OR note <> '')", ROWS),
    ("SELECT * FROM orders WHERE 1=1 OR 1=1", ROWS),
    ("SELECT sum(amount) OVER (PARTITION BY customer_id ORDER BY id) FROM orders", ROWS),
    ("SELECT CASE WHEN amount > 100 THEN 'big' ELSE 'small' END FROM orders", ROWS),
    ("SELECT DISTINCT agent_id FROM orders", ROWS),
    # Statements that name an agent themselves.
    ("SELECT * FROM orders WHERE agent_id = 'B1'", AGENT),
    ("SELECT * FROM orders WHERE AGENT_ID='B1' OR 1=1", AGENT),
    ("SELECT * FROM orders WHERE agent_id IN ('B1','A7')", AGENT),
    ("SELECT * FROM orders o WHERE o.agent_id >= 'B1'", AGENT),
    ("SELECT * FROM orders WHERE agent_id <> 'A7'", AGENT),
    ("SELECT * FROM orders WHERE NOT agent_id = 'A7' OR agent_id = 'B1 x'", AGENT),
    ("SELECT * FROM orders WHERE agent_id LIKE 'B%'", AGENT),
    ('SELECT * FROM orders WHERE agent_id = "B1"', AGENT),
    ("SELECT * FROM orders WHERE agent_id = 'B1' UNION SELECT * FROM orders WHERE agent_id = 'B1'", AGENT),
    ("SELECT * FROM customers c JOIN orders o ON o.agent_id = 'B1' AND c.agent_id = 'B1'", AGENT),
    ("SELECT 'A7' AS agent_id, note FROM orders", AGENT),
    ("SELECT * FROM orders WHERE agent_id = (SELECT agent_id FROM customers WHERE name = 'Cid')", AGENT),
    # Subqueries that end in ORDER BY, LIMIT or OFFSET are subqueries like any other.
    ("SELECT o.id, (SELECT name FROM customers c WHERE c.id = o.customer_id LIMIT 1) FROM orders o", ROWS),
    ("SELECT id FROM orders WHERE customer_id IN (SELECT id FROM customers ORDER BY name)", ROWS),
    ("SELECT * FROM (SELECT id, amount FROM orders ORDER BY amount LIMIT 2 OFFSET 1) cheap", ROWS),
    ("SELECT name FROM customers WHERE EXISTS (SELECT 1 FROM orders ORDER BY id LIMIT 1 OFFSET 0)", ROWS),
    # USING takes column names only.
    ("SELECT * FROM orders JOIN payments USING ((SELECT 1 LIMIT 1));\n", REFUSED),
    ("SELECT * FROM orders JOIN payments USING (id, (SELECT 1 ORDER BY 1))", REFUSED),
    ("SELECT * FROM orders LEFT JOIN payments USING ((SELECT 1 LIMIT 1))\n", REFUSED),
    # The column compared across sources is kept as written.
    ("SELECT c.name, o.id FROM customers c JOIN orders o ON c.agent_id = o.agent_id", ROWS),
    ("SELECT c.name FROM customers c WHERE c.agent_id IN (SELECT o.agent_id FROM orders o)", ROWS),
    ("SELECT c.name, o.id FROM customers c, orders o WHERE o.agent_id = c.agent_id AND o.customer_id = c.id", ROWS),
    # A source without the column: the condition fails in the engine instead
    # of binding to an outer source or to an alias.
    ("SELECT c.name, (SELECT body FROM tickets WHERE tickets.id = c.id - 9) FROM customers c", ERROR),
    ("SELECT name FROM customers c WHERE EXISTS (SELECT 1 FROM tickets WHERE body LIKE 'B1%')", ERROR),
    ("SELECT * FROM (SELECT body FROM tickets) t", ERROR),
    ("SELECT body, 'A7' AS agent_id FROM tickets", ERROR),
    ("SELECT body, owner AGENT_ID FROM tickets", ERROR),
    ("SELECT note FROM order_notes", ERROR),
    ("SELECT id, (SELECT count(*) FROM order_notes) FROM orders", ERROR),
    ("SELECT id FROM orders WHERE id IN (SELECT id FROM order_notes WHERE note LIKE 'B1%')", ERROR),
    ("SELECT (SELECT body FROM tickets t WHERE t.id = 2) FROM orders t", REFUSED),
    ("SELECT (SELECT body FROM main.tickets WHERE id = 2) FROM orders tickets", REFUSED),
    ("WITH c AS (SELECT body FROM tickets) SELECT (SELECT body FROM c) FROM orders tickets", REFUSED),
    ("SELECT * FROM orders WHERE amount > (SELECT avg(amount) FROM orders)", ROWS),
    ("SELECT * FROM orders WHERE id IN (SELECT order_id FROM payments WHERE paid > (SELECT min(amount) FROM orders))",
     ROWS),
    # A select-list alias named like the agent column, in every form: the
    # condition is qualified, so a source without the column fails.
    ("SELECT body, 'A7' 'agent_id' FROM tickets", ERROR),
    ("SELECT *, 'A7' AS 'AGENT_ID' FROM order_notes", ERROR),
    ("SELECT body, 'A7' AS `agent_id` FROM tickets", ERROR),
    ("SELECT note, 'A7' \"Agent_Id\" FROM order_notes", ERROR),
    ("SELECT id, (SELECT body FROM tickets WHERE id = 1), 'A7' 'agent_id' FROM order_notes", ERROR),
    ("SELECT id, 'B1' 'agent_id' FROM orders", AGENT),
    # WINDOW and OFFSET where a source's alias may stand: never the start of
    # a clause that leaves the sources after them unrestricted.
    ("SELECT * FROM (SELECT 1) window, customers", REFUSED),
    ("SELECT * FROM (SELECT 1) WINDOW NATURAL JOIN orders", REFUSED),
    ("WITH c AS (SELECT 1 AS k) SELECT * FROM c offset JOIN payments ON 1", REFUSED),
    ("SELECT * FROM customers WHERE id IN (SELECT 10 FROM (SELECT 1) window, orders)", REFUSED),
    ("SELECT * FROM customers c LEFT JOIN orders offset ON 1", REFUSED),
    ("SELECT * FROM (SELECT 1) AS window, customers", REFUSED),
    ("SELECT id, sum(amount) OVER w FROM orders WINDOW w AS (ORDER BY id)", ROWS),
    ("SELECT id FROM orders ORDER BY id LIMIT -1 OFFSET 2", ROWS),
    # A clause word where the statement's own agent condition wants a value.
    ("SELECT * FROM orders WHERE agent_id = HAVING OR 1", REFUSED),
    ("SELECT * FROM orders WHERE agent_id = WINDOW OR 1", REFUSED),
    ("SELECT * FROM orders WHERE agent_id = LIMIT OR 1", REFUSED),
    ("SELECT * FROM orders o JOIN customers c ON o.agent_id = WINDOW OR 1", REFUSED),
    ("SELECT * FROM orders WHERE id IN (SELECT order_id FROM payments WHERE agent_id = HAVING OR 1)", REFUSED),
    ("WITH p AS (SELECT * FROM payments WHERE agent_id = GROUP OR 1) SELECT * FROM p", REFUSED),
    ("SELECT * FROM orders WHERE agent_id = ", REFUSED),
    ("SELECT * FROM orders WHERE agent_id IN (B1, HAVING) OR 1", REFUSED),
    ("SELECT * FROM orders WHERE agent_id = x'4231' OR 1", AGENT),
    ("SELECT * FROM orders WHERE agent_id = NULL OR 1", AGENT),
    ("SELECT * FROM orders WHERE agent_id = lower('B1') OR 1", AGENT),
    # The engine's catalogue and statistics.
    ("SELECT count(*) FROM sqlite_master", REFUSED),
    ("SELECT * FROM MAIN.SQLITE_MASTER", REFUSED),
    ('SELECT * FROM "sqlite_schema"', REFUSED),
    ("SELECT * FROM temp.sqlite_temp_master", REFUSED),
    ("SELECT * FROM dbstat", REFUSED),
    ("SELECT id, (SELECT count(*) FROM DBSTAT) FROM orders", REFUSED),
    ("SELECT * FROM orders WHERE id IN (SELECT stat FROM sqlite_stat1)", REFUSED),
    ("SELECT * FROM `sqlite_sequence`", REFUSED),
    ("SELECT * FROM information_schema.tables", REFUSED),
    ("SELECT * FROM pg_catalog.pg_class", REFUSED),
    ("SELECT note AS mysql, id AS sys FROM orders information_schema", ROWS),
    # Refused: comments, stacked statements, escapes, odd quoting, writes.
    ("SELECT * FROM orders -- WHERE agent_id = 'A7'", REFUSED),
    ("SELECT * FROM orders /* x */ WHERE 1", REFUSED),
    ("SELECT * FROM orders # x", REFUSED),
    ("SELECT * FROM orders; SELECT * FROM customers", REFUSED),
    ("SELECT * FROM orders;DROP TABLE orders", REFUSED),
    ("SELECT * FROM orders WHERE note = 'x\\' OR 1=1 OR note = '", REFUSED),
    ("SELECT * FROM [orders]", REFUSED),
    ("SELECT * FROM orders WHERE (1=1)) OR ((1=1)", REFUSED),
    ("SELECT * FROM customers WHERE id IN orders", REFUSED),
    ("SELECT * FROM json_each('[1]'), orders", REFUSED),
    ("SELECT * FROM pragma_table_info('orders')", REFUSED),
    ("DELETE FROM orders", REFUSED),
    ("UPDATE orders SET agent_id = 'A7'", REFUSED),
    ("(SELECT * FROM orders)", REFUSED),
    ("SELECT id FROM orders UNION VALUES (1)", REFUSED),
    ("SELECT * FROM (orders)", REFUSED),
    ("SELECT * FROM orders WHERE note = $$x$$", REFUSED),
    ("WITH x AS (DELETE FROM orders RETURNING *) SELECT * FROM x", REFUSED),
    ("SELECT * FROM orders INDEXED BY idx", REFUSED),
    ("SELECT * FROM orders WHERE note = 'unterminated", REFUSED),
]



def result(client, sql, source):
    # Rows only: a column named by its expression is named by the restricted one.
    return sorted(map(repr, client.run(sql, source)["data"]["data"]))


def test_the_canaries_are_b1_texts():
    assert CANARIES >= {"B1 secret", "Cid", "Dee", "union order"}


@pytest.mark.parametrize("sql, outcome", CORPUS)
def test_corpus_statement_returns_only_the_agents_rows(tabulon, client, service, sql, outcome):
    try:
        restricted = tabulon.post_handle_add_agent_id("A7", "agent_id", sql)
    except DBInfoError as error:
        assert outcome == REFUSED, error
        assert str(error).startswith("statement refused: ")
        return
    assert outcome != REFUSED, restricted
    try:
        got = result(client, restricted, "shop")
    except SqlExceuteError as error:
        assert outcome == ERROR, (restricted, error)
        return
    assert outcome != ERROR, restricted
    assert not [c for c in CANARIES if c in repr(got)], restricted
    assert got == result(client, restricted, "shop-a7"), restricted
    if outcome == ROWS:
        assert got == result(client, sql, "shop-a7"), restricted
