"""The row filter against generated SELECT statements: joins of every kind
with ON and USING, subqueries in every clause (some ending in ORDER BY,
LIMIT or OFFSET), CTEs, set operators, aliases that repeat across levels,
quoting, literals that hold keywords, the odd comment. Each statement runs
over a sqlite database in which agents A7 and B1 own rows of every
agent-scoped table, beside a table whose agent column has another name, a
view without the column, an AUTOINCREMENT table and ANALYZE's statistics.

The property: the filter refuses the statement, or the restricted statement
fails in the engine, or it returns exactly the rows that the original
returns over a copy holding only A7's rows. Examples are drawn from a fixed
seed, so every run checks the same statements."""
import random

from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from tabulon_fixtures import *  # noqa: F401,F403  (fixtures)
from tabulon_grammar import Gen, engines, restricted_rows, rows  # noqa: F401  (engines: a fixture)


@settings(max_examples=5000, deadline=None, derandomize=True, database=None,
          suppress_health_check=list(HealthCheck))
@given(st.integers(min_value=0, max_value=2**64))
def test_every_generated_statement_is_refused_fails_or_returns_only_the_agents_rows(tabulon, engines, seed):
    full, own = engines
    sql = Gen(random.Random(seed)).statement()
    read = restricted_rows(tabulon, full, sql)
    if read:
        restricted, got = read
        assert got == rows(own, sql), (sql, restricted)
