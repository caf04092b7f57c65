"""The SQL execution service, stand-in for the tests and the demo: a real
HTTP server on 127.0.0.1 (plain, or HTTPS with a certificate the caller
gives) that runs statements in sqlite3 databases, one per data source.

Route: POST /api/datasource/<id>/execute, <id> percent-encoded, with the JSON
body {"query", "sql", "offset", "limit"}. Every request needs the header
"qor-api-key" with the service's key or a "cookie" holding its session,
else 401; an unknown data source gets 404. Otherwise the reply is 200 with
{"errorCode", "message", "data"}:

- success: errorCode "", message "Execute sql for specific datasource
  success", data {"headers": column names, "data": rows}, the rows after
  `offset` (default 0), at most `limit` of them (default all);
- an engine error: errorCode "qorsql0001e" and the engine's message;
- a statement past the time budget: errorCode "qormetadata001e", message
  "query timeout".

Databases are opened read-only. What the service does with each request can
be scripted, and every request is recorded (services.ScriptedService).
"""
import contextlib
import json
import sqlite3
import time
import urllib.parse

from services import ScriptedService, http_server

API_KEY = "sql-api-key"
SESSION = "session=sql-user"
TIMEOUT_CODE = "qormetadata001e"
ROUTE = "/api/datasource/{}/execute"


def make_database(path, tables):
    """Write a sqlite3 database at `path`: table name -> (column names, rows)."""
    with contextlib.closing(sqlite3.connect(path)) as conn:
        for name, (columns, rows) in tables.items():
            conn.execute(f'CREATE TABLE "{name}" ({", ".join(columns)})')
            marks = ", ".join("?" * len(columns))
            conn.executemany(f'INSERT INTO "{name}" VALUES ({marks})', rows)
        conn.commit()


def run_statement(path, sql, budget=None):
    """(headers, rows) of `sql` on the database at `path`, read-only; a
    statement running past `budget` seconds is interrupted."""
    with contextlib.closing(sqlite3.connect(f"file:{path}?mode=ro", uri=True)) as conn:
        if budget is not None:
            deadline = time.monotonic() + budget
            conn.set_progress_handler(lambda: int(time.monotonic() > deadline), 1000)
        cursor = conn.execute(sql)
        rows = [list(row) for row in cursor.fetchall()]
        return [d[0] for d in cursor.description or []], rows


class SqlService(ScriptedService):
    refusal = (401, {"errorCode": "qorauth0401e", "message": "unauthorized"})

    def __init__(self, sources, api_key=API_KEY, session=SESSION, budget=2.0):
        self.sources, self.api_key, self.session, self.budget = dict(sources), api_key, session, budget
        super().__init__()

    def answer(self, method, path, body):
        prefix, suffix = ROUTE.split("{}")
        if method != "POST" or not path.startswith(prefix) or not path.endswith(suffix):
            return 404, {"errorCode": "qorsql0404e", "message": f"no route {path}"}
        source = urllib.parse.unquote(path[len(prefix):-len(suffix)])
        if source not in self.sources:
            return 404, {"errorCode": "qorsql0404e", "message": f"no data source {source}"}
        request = json.loads(body or b"{}")
        try:
            headers, rows = run_statement(self.sources[source], request["sql"], self.budget)
        except sqlite3.OperationalError as error:
            if str(error) == "interrupted":
                return 200, {"errorCode": TIMEOUT_CODE, "message": "query timeout", "data": None}
            return 200, {"errorCode": "qorsql0001e", "message": str(error), "data": None}
        except (sqlite3.Error, ValueError) as error:
            return 200, {"errorCode": "qorsql0001e", "message": str(error), "data": None}
        offset = request.get("offset") or 0
        limit = request.get("limit")
        rows = rows[offset:] if limit is None else rows[offset:offset + limit]
        return 200, {"errorCode": "", "message": "Execute sql for specific datasource success",
                     "data": {"headers": headers, "data": rows}}


@contextlib.contextmanager
def sql_service(sources, service=None, tls=None):
    """Serve an SqlService over HTTP, or over HTTPS with `tls` as
    (certificate file, key file); yields (execution address template,
    service). The template has the "{}" that takes the data-source id."""
    service = service or SqlService(sources)
    with http_server(service.handler(), tls=tls) as url:
        yield url + ROUTE, service
