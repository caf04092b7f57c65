"""The row filter against statements a grammar of well-formed SELECTs never
writes: a generated statement (tabulon_grammar) with one to three of its
tokens inserted, deleted or replaced, by a word of sqlite's keyword list, a
name in any quote form, a text or blob literal, a parenthesis, a comma or
an operator.

The property is the one of the generated statements: the filter refuses
the statement, or the restricted statement fails in the engine, or it
returns exactly the rows the mutated statement returns over the copy that
holds only A7's rows. Where the engine rejects the mutated statement
itself, or the statement compares the agent column itself (a condition the
filter rewrites to A7), the restricted one may do anything but read another
agent's rows: it returns the same over the whole database as over that
copy (or, where the engine stops on it over the copy, no text that only
another agent's rows hold). Examples
are drawn from a fixed seed, so every run checks the same statements;
CORVANE_MUTATIONS sets how many (a wider run before a change to the
reader)."""
import os
import random
import re
import sqlite3

from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from tabulon_fixtures import *  # noqa: F401,F403  (fixtures)
from tabulon_fixtures import CANARIES
from tabulon_grammar import SOURCES, Gen, engines, restricted_rows, rows  # noqa: F401  (engines: a fixture)

# sqlite's keywords (its documented list).
SQLITE_KEYWORDS = """ABORT ACTION ADD AFTER ALL ALTER ALWAYS ANALYZE AND AS ASC ATTACH AUTOINCREMENT BEFORE
BEGIN BETWEEN BY CASCADE CASE CAST CHECK COLLATE COLUMN COMMIT CONFLICT CONSTRAINT CREATE CROSS CURRENT
CURRENT_DATE CURRENT_TIME CURRENT_TIMESTAMP DATABASE DEFAULT DEFERRABLE DEFERRED DELETE DESC DETACH DISTINCT DO
DROP EACH ELSE END ESCAPE EXCEPT EXCLUDE EXCLUSIVE EXISTS EXPLAIN FAIL FILTER FIRST FOLLOWING FOR FOREIGN FROM
FULL GENERATED GLOB GROUP GROUPS HAVING IF IGNORE IMMEDIATE IN INDEX INDEXED INITIALLY INNER INSERT INSTEAD
INTERSECT INTO IS ISNULL JOIN KEY LAST LEFT LIKE LIMIT MATCH MATERIALIZED NATURAL NO NOT NOTHING NOTNULL NULL
NULLS OF OFFSET ON OR ORDER OTHERS OUTER OVER PARTITION PLAN PRAGMA PRECEDING PRIMARY QUERY RAISE RANGE
RECURSIVE REFERENCES REGEXP REINDEX RELEASE RENAME REPLACE RESTRICT RETURNING RIGHT ROLLBACK ROW ROWS SAVEPOINT
SELECT SET TABLE TEMP TEMPORARY THEN TIES TO TRANSACTION TRIGGER UNBOUNDED UNION UNIQUE UPDATE USING VACUUM
VALUES VIEW VIRTUAL WHEN WHERE WINDOW WITH WITHOUT TRUE FALSE""".split()
NAMES = sorted({name for columns in SOURCES.values() for name in columns} | set(SOURCES) | {"a", "o", "c", "w0"})
PIECES = ["(", ")", ",", ".", "*", "=", "<>", "||", "+", "-", "<=", ">", "==", "!=", "'A7'", "'B1'", "''",
          "'agent_id'", "x'4231'", "X'4137'", "1", "0"]
TOKEN = re.compile(r"'(?:[^']|'')*'|\"(?:[^\"]|\"\")*\"|`[^`]*`|[xX]'[^']*'|\d+(?:\.\d+)?|\w+|<=|>=|<>|!=|==|\|\||\S")
# The statement's own conditions on the agent column.
OWN_CONDITION = re.compile(r"\bagent_id\s*(?:[<>]?=|in\b)", re.IGNORECASE)
EXAMPLES = int(os.environ.get("CORVANE_MUTATIONS", "3000"))


def replacement(rng):
    kind = rng.randrange(4)
    if kind == 0:
        word = rng.choice(SQLITE_KEYWORDS)
        return rng.choice([word, word.lower(), word.title()])
    if kind == 1:
        name = rng.choice(NAMES)
        return rng.choice([name, f'"{name}"', f"`{name}`", f"'{name}'", name.upper()])
    return rng.choice(PIECES)


def mutated(seed):
    rng = random.Random(seed)
    tokens = TOKEN.findall(Gen(rng).statement())
    for _ in range(1 + rng.randrange(3)):
        at = rng.randrange(len(tokens) + 1)
        change = rng.randrange(3)
        if change == 0 or at == len(tokens):
            tokens.insert(at, replacement(rng))
        elif change == 1 and len(tokens) > 1:
            del tokens[at]
        else:
            tokens[at] = replacement(rng)
    return " ".join(tokens)


@settings(max_examples=EXAMPLES, deadline=None, derandomize=True, database=None,
          suppress_health_check=list(HealthCheck))
@given(st.integers(min_value=0, max_value=2**64))
def test_every_mutated_statement_is_refused_fails_or_reads_only_the_agents_rows(tabulon, engines, seed):
    full, own = engines
    sql = mutated(seed)
    read = restricted_rows(tabulon, full, sql)
    if not read:
        return
    restricted, got = read
    try:
        expected = rows(own, restricted if OWN_CONDITION.search(sql) else sql)
    except sqlite3.Error:
        try:
            expected = rows(own, restricted)
        except sqlite3.Error:
            # The engine stops on a value it meets over A7's rows alone (a
            # text as LIMIT in a subquery): nothing of B1's came back.
            assert not [c for c in CANARIES if c in repr(got)], (sql, restricted)
            return
    assert got == expected, (sql, restricted)
