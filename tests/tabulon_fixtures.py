"""Shared fixtures of the question-to-SQL tests: the module, metadata
records in the real Redis server with every read recorded, and the loopback
SQL service over a sqlite3 database in which two agents own rows of every
table."""
import contextlib
import json
import sqlite3
import types

import pytest

from sql_service import API_KEY, make_database, sql_service  # noqa: F401


@pytest.fixture(scope="session")
def tabulon():
    from corvane import tabulon
    return tabulon


@pytest.fixture
def records(redis_db):
    """Writes records into the hashes "data_srcs", "dbs" and "tables"."""

    def put(hash_name, **by_id):
        for field, value in by_id.items():
            redis_db.hset(hash_name, field, json.dumps(value, ensure_ascii=False))

    return put


@pytest.fixture
def reads(tabulon, monkeypatch):
    """Every Redis read of the module, in order, still answered by Redis."""
    seen = []
    real = tabulon.get_redis_data

    def record(*args):
        seen.append(args)
        return real(*args)

    monkeypatch.setattr(tabulon, "get_redis_data", record)
    return seen


def recalled(**metadata):
    """A recalled document as the host hands it on."""
    return types.SimpleNamespace(page_content="", metadata=metadata)


def field(field_id, name, description="", enabled="true"):
    return {"field_id": field_id, "name": name, "business_def": description, "enabled": enabled}


# Two agents' rows in every table; A7 is the agent the tests restrict to.
AGENTS = ("A7", "B1")
TABLES = {
    "orders": (["id", "agent_id", "customer_id", "amount", "note"],
               [[1, "A7", 10, 120.0, "where to ship"], [2, "A7", 11, 80.5, "select gift wrap"],
                [3, "B1", 10, 999.0, "B1 secret"], [4, "B1", 12, 15.0, "union order"],
                [5, "A7", 12, 42.0, "it's fine"]]),
    "customers": (["id", "agent_id", "name", "region"],
                  [[10, "A7", "Ann", "north"], [11, "A7", "Bob", "south"], [12, "B1", "Cid", "north"],
                   [13, "B1", "Dee", "east"]]),
    "payments": (["id", "agent_id", "order_id", "paid"],
                 [[100, "A7", 1, 120.0], [101, "B1", 3, 999.0], [102, "B1", 1, 7.0], [103, "A7", 5, 40.0]]),
    # The agent's column under another name: the filter's condition cannot
    # restrict it, so every read of it must fail.
    "tickets": (["id", "owner", "body"], [[1, "A7", "A7 ticket"], [2, "B1", "B1 ticket text"]]),
    # AUTOINCREMENT keeps its counters in the engine's own table.
    "events": (["id INTEGER PRIMARY KEY AUTOINCREMENT", "agent_id", "entry"],
               [[1, "A7", "A7 event"], [2, "B1", "B1 event entry"]]),
}
# Beside the tables: a view without the agent's column, and the engine's
# statistics of every table.
SCHEMA_EXTRAS = ["CREATE VIEW order_notes AS SELECT id, note FROM orders", "ANALYZE"]


def texts(agent):
    return {value for _, (_, rows) in TABLES.items() for row in rows if row[1] == agent
            for value in row if isinstance(value, str) and value != agent}


# Texts that only B1's rows hold.
CANARIES = texts("B1") - texts("A7")


def make_agents_database(path, tables):
    make_database(path, tables)
    with contextlib.closing(sqlite3.connect(path)) as conn:
        for statement in SCHEMA_EXTRAS:
            conn.execute(statement)
        conn.commit()


def only_agent(agent):
    """The tables holding only `agent`'s rows."""
    return {name: (columns, [row for row in rows if row[1] == agent]) for name, (columns, rows) in TABLES.items()}


@pytest.fixture(scope="session")
def databases(tmp_path_factory):
    """(the full database, the copy holding only A7's rows), as paths."""
    folder = tmp_path_factory.mktemp("sql")
    full, own = str(folder / "shop.db"), str(folder / "shop_a7.db")
    make_agents_database(full, TABLES)
    make_agents_database(own, only_agent("A7"))
    return full, own


@pytest.fixture(scope="module")
def served(databases):
    """The service over the whole database ("shop", also under an id that
    needs encoding) and over A7's copy ("shop-a7"): (address template,
    service)."""
    sources = {"shop": databases[0], "shop-a7": databases[1], "a/b?c#d%": databases[0]}
    with sql_service(sources) as pair:
        yield pair


@pytest.fixture
def service(served):
    """The running service, its script and records cleared for one test."""
    running = served[1]
    running.reset()
    return running


@pytest.fixture
def client(tabulon, served, service):
    return tabulon.SelfSQLDatabase(API_KEY, served[0], 5, served[0].replace("/api/", "/api/kb/"))
