"""SelfSQLDatabase against the loopback SQL service: the request it sends,
the statements and ids it refuses before sending, how the service's
failures and transport faults reach the host, certificate checks."""
import json
import re
import time

import pytest
import requests

from mensor_fixtures import certificate, sent_headers  # noqa: F401  (fixture)
from sql_service import SESSION, SqlService, sql_service
from tabulon_fixtures import *  # noqa: F401,F403  (fixtures)
from tabulon_fixtures import API_KEY
from utils.exceptions import DBAPIError, DBTimeoutError, SqlExceuteError

ONLY_SELECT = "only a single SELECT statement can be executed"


def test_constructor_keeps_four_settings_and_drops_further_keywords(tabulon):
    made = tabulon.SelfSQLDatabase("k", "u/{}", 3, "kb/{}", extra=1)
    assert vars(made) == {"sql_config_token": "k", "sql_config_url": "u/{}", "sql_config_timeout": 3,
                          "table_kb_execute_url": "kb/{}"}
    assert tabulon.SelfSQLDatabase.__doc__ is None
    with pytest.raises(TypeError):
        tabulon.SelfSQLDatabase("k", "u", 3)
    with pytest.raises(TypeError):
        tabulon.SelfSQLDatabase("k", "u", 3, "kb", 5)


@pytest.mark.parametrize("cookie", [None, "", SESSION])
def test_request_headers_body_and_result(client, service, cookie):
    sql = "SELECT id, note FROM orders WHERE note <> '中文' ORDER BY id"
    result = client.run(sql, "shop", 2, 1, cookie=cookie)
    (request,) = service.requests
    assert request["method"] == "POST" and request["path"] == "/api/datasource/shop/execute"
    secret = ("cookie", SESSION) if cookie else ("qor-api-key", API_KEY)
    assert sent_headers(request) == [("Content-Type", "application/json"), secret]
    body = {"query": sql, "sql": sql, "offset": 1, "limit": 2}
    assert request["body"] == json.dumps(body).encode() and b"\\u4e2d\\u6587" in request["body"]
    assert result["data"] == {"headers": ["id", "note"], "data": [[2, "select gift wrap"], [3, "B1 secret"]]}
    assert {k: result[k] for k in body} == body


@pytest.mark.parametrize("kind, path", [("kb", "/api/kb/datasource/12/execute"),
                                        ("KB", "/api/datasource/12/execute"),
                                        ("db", "/api/datasource/12/execute")])
def test_type_chooses_the_address_and_the_id_fills_it(client, service, kind, path):
    service.script = [("reply", 200, {})]
    client.run("SELECT 1", 12, type=kind)
    assert service.requests[0]["path"] == path


def test_the_id_is_one_path_segment(client, service):
    assert client.run("SELECT count(*) FROM orders", "a/b?c#d%")["data"]["data"] == [[5]]
    assert service.requests[0]["path"] == "/api/datasource/a%2Fb%3Fc%23d%25/execute"


@pytest.mark.parametrize("source", [".", ".."])
def test_a_dot_id_is_refused_before_sending(client, service, source):
    with pytest.raises(SqlExceuteError) as raised:
        client.run("SELECT 1", source)
    assert str(raised.value) == f"not a usable data source id: {source!r}"
    assert service.requests == []


@pytest.mark.parametrize("sql", [
    "DELETE FROM orders", "UPDATE orders SET amount = 0", "INSERT INTO orders VALUES (9)", "DROP TABLE orders",
    "SELECT 1; DROP TABLE orders", "SELECT * INTO x FROM orders", "WITH c AS (SELECT 1) DELETE FROM orders",
    "PRAGMA table_info(orders)", "SELECT 1 -- ;", "SELECT 'unclosed", "", "merge into t using u on 1",
])
def test_anything_but_one_select_is_refused_before_sending(client, service, sql):
    with pytest.raises(SqlExceuteError) as raised:
        client.run(sql, "shop")
    assert str(raised.value) == ONLY_SELECT and service.requests == []


