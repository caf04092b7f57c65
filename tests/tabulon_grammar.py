"""The statement grammar the row filter's property tests draw from: random
SELECT statements over the tables of tabulon_fixtures (joins of every kind
with ON and USING, subqueries in every clause, CTEs, set operators, aliases
that repeat across levels, quoting, literals that hold keywords, aliases
named like the agent column in every form), and the two in-memory engines
they run on."""
import contextlib
import sqlite3

import pytest

AGENT = "A7"

# Each source's columns, as the grammar may name them.
SOURCES = {
    "orders": ["id", "agent_id", "customer_id", "amount", "note"],
    "customers": ["id", "agent_id", "name", "region"],
    "payments": ["id", "agent_id", "order_id", "paid"],
    "events": ["id", "agent_id", "entry"],
    "tickets": ["id", "owner", "body"],
    "order_notes": ["id", "note"],
}
# The tables whose agent column the filter is given.
STORED = ["orders", "customers", "payments", "events"]
ALIASES = ["a", "b", "t", "o", "c", "x", '"T"', "`o`"]
# Ways a select list names an expression like the agent column.
COLUMN_ALIASES = ["AS agent_id", "agent_id", "AS AGENT_ID", 'AS "agent_id"', "AS `Agent_Id`", "'agent_id'",
                  "AS 'AGENT_ID'", '"Agent_Id"', "`agent_id`"]
LITERALS = ["'where to ship'", "'select gift wrap'", "'union order'", "'B1 secret'", "'it''s fine'",
            "'FROM customers WHERE 1=1'", "'A7'", "'north'", "10", "42.0", "NULL", "'%e%'"]


@pytest.fixture(scope="module")
def engines(databases):
    """(the whole database, the copy holding only A7's rows), in memory."""
    made = []
    for path in databases:
        conn = sqlite3.connect(":memory:")
        with contextlib.closing(sqlite3.connect(path)) as disk:
            disk.backup(conn)
        made.append(conn)
    yield made
    for conn in made:
        conn.close()


