"""What every HTTP call of the package (SQL, metrics, the external parser,
the image upload) does with a reply it must not take whole: a body that
decodes past the size bound, and a redirect to another origin. Each call
ends the way it ends for a failed reply, naming why, and the key never
reaches the other origin."""
import http.server
import json
import tracemalloc
import zlib

import pytest

from ingest_fixtures import ingestors, modules, samples  # noqa: F401  (fixtures)
from mensor_fixtures import mensor  # noqa: F401  (fixture)
from services import http_server
from tabulon_fixtures import tabulon  # noqa: F401  (fixture)
from vault_fixtures import *  # noqa: F401,F403  (fixtures)
from vault_fixtures import qor_settings

KEY = "service-key-7f3a9c"
LIMIT = 128 << 20  # the bound the README states


class RawService:
    """Answers every request with `reply(path)`: raw bytes, status line,
    headers and body as given. Records each request's path and headers."""

    def __init__(self):
        self.reply = lambda path: b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"
        self.requests = []

    def handler(self):
        service = self

        class Handler(http.server.BaseHTTPRequestHandler):
            log_message = staticmethod(lambda *args: None)

            def serve(self):
                length = int(self.headers.get("Content-Length") or 0)
                if length:
                    self.rfile.read(length)
                service.requests.append({"path": self.path, "headers": dict(self.headers)})
                self.close_connection = True
                try:
                    self.wfile.write(service.reply(self.path))
                except OSError:  # the client stopped reading, as it should
                    pass

            do_GET = do_POST = serve

        return Handler


def reply(status, body=b"", **headers):
    head = [f"HTTP/1.1 {status} {http.HTTPStatus(status).phrase}", f"Content-Length: {len(body)}",
            "Connection: close", *(f"{name.replace('_', '-')}: {value}" for name, value in headers.items())]
    return ("\r\n".join(head) + "\r\n\r\n").encode() + body


def gzip_of_zeros(size):
    """A gzip body that decodes to `size` zero bytes (about 1/1000 of it)."""
    packer = zlib.compressobj(6, zlib.DEFLATED, 31)
    block = bytes(1 << 20)
    parts = [packer.compress(block) for _ in range(size >> 20)]
    return b"".join(parts) + packer.flush()


@pytest.fixture(scope="module")
def bomb():
    return gzip_of_zeros(LIMIT * 2)


@pytest.fixture
def served():
    """(origin service, its URL, another service, its URL on another port
    and under another name)."""
    here, there = RawService(), RawService()
    with http_server(here.handler()) as here_url, http_server(there.handler()) as there_url:
        yield here, here_url, there, there_url.replace("127.0.0.1", "localhost")


@pytest.fixture
def upload(vault, monkeypatch):
    """Points the image upload at a URL: calls[name](url) below reads it."""
    def point(url):
        monkeypatch.setattr(vault, "qor_service_config", qor_settings(url, default_token=KEY))
    return point


def calls(tabulon, mensor, ingestors, samples, vault, upload):
    """name -> one call of the package against the service at `url`."""
    def sql(url):
        return tabulon.SelfSQLDatabase(KEY, url + "/api/datasource/{}/execute", 30, url + "/kb/{}").run("SELECT 1", "s")

    def image(url):
        upload(url)
        return vault._upload_image_via_api(b"\x89PNG", "kb1", "f", max_retries=1)

    parse = {"configurable": {"loader_type": "external", "loader_api_server": None}}
    return {
        "SelfSQLDatabase.run": sql,
        "metric_query": lambda url: mensor.SelfMetricService(KEY, url, 30).metric_query({"metricIdList": []}),
        "fetch_metrics": lambda url: mensor.SelfMetricService(KEY, url, 30).fetch_metrics(),
        "call_api": lambda url: ingestors.call_api(
            {"file_path": samples["md"]}, {"configurable": {**parse["configurable"], "loader_api_server": url}}),
        "upload": image,
    }


# How each call ends for a failed reply: the error it raises, or what it
# returns (the reason is then in the log).
FAILED = {"SelfSQLDatabase.run": "DBAPIError", "metric_query": "APICallError", "fetch_metrics": "[]",
          "call_api": "ApplicationError", "upload": "'-1'"}


def ending(run, url, host_log):
    """(how the call ended, the text that says why)."""
    host_log.clear()
    try:
        result = run(url)
    except Exception as error:  # noqa: BLE001  (the ending is what is checked)
        return type(error).__name__, str(error)
    return repr(result), "\n".join(host_log)