# Reads that some engines run as a whole-table read or a lock.
@pytest.mark.parametrize("sql", [
    "WITH x AS (SELECT 1) TABLE orders", "TABLE orders", "SELECT * FROM orders WHERE id IN (TABLE orders)",
    "WITH x AS (SELECT 1) VALUES (1)", "WITH x(a) AS (SELECT 1), y AS NOT MATERIALIZED (SELECT 2) table orders",
    "SELECT * FROM orders FOR SHARE", "SELECT * FROM orders for key share", "SELECT * FROM orders FOR UPDATE",
    "SELECT * FROM orders FOR NO KEY UPDATE", "SELECT * FROM orders LOCK IN SHARE MODE",
    "SELECT * FROM orders FOR\nSHARE SKIP LOCKED",
])
@pytest.mark.parametrize("by_keyword", [False, True])
def test_table_and_locking_reads_are_refused_before_sending(client, service, sql, by_keyword):
    with pytest.raises(SqlExceuteError) as raised:
        client.run(sql=sql, data_source_id="shop") if by_keyword else client.run(sql, "shop")
    assert str(raised.value) == ONLY_SELECT and service.requests == []


# Single SELECTs that act through what they call or how they read: locks,
# functions that write, run other statements, change settings or read the
# server's files, variable assignment, files written by the server.
@pytest.mark.parametrize("sql", [
    "SELECT * FROM orders WITH (UPDLOCK)", "SELECT * FROM orders WITH (XLOCK, ROWLOCK)",
    "SELECT * FROM orders HOLDLOCK", "SELECT * FROM orders o WITH (TABLOCKX) WHERE id = 1",
    "SELECT * FROM orders WITH RS USE AND KEEP EXCLUSIVE LOCKS", "SELECT pg_advisory_lock(42)",
    "SELECT pg_advisory_xact_lock(1)", "SELECT GET_LOCK('x', 10)", "SELECT DBMS_LOCK.REQUEST(1)",
    "SELECT load_extension('x')", "SELECT writefile('/tmp/x', 'y')", "SELECT readfile('/etc/passwd')",
    "SELECT fts3_tokenizer('simple')", "SELECT query_to_xml('DELETE FROM orders', true, true, '')",
    "SELECT dblink_exec('dbname=x', 'DROP TABLE t')", "SELECT * FROM dblink('x', 'SELECT 1') AS t(a int)",
    "SELECT set_config('a.b', 'c', false)", "SELECT nextval('s')", "SELECT setval('s', 1)",
    "SELECT lo_import('/etc/passwd')", "SELECT lo_export(1, '/tmp/x')", "SELECT pg_read_file('/etc/passwd')",
    "SELECT pg_ls_dir('.')", "SELECT pg_terminate_backend(1)", "SELECT pg_cancel_backend(1)",
    "SELECT pg_notify('c', 'x')", "SELECT LOAD_FILE('/etc/passwd')", "SELECT * FROM OPENQUERY(s, 'SELECT 1')",
    "SELECT * FROM OPENROWSET('a', 'b', 'c')", "SELECT * FROM OPENDATASOURCE('a', 'b').x.y.z",
    "SELECT dbms_xmlgen.getxml('select 1')", "SELECT master.dbo.xp_cmdshell('dir')", "SELECT xp_dirtree('c:')",
    "SELECT * FROM read_csv_auto('/etc/passwd')", "SELECT * FROM url('http://127.0.0.1/x', CSV)",
    "SELECT @x := 1", "SELECT * FROM orders INTO OUTFILE '/tmp/x'", "SELECT 1 INTO DUMPFILE '/tmp/x'",
    # Any letter case, a schema before the name, quoted or not.
    "SELECT PG_CATALOG.PG_SLEEP(1)", 'SELECT "pg_sleep"(1)', "SELECT `load_extension` ('x')",
    'SELECT "main"."writefile"(\'a\', \'b\')', "SELECT Pg_Read_File ( 'x' )",
])
def test_selects_that_act_are_refused_before_sending(client, service, sql):
    with pytest.raises(SqlExceuteError) as raised:
        client.run(sql, "shop")
    assert str(raised.value) == ONLY_SELECT and service.requests == []


