"""The web-search chain: search-tool records from Redis, one host wrapper per
known type, searches on a loopback search service. The records hold API
keys, which no log line, text form or error shows."""
import http.server
import json
import threading

import pytest

from retriever_fixtures import *  # noqa: F401,F403  (fixtures)
from services import http_server

KEYS = {"bing": "sk-bing-5f1e", "tavily": "tv-key-93ad", "ali": "ali-key-71c0"}


class SearchService(http.server.BaseHTTPRequestHandler):
    calls = []
    fail = False
    _lock = threading.Lock()

    def log_message(self, *args):
        pass

    def do_POST(self):
        body = json.loads(self.rfile.read(int(self.headers["Content-Length"])))
        with self._lock:
            self.calls.append({"path": self.path, "body": body, "key": self.headers.get("Ocp-Apim-Subscription-Key")
                               or self.headers.get("Authorization")})
        status = 500 if SearchService.fail else 200
        reply = {"results": [{"title": f"{self.path} hit", "url": f"https://example.test{self.path}",
                              "snippet": f"{body['query']} via {self.path}"}]}
        data = json.dumps(reply).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)


@pytest.fixture(scope="module")
def search_service():
    with http_server(SearchService) as url:
        yield url


@pytest.fixture
def tools(rv, redis_db, search_service, host_log):
    SearchService.calls.clear()
    SearchService.fail = False

    def put(tool_id, record):
        redis_db.hset("search_tools", tool_id, json.dumps(record))

    put("b", {"type": "Bing", "api_key": KEYS["bing"], "endpoint": search_service + "/bing"})
    put("t", {"type": "tavily", "api_key": KEYS["tavily"], "endpoint": search_service + "/tavily"})
    put("a", {"type": "ALI", "api_key": KEYS["ali"], "endpoint": search_service + "/ali"})
    put("w", {"type": "wiki", "api_key": "wiki-key"})
    yield put
    shown = "\n".join(host_log)
    assert not any(key in shown for key in KEYS.values())


class Item:
    def __init__(self, **fields):
        self.fields = fields

    def dict(self):
        return dict(self.fields)


async def test_one_wrapper_per_known_tool_paired_with_its_parameters(rv, tools):
    req = {"query": "pear", "search_tools": [{"id": "b", "parameters": {"count": 3}},
                                             {"id": "w", "parameters": {"x": 1}},
                                             Item(id="t", parameters={"depth": "basic"}), {"id": "a", "parameters": {}},
                                             {"id": "b", "parameters": {"count": 1}}]}
    docs = await rv.search_tool_chain.ainvoke(req)
    assert [d.page_content for d in docs] == ["pear via /bing", "pear via /tavily", "pear via /ali", "pear via /bing"]
    assert docs[0].metadata == {"title": "/bing hit", "url": "https://example.test/bing", "search_tool": "Bing"}
    assert [(c["path"], c["body"]) for c in SearchService.calls] == [
        ("/bing", {"query": "pear", "count": 3}), ("/tavily", {"query": "pear", "depth": "basic"}),
        ("/ali", {"query": "pear"}), ("/bing", {"query": "pear", "count": 1})]
    assert [c["key"] for c in SearchService.calls[:3]] == [KEYS["bing"], f"Bearer {KEYS['tavily']}",
                                                          f"Bearer {KEYS['ali']}"]
    assert rv.retrievers["search_tool_retriever"].invoke({"query": "q", "search_tools": []}) == []


def test_the_retriever_gets_the_wrappers_and_parameters(rv, tools, monkeypatch):
    from community.retrievers.search_tool_retriever import BingSearchAPIWrapper, SearchToolRetriever

    made = []
    monkeypatch.setattr(SearchToolRetriever, "_search", lambda self, x: made.append(self) or [])
    rv.search_tool_chain.invoke({"query": "q", "search_tools": [{"id": "b", "parameters": {"n": 1}},
                                                                {"id": "w", "parameters": {}}]})
    (retriever,) = made
    assert retriever.name == "search_tool_retriever" and retriever.search_kwargs == [{"n": 1}]
    (wrapper,) = retriever.search_tools
    assert isinstance(wrapper, BingSearchAPIWrapper) and wrapper.type == "Bing"
    assert KEYS["bing"] not in repr(wrapper) and KEYS["bing"] not in str(wrapper)


@pytest.mark.parametrize("record, request_tools, error", [
    (None, None, KeyError),
    (None, [{"parameters": {}}], KeyError),
    (None, [{"id": "missing", "parameters": {}}], KeyError),
    ({"type": 5, "api_key": KEYS["bing"]}, [{"id": "x", "parameters": {}}], AttributeError),
    ({"type": "bing", "api_key": KEYS["bing"]}, [{"id": "x"}], KeyError),
    ({"type": "bing", "api_key": KEYS["bing"], "token": KEYS["tavily"]}, [{"id": "x", "parameters": {}}], ValueError),
    ({"type": "bing", "api_key": ["not", KEYS["bing"]]}, [{"id": "x", "parameters": {}}], ValueError),
], ids=["no-search-tools", "no-id", "no-record", "type-not-text", "no-parameters", "unknown-field", "bad-key"])
def test_errors_show_no_record_value(rv, tools, record, request_tools, error):
    if record is not None:
        tools("x", record)
    req = {"query": "q"} if request_tools is None else {"query": "q", "search_tools": request_tools}
    with pytest.raises(error) as e:
        rv.search_tool_chain.invoke(req)
    assert not any(key in str(e.value) or key in repr(e.value) for key in KEYS.values())


def test_a_failing_search_service_error_shows_no_key(rv, tools):
    SearchService.fail = True
    from community.retrievers.search_tool_retriever import SearchError

    with pytest.raises(SearchError, match="^Bing search answered 500$"):
        rv.search_tool_chain.invoke({"query": "q", "search_tools": [{"id": "b", "parameters": {}}]})


def test_an_unreachable_service_error_shows_no_address(rv, tools):
    import socket

    from community.retrievers.search_tool_retriever import SearchError

    with socket.socket() as closed:
        closed.bind(("127.0.0.1", 0))
        port = closed.getsockname()[1]
    tools("x", {"type": "tavily", "api_key": KEYS["tavily"],
                "endpoint": f"http://user:{KEYS['ali']}@127.0.0.1:{port}/s?key={KEYS['bing']}"})
    with pytest.raises(SearchError, match="^tavily search failed: ConnectionError$") as e:
        rv.search_tool_chain.invoke({"query": "q", "search_tools": [{"id": "x", "parameters": {}}]})
    shown = [str(e.value), repr(e.value), str(e.value.__cause__), str(e.value.__context__)]
    assert not any(key in text for key in KEYS.values() for text in shown)