class Gen:
    """A random SELECT statement, written from one seeded generator: plain
    draws keep thousands of statements within seconds."""

    def __init__(self, rng):
        self.rng = rng

    def pick(self, options):
        return self.rng.choice(options)

    def chance(self, p):
        return self.rng.random() < p

    def column(self, visible, compared=False):
        """A column of a visible source. `compared`: it stands before a
        value comparison, where the agent column would be the statement's
        own condition on the agent (which the filter rewrites to A7)."""
        if not visible:
            return self.pick(LITERALS)
        qualifier, columns = self.pick(visible)
        column = self.pick([c for c in columns if c != "agent_id"] if compared else columns)
        return f"{qualifier}.{column}" if qualifier else column

    def value(self, visible, ctes, depth):
        kind = self.rng.randrange(10)
        if kind <= 4:
            return self.column(visible)
        if kind <= 6 or depth <= 0:
            return self.pick(LITERALS)
        if kind == 7:
            return "(" + self.query(visible, ctes, depth - 1, width=1, scalar=True) + ")"
        return f"coalesce({self.column(visible)}, {self.pick(LITERALS)})"

    def condition(self, visible, ctes, depth):
        kind = self.rng.randrange(12)
        if kind <= 3:
            op = self.pick(["=", "<>", ">", "<=", "LIKE", "IS NOT"])
            left = self.column(visible, compared=True) if self.chance(0.7) else self.value(visible, ctes, depth)
            if "agent_id" in left and op in ("=", "<="):
                op = "<>"
            return f"{left} {op} {self.value(visible, ctes, depth)}"
        if kind == 4:
            # The agent column compared with another source's: kept as written.
            pair = [q for q, columns in visible if "agent_id" in columns and q]
            if len(pair) >= 2:
                first, second = self.rng.sample(pair, 2)
                return f"{first}.agent_id = {second}.agent_id"
            return "agent_id <> 'B1'"
        if depth > 0 and kind in (5, 6):
            return f"{self.column(visible)} IN ({self.query(visible, ctes, depth - 1, width=1)})"
        if depth > 0 and kind == 7:
            return f"{self.pick(['', 'NOT '])}EXISTS ({self.query(visible, ctes, depth - 1, width=1)})"
        if kind == 8 and depth > 0:
            return f"({self.condition(visible, ctes, depth - 1)} OR {self.condition(visible, ctes, depth - 1)})"
        if kind == 9 and depth > 0:
            return f"{self.condition(visible, ctes, depth - 1)} AND {self.condition(visible, ctes, depth - 1)}"
        if kind == 10:
            return f"{self.column(visible)} IS NULL"
        return f"{self.column(visible, compared=True)} IN ({self.pick(LITERALS)}, {self.pick(LITERALS)})"

    def source(self, outer, ctes, depth, taken):
        """One FROM item: (text, qualifier, columns). Mostly a qualifier
        not yet taken in the block; now and then one taken, or one that an
        enclosing block uses."""
        alias = None
        if self.chance(0.6):
            taken = taken | {q.split(".")[-1].strip('"`').lower() for q, _ in outer if self.chance(0.9)}
            free = [a for a in ALIASES if a.strip('"`').lower() not in taken]
            alias = self.pick(ALIASES if self.chance(0.05) or not free else free)
        kind = self.rng.randrange(10)
        if kind <= 5 or (kind <= 7 and not ctes) or depth <= 0:
            name = self.pick(STORED if self.chance(0.85) else sorted(SOURCES))
            written = self.pick([name, name, name.upper(), f'"{name}"', f"main.{name}"])
            text = written + (self.pick([" ", " AS "]) + alias if alias else "")
            return text, alias or written, SOURCES[name]
        if kind <= 7:
            name = self.pick(sorted(ctes))
            return name + (f" {alias}" if alias else ""), alias or name, ctes[name]
        alias = alias or "d"
        body = self.query(outer, ctes, depth - 1, width=2, names=("p", "q"))
        return f"({body}) {alias}", alias, ["p", "q"]

    def from_clause(self, outer, ctes, depth):
        taken = set()
        items = []
        text = ""
        for n in range(1 + self.rng.randrange(3)):
            item = self.source(outer, ctes, depth, taken)
            taken.add(item[1].split(".")[-1].strip('"`').lower())
            if n:
                join = self.pick([", ", " JOIN ", " INNER JOIN ", " LEFT JOIN ", " LEFT OUTER JOIN ", " CROSS JOIN ",
                                  " RIGHT JOIN ", " FULL OUTER JOIN ", " NATURAL JOIN "])
                text += join + item[0]
            else:
                join, text = "", item[0]
            items.append((item[1], item[2]))
            if join.strip() in ("JOIN", "INNER JOIN", "LEFT JOIN", "LEFT OUTER JOIN", "RIGHT JOIN", "FULL OUTER JOIN"):
                if self.chance(0.3):
                    text += " USING (id)"
                else:
                    text += " ON " + self.condition(items + outer, ctes, 0)
        return text, items

    def core(self, outer, ctes, depth, width, names, scalar):
        """One SELECT block of `width` columns."""
        text, sources = self.from_clause(outer, ctes, depth)
        visible = sources + outer
        if scalar:
            columns = [f"max({self.value(visible, ctes, depth)})"]
        else:
            columns = [self.value(visible, ctes, depth) for _ in range(width)]
        if names:
            columns = [f"{c} AS {n}" for c, n in zip(columns, names)]
        elif self.chance(0.1):
            # An expression named like the agent column.
            columns[-1] += " " + self.pick(COLUMN_ALIASES)
        sql = f"SELECT {self.pick(['', '', 'DISTINCT '])}{', '.join(columns)} FROM {text}"
        if self.chance(0.6):
            sql += f" {self.pick(['WHERE', 'where', 'Where'])} {self.condition(visible, ctes, depth)}"
        return sql

    def query(self, outer, ctes, depth, width, names=None, scalar=False):
        ctes = dict(ctes)
        prefix = ""
        if depth > 0 and self.chance(0.2):
            parts = []
            for n in range(1 + self.rng.randrange(2)):
                body = self.query([], ctes, depth - 1, width=2, names=("p", "q"))
                parts.append(f"w{n}(p, q) AS ({body})")
                ctes[f"w{n}"] = ["p", "q"]
            prefix = "WITH " + ", ".join(parts) + " "
        arms = [self.core(outer, ctes, depth, width, names, scalar)]
        if not scalar and self.chance(0.25):
            op = self.pick(["UNION", "UNION ALL", "INTERSECT", "EXCEPT"])
            arms.append(op + " " + self.core(outer, ctes, depth, width, names, scalar))
        sql = prefix + " ".join(arms)
        # Ordering and limits over every output column, so that the rows
        # kept do not depend on the engine's plan.
        order = ", ".join(str(k + 1) for k in range(width))
        tail = self.rng.randrange(4)
        if tail == 1:
            sql += f" ORDER BY {order}"
        elif tail == 2:
            sql += f" ORDER BY {order} LIMIT {self.rng.randrange(4)}"
        elif tail == 3:
            sql += f" ORDER BY {order} LIMIT {1 + self.rng.randrange(3)} OFFSET {self.rng.randrange(3)}"
        return sql

    def statement(self):
        sql = self.query([], {}, self.rng.randrange(3), width=1 + self.rng.randrange(2))
        return sql + self.pick(["", "", "", "", ";", " ;\n", "\n"] * 5 + [" -- WHERE agent_id = 'A7'"])


def rows(conn, sql):
    return sorted(map(repr, conn.execute(sql).fetchall()))


def restricted_rows(tabulon, full, sql):
    """(the restricted statement, its rows over the whole database), or None
    where the filter refuses the statement or the engine fails on it."""
    from utils.exceptions import DBInfoError

    try:
        restricted = tabulon.post_handle_add_agent_id(AGENT, "agent_id", sql)
    except DBInfoError as error:
        assert str(error).startswith("statement refused: "), sql
        return None
    try:
        return restricted, rows(full, restricted)
    except sqlite3.Error:
        return None