@pytest.mark.parametrize("sql", [
    "SELECT 1;", "select 'drop table' AS x", "WITH c AS (SELECT 1) SELECT * FROM c",
    # The same words as text or as a quoted column, and a column named lock.
    "SELECT 'pg_sleep', 'WITH (UPDLOCK)', 'x := 1'",
    'SELECT "lock", "pg_sleep" FROM (SELECT 1 AS "lock", 2 AS pg_sleep)',
    "SELECT lock IN (1, 2) FROM (SELECT 1 AS lock)",
    "SELECT 'TABLE orders' AS t, 'FOR SHARE' AS s, 'LOCK IN SHARE MODE' AS l",
    'WITH "table" AS (SELECT 1 AS "for") SELECT "for" FROM "table"',
    "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 3), m AS (SELECT 2) SELECT * FROM n",
])
def test_a_select_goes_out_unchanged(client, service, sql):
    client.run(sql, "shop")
    assert json.loads(service.requests[0]["body"])["sql"] == sql


@pytest.mark.parametrize("reply, data", [
    ({}, {"data": []}),
    ({"data": {"headers": ["a"], "data": None}, "message": "Execute sql for specific datasource ok"},
     {"headers": ["a"], "data": []}),
    ({"data": {"headers": ["a"], "data": [[1]], "total": 1}, "sql": "x", "query": "y", "offset": 9, "limit": 9},
     {"headers": ["a"], "data": [[1]], "total": 1}),
])
def test_successful_replies_are_normalised(client, service, reply, data):
    service.script = [("reply", 200, reply)]
    result = client.run("SELECT 1", "shop", 5)
    assert result["data"] == data
    assert (result["sql"], result["query"], result["offset"], result["limit"]) == ("SELECT 1", "SELECT 1", None, 5)


@pytest.mark.parametrize("status, body, error, text", [
    (500, "Internal error", DBAPIError, "500 - Internal error"),
    (201, "{}", DBAPIError, "201 - {}"),
    (200, {"errorCode": "qormetadata001e", "message": "query timeout"}, DBTimeoutError, "query timeout"),
    (200, {"errorCode": "x-qormetadata001e", "message": "bad column"}, DBTimeoutError, "bad column"),
    (200, {"errorCode": "", "message": "bad column"}, SqlExceuteError, "bad column"),
])
def test_service_failures_map_to_the_host_classes(client, service, status, body, error, text):
    service.script = [("reply", status, body)]
    with pytest.raises(error) as raised:
        client.run("SELECT 1", "shop")
    assert type(raised.value) is error and str(raised.value) == text


def test_real_service_failures(tabulon, client, service, databases):
    with pytest.raises(SqlExceuteError, match="no such column: nope"):
        client.run("SELECT nope FROM orders", "shop")
    with pytest.raises(DBAPIError, match="^401 - "):
        tabulon.SelfSQLDatabase("wrong", client.sql_config_url, 5, "").run("SELECT 1", "shop")
    with pytest.raises(DBAPIError, match="^404 - "):
        client.run("SELECT 1", "nowhere")
    endless = "WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c) SELECT count(*) FROM c"
    with sql_service({}, SqlService({"shop": databases[0]}, budget=0.05)) as (url, _):
        with pytest.raises(DBTimeoutError, match="query timeout"):
            tabulon.SelfSQLDatabase(API_KEY, url, 5, url).run(endless, "shop")


def test_transport_faults_pass_unchanged_without_retry(tabulon, client, service, host_log):
    service.script = ["drop"]
    with pytest.raises(requests.exceptions.ConnectionError):
        client.run("SELECT 1", "shop")
    service.script = [("sleep", 1.0)]
    with pytest.raises(requests.exceptions.Timeout):
        tabulon.SelfSQLDatabase(API_KEY, client.sql_config_url, 0.2, "").run("SELECT 1", "shop")
    service.script = [("reply", 200, "<html>not json")]
    with pytest.raises(requests.exceptions.JSONDecodeError):
        client.run("SELECT 1", "shop")
    assert len(service.requests) == 3
    from services import free_port
    with pytest.raises(requests.exceptions.ConnectionError):
        tabulon.SelfSQLDatabase(API_KEY, f"http://127.0.0.1:{free_port()}/{{}}", 2, "").run("SELECT 1", "shop")


