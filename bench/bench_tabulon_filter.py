"""corvane.tabulon: the agent row filter (post_handle_add_agent_id) on
statements of about 1 KB and 4 KB made of the shapes an attacker or a model
writes (joins, nested subqueries, CTEs, UNION branches, literals holding
keywords), against sqlglot parsing the same statements, adding the agent
condition to every SELECT that reads a table of the database, and writing
them back. Runs interleaved; both restricted statements are run on the same
sqlite3 database of two agents' rows and must return the same rows. Exit
status 1 when the filter takes more than 0.5 times sqlglot's time at either
size, or more than 4.5 times as long for 4 KB as for 1 KB, or more than 15
times as long for 20,000 CTEs (each read once) as for 2,000. The work the
filter does grows 9.8 times there (its instructions, counted); the time
grows more, since the large statement's tables (about 20 MB) no longer
stay in the processor's caches: 12.5-13 times on an 8-core machine, where
a lookup among all CTEs per reference, the fault this guards against,
takes 90 times as long.

    .venv/bin/python bench/bench_tabulon_filter.py [--rounds 7]
"""
import argparse
import pathlib
import sqlite3
import statistics
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path[:0] = [str(ROOT / "host")]

import sqlglot  # noqa: E402
from sqlglot import exp  # noqa: E402

from corvane import tabulon  # noqa: E402

AGENT, COLUMN = "A7", "agent_id"
CTE_GROWTH = 15  # at most, 20,000 CTEs against 2,000


def cte(i):
    return f"c{i} AS (SELECT id, name FROM customers WHERE name <> 'union select {i}')"


def branch(i):
    return (f"SELECT o.id, c.name FROM orders o JOIN customers c ON o.customer_id = c.id "
            f"WHERE o.note <> 'select * from where {i}' AND o.amount > (SELECT avg(amount) FROM orders "
            f"WHERE customer_id IN (SELECT id FROM customers WHERE region = 'north')) "
            f"UNION ALL SELECT id, name FROM c{i}")


def statement(parts):
    return ("WITH " + ", ".join(cte(i) for i in range(parts)) + " "
            + " UNION ALL ".join(branch(i) for i in range(parts)))


def sqlglot_restrict(sql):
    """What a host would write with sqlglot: every SELECT that reads a table
    (not a CTE) in its FROM or joins gets the condition, qualified by alias
    when it reads more than one source."""
    tree = sqlglot.parse_one(sql, read="sqlite")
    ctes = {cte.alias_or_name.lower() for cte in tree.find_all(exp.CTE)}
    for select in list(tree.find_all(exp.Select)):
        sources = [select.args["from_"].this] if select.args.get("from_") else []
        sources += [join.this for join in select.args.get("joins") or []]
        tables = [s for s in sources if isinstance(s, exp.Table) and s.name.lower() not in ctes]
        if not tables:
            continue
        prefix = (lambda t: "") if len(sources) == 1 else (lambda t: t.alias_or_name + ".")
        select.where(" AND ".join(f"{prefix(t)}{COLUMN} = '{AGENT}'" for t in tables), copy=False)
    return tree.sql(dialect="sqlite")


def database():
    conn = sqlite3.connect(":memory:")
    conn.execute("CREATE TABLE orders (id, agent_id, customer_id, amount, note)")
    conn.execute("CREATE TABLE customers (id, agent_id, name, region)")
    for n in range(40):
        agent = AGENT if n % 2 else "B1"
        conn.execute("INSERT INTO orders VALUES (?, ?, ?, ?, ?)", (n, agent, n % 7, n * 3.5, f"note {n}"))
        conn.execute("INSERT INTO customers VALUES (?, ?, ?, ?)", (n % 7 + n, agent, f"name {n}",
                                                                  "north" if n % 3 else "south"))
    return conn


def per_call(call, sql, repeat):
    start = time.perf_counter()
    for _ in range(repeat):
        out = call(sql)
    return (time.perf_counter() - start) / repeat, out


def measure(sql, rounds, conn):
    """Median seconds per call of the filter and of sqlglot, interleaved;
    the two restricted statements must return the same rows."""
    ours = lambda text: tabulon.post_handle_add_agent_id(AGENT, COLUMN, text)  # noqa: E731
    pairs = []
    for _ in range(rounds):
        (t_ours, r_ours), (t_peer, r_peer) = per_call(ours, sql, 200), per_call(sqlglot_restrict, sql, 3)
        if sorted(conn.execute(r_ours).fetchall()) != sorted(conn.execute(r_peer).fetchall()):
            raise SystemExit(f"restricted statements return different rows at {len(sql)} bytes")
        pairs.append((t_ours, t_peer))
    return statistics.median(p[0] for p in pairs), statistics.median(p[1] for p in pairs)


def many_ctes(count):
    """`count` CTEs, each read once by its own UNION ALL branch: every
    reference looks its name up among all the CTEs in scope."""
    ctes = ", ".join(f"c{i} AS (SELECT id FROM orders WHERE id > {i % 40})" for i in range(count))
    return "WITH " + ctes + " " + " UNION ALL ".join(f"SELECT id FROM c{i}" for i in range(count))


def cte_growth(rounds, conn):
    """Best seconds of the filter on 2,000 and on 20,000 CTEs and
    references, interleaved. On 300 of them (sqlite runs at most 500
    branches) its restricted form must return the rows sqlglot's does."""
    small, large = many_ctes(2000), many_ctes(20000)
    ours = lambda text: tabulon.post_handle_add_agent_id(AGENT, COLUMN, text)  # noqa: E731
    check = many_ctes(300)
    if sorted(conn.execute(ours(check)).fetchall()) != sorted(conn.execute(sqlglot_restrict(check)).fetchall()):
        raise SystemExit("restricted statements return different rows for the CTE statement")
    pairs = [(per_call(ours, small, 10)[0], per_call(ours, large, 2)[0]) for _ in range(rounds)]
    # The best round of each: the large statement's allocations make its
    # times the noisier, and what grows with the input is the floor.
    return min(p[0] for p in pairs), min(p[1] for p in pairs)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=7)
    args = parser.parse_args()
    conn = database()
    small, large = statement(3), statement(12)
    results = {sql: measure(sql, args.rounds, conn) for sql in (small, large)}
    for sql, (ours, peer) in results.items():
        print(f"{len(sql):5d} bytes: corvane {ours * 1e6:8.1f} us, sqlglot {peer * 1e6:9.1f} us, "
              f"ratio {ours / peer:.3f}")
    growth = results[large][0] / results[small][0]
    print(f"corvane 4 KB / 1 KB: {growth:.2f}")
    few, many = cte_growth(args.rounds, conn)
    cte_ratio = many / few
    print(f"CTEs and references: 2,000 {few * 1e3:.1f} ms, 20,000 {many * 1e3:.1f} ms, ratio {cte_ratio:.2f}")
    missed = growth > 4.5 or cte_ratio > CTE_GROWTH or any(ours / peer > 0.5 for ours, peer in results.values())
    sys.exit(1 if missed else 0)


if __name__ == "__main__":
    main()