@pytest.fixture
def each_call(tabulon, mensor, ingestors, samples, vault, upload):
    return calls(tabulon, mensor, ingestors, samples, vault, upload)


@pytest.mark.parametrize("name", FAILED)
def test_a_body_that_decodes_past_the_bound_is_not_read_further(each_call, served, bomb, host_log, name):
    here, url, _, _ = served
    here.reply = lambda path: reply(200, bomb, Content_Type="application/json", Content_Encoding="gzip")
    tracemalloc.start()
    try:
        ended, why = ending(each_call[name], url, host_log)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert ended == FAILED[name] and "128 MiB" in why
    # What was read before the bound, and not the whole inflated body.
    assert peak < LIMIT + (64 << 20)


def test_a_large_reply_under_the_bound_comes_back_whole_and_one_past_it_is_refused(tabulon, served, bomb):
    from utils.exceptions import DBAPIError

    here, url, _, _ = served
    rows = [[k, "x" * 100] for k in range(100_000)]  # about 11 MB of JSON
    body = json.dumps({"errorCode": "", "message": "", "data": {"headers": ["k", "v"], "data": rows}}).encode()
    packed = zlib.compress(body, 6)
    here.reply = lambda path: reply(200, packed, Content_Type="application/json", Content_Encoding="deflate")
    client = tabulon.SelfSQLDatabase(KEY, url + "/{}", 30, url + "/kb/{}")
    assert client.run("SELECT 1", "s")["data"]["data"] == rows
    here.reply = lambda path: reply(200, bomb, Content_Type="application/json", Content_Encoding="gzip")
    with pytest.raises(DBAPIError, match="larger than 128 MiB once decoded"):
        client.run("SELECT 1", "s")


@pytest.mark.parametrize("name", FAILED)
@pytest.mark.parametrize("status", [302, 307])
def test_a_redirect_to_another_origin_is_not_followed(each_call, served, host_log, name, status):
    here, url, there, there_url = served
    here.reply = lambda path: reply(status, Location=there_url + "/moved?token=abc")
    ended, why = ending(each_call[name], url, host_log)
    assert ended == FAILED[name]
    assert f"{status} with a redirect to another origin, {there_url}, not followed" in why
    assert "/moved" not in why and "token=abc" not in why
    assert there.requests == [] and len(here.requests) == 1


@pytest.mark.parametrize("target", ["https://{host}:{port}", "http://{host}:{other}", "http://localhost:{port}",
                                    "//localhost:{port}"])
def test_scheme_host_and_port_each_make_another_origin(tabulon, served, target):
    from utils.exceptions import DBAPIError

    here, url, there, there_url = served
    port, other = url.rsplit(":", 1)[1], there_url.rsplit(":", 1)[1]
    here.reply = lambda path: reply(307, Location=target.format(host="127.0.0.1", port=port, other=other))
    with pytest.raises(DBAPIError, match="redirect to another origin"):
        tabulon.SelfSQLDatabase(KEY, url + "/{}", 30, url + "/kb/{}").run("SELECT 1", "s")


def test_a_redirect_within_the_origin_is_followed_with_the_key_and_the_next_one_out_is_not(tabulon, served):
    from utils.exceptions import DBAPIError

    here, url, there, there_url = served
    answer = {"errorCode": "", "message": "", "data": {"headers": ["n"], "data": [[1]]}}
    moves = {"/first/s": reply(307, Location="/there/s"), "/out/s": reply(307, Location="/away"),
             "/away": reply(302, Location=there_url + "/x")}
    here.reply = lambda path: moves.get(path) or reply(200, json.dumps(answer).encode())
    result = tabulon.SelfSQLDatabase(KEY, url + "/first/{}", 30, url + "/kb/{}").run("SELECT 1", "s")
    assert result["data"]["data"] == [[1]]
    with pytest.raises(DBAPIError, match=f"302 with a redirect to another origin, {there_url}, not followed"):
        tabulon.SelfSQLDatabase(KEY, url + "/out/{}", 30, url + "/kb/{}").run("SELECT 1", "s")
    assert [(r["path"], r["headers"].get("qor-api-key")) for r in here.requests] == [
        ("/first/s", KEY), ("/there/s", KEY), ("/out/s", KEY), ("/away", KEY)]
    assert there.requests == []