# Each byte of the reply comes well within the time-out, the whole reply
# takes seconds: the call still ends at its time-out (with a little margin
# for the cut to land), with requests' ReadTimeout and no host error built.
@pytest.mark.parametrize("timeout", [0.5, (0.2, 0.3)], ids=["seconds", "connect-read"])
@pytest.mark.parametrize("part", ["head", "body"])
def test_a_trickling_reply_ends_at_the_time_out(tabulon, client, service, host_log, part, timeout):
    slow = tabulon.SelfSQLDatabase(API_KEY, client.sql_config_url, timeout, "", extra=1)
    service.script = [("trickle", 0.05, part)]
    start = time.monotonic()
    with pytest.raises(requests.exceptions.ReadTimeout, match="deadline of 0.5 s"):
        slow.run("SELECT id, note FROM orders", "shop")
    assert time.monotonic() - start < 3.5
    assert len(service.requests) == 1
    assert vars(slow) == {"sql_config_token": API_KEY, "sql_config_url": client.sql_config_url,
                          "sql_config_timeout": timeout, "table_kb_execute_url": ""}
    assert [line.split(":")[0] for line in host_log] == ["INFO sql to run", "DEBUG sql run url"]


def test_https_verifies_the_certificate(tabulon, certificate, databases, monkeypatch):
    cert, key = certificate
    with sql_service({"shop": databases[0]}, tls=(cert, key)) as (url, service):
        client = tabulon.SelfSQLDatabase(API_KEY, url, 5, url)
        with pytest.raises(requests.exceptions.SSLError):
            client.run("SELECT 1", "shop")
        assert service.requests == []
        monkeypatch.setenv("REQUESTS_CA_BUNDLE", cert)
        assert client.run("SELECT count(*) FROM customers", "shop")["data"]["data"] == [[4]]


def test_secrets_stay_out_of_every_log_line(tabulon, served, service, host_log):
    url = served[0].replace("http://", "http://user:pw-secret@")
    client = tabulon.SelfSQLDatabase(API_KEY, url, 5, url)
    service.script = [("reply", 500, f"key {API_KEY}"), ("reply", 200, {"message": f"echo {SESSION}"})]
    with pytest.raises(DBAPIError):
        client.run("SELECT 1", "shop")
    with pytest.raises(SqlExceuteError):
        client.run("SELECT 1", "shop", cookie=SESSION)
    text = "\n".join(host_log)
    assert "***" in text and API_KEY not in text and SESSION not in text and "pw-secret" not in text
    assert host_log[0] == "INFO sql to run:SELECT 1"


@pytest.mark.parametrize("reply, cookie, error, text", [
    ((500, f"key {API_KEY} refused"), None, DBAPIError, "500 - key *** refused"),
    ((200, {"errorCode": "qormetadata001e", "message": f"timeout for {SESSION}"}), SESSION, DBTimeoutError,
     "timeout for ***"),
    ((200, {"errorCode": "", "message": "denied: Authorization: Bearer tok-42 (api_key=k-9)"}), None,
     SqlExceuteError, "denied: Authorization: Bearer *** (api_key=***)"),
], ids=["token echoed", "cookie echoed", "free-form credentials"])
def test_raised_errors_carry_the_masked_text(client, service, host_log, reply, cookie, error, text):
    service.script = [("reply", *reply)]
    with pytest.raises(error) as raised:
        client.run("SELECT 1", "shop", cookie=cookie)
    assert raised.value.args == (text,)
    assert host_log[-1].endswith(text)


def test_a_huge_result_makes_a_bounded_line_and_stays_whole(client, service, host_log):
    rows = [[i, "x" * 1000] for i in range(300)]
    service.script = [("reply", 200, {"errorCode": "", "message": "", "data": {"headers": ["id", "v"], "data": rows}})]
    result = client.run("SELECT 1", "shop")
    assert result["data"]["data"] == rows
    (line,) = [line for line in host_log if line.startswith("INFO sql run result:")]
    line = line[len("INFO "):]
    assert len(line) <= 65_536 and re.search(r" \.\.\. \(\d+ more characters left out\)$", line)
    assert line[:200] == ("sql run result:" + str(result))[:200]
