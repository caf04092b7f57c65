"""The metric service, stand-in for the tests and the demo: a real HTTP
server on 127.0.0.1 (plain, or HTTPS with a certificate the caller gives).

Routes (every request needs the header "qor-api-key" with the service's key
or a "cookie" holding its session, else 401):

- GET /api/dim: {"data": [{"name": ...}, ...]}
- GET /api/metrics: {"data": [{"id", "name", "refBusinessDomainName"}, ...]}
- GET /api/catalog/tree: {"data": root node}; nodes have type, name, children
- GET /api/metrics/<id>/dates: {"code": 200, "data": [dates]}
- POST /api/metrics/intention2Data and /api/analysis/intention2Data: a JSON
  query with metricIdList; {"code": 200, "data": {"headers": [...], "data":
  [rows]}}, or 403 {"code": 403, "data": [refused ids]} when the query names
  a metric in `forbidden`
- POST /api/metrics-attribution/<type>: {"code": 200, "data": {"type", ...}}

What the service does with each request can be scripted: `script` is a list
of actions taken one per request (then the routes answer):

- ("reply", status, body): that status; `body` is sent as given when bytes
  or text, else as JSON (so a list, or an object with any errorCode/message)
- ("sleep", seconds): wait, then answer from the routes
- "drop": the connection is closed without any reply

Every request is recorded in `requests`: method, raw path, headers in wire
order (a list of pairs) and body bytes.
"""
import contextlib
import http.server
import json
import ssl
import threading
import time
import urllib.parse

from services import http_server

API_KEY = "metric-key"
SESSION = "session=metric-user"

DIMENSIONS = ["地区", "渠道", "产品线"]
METRICS = [
    {"id": "m-sales", "name": "销售额", "refBusinessDomainName": "零售"},
    {"id": "m-orders", "name": "订单量", "refBusinessDomainName": "零售"},
    {"id": "m-margin", "name": "毛利率", "refBusinessDomainName": "财务"},
]
TREE = {
    "type": "ROOT", "name": "root",
    "children": [
        {"type": "METRIC_DIRECTORY", "name": "零售", "children": [
            {"type": "METRIC", "name": "销售额"},
            {"type": "METRIC_DIRECTORY", "name": "门店", "children": []},
        ]},
        {"type": "METRIC_DIRECTORY", "name": "财务", "children": [{"type": "METRIC", "name": "毛利率"}]},
    ],
}
DATES = {"m-sales": ["2026-12-01", "2026-12-02", "2026-12-03"], "m-orders": ["2026-12-01"]}


class MetricService:
    def __init__(self, api_key=API_KEY, session=SESSION):
        self.api_key, self.session = api_key, session
        self.lock = threading.Lock()
        self.forbidden = {"m-margin"}
        self.reset()

    def reset(self):
        with self.lock:
            self.script = []
            self.requests = []

    def next_action(self):
        with self.lock:
            return self.script.pop(0) if self.script else None

    def record(self, request):
        with self.lock:
            self.requests.append(request)

    def allowed(self, headers):
        return headers.get("qor-api-key") == self.api_key or headers.get("cookie") == self.session

    def answer(self, method, path, body):
        """(status, JSON value) from the routes."""
        route = urllib.parse.unquote(path)
        if method == "GET" and path == "/api/dim":
            return 200, {"code": 200, "data": [{"name": n} for n in DIMENSIONS]}
        if method == "GET" and path == "/api/metrics":
            return 200, {"code": 200, "data": METRICS}
        if method == "GET" and path == "/api/catalog/tree":
            return 200, {"code": 200, "data": TREE}
        if method == "GET" and path.startswith("/api/metrics/") and path.endswith("/dates"):
            metric = urllib.parse.unquote(path[len("/api/metrics/"):-len("/dates")])
            return 200, {"code": 200, "data": DATES.get(metric, [])}
        if method == "POST" and path in ("/api/metrics/intention2Data", "/api/analysis/intention2Data"):
            query = json.loads(body or b"{}")
            ids = query.get("metricIdList", [])
            refused = [i for i in ids if i in self.forbidden]
            if refused:
                return 403, {"code": 403, "data": refused, "message": "no permission"}
            rows = [[date, metric, 100 + n] for n, metric in enumerate(ids) for date in DATES.get(metric, [])]
            return 200, {"code": 200, "data": {"headers": ["date", "metric", "value"], "data": rows}}
        if method == "POST" and path.startswith("/api/metrics-attribution/"):
            kind = urllib.parse.unquote(path[len("/api/metrics-attribution/"):])
            return 200, {"code": 200, "data": {"type": kind, "factors": [{"name": "渠道", "share": 0.6}]}}
        return 404, {"code": 404, "message": f"no route {route}"}

    def handler(self):
        service = self

        class Handler(http.server.BaseHTTPRequestHandler):
            # The tests read `requests`; the server's own access log is noise.
            log_message = staticmethod(lambda *args: None)

            def reply(self, status, body):
                if not isinstance(body, (bytes, str)):
                    body = json.dumps(body)
                if isinstance(body, str):
                    body = body.encode()
                self.close_connection = True
                try:
                    self.wfile.write(
                        (f"HTTP/1.1 {status} {http.HTTPStatus(status).phrase}\r\n"
                         f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\n"
                         "Connection: close\r\n\r\n").encode() + body)
                except (BrokenPipeError, ConnectionResetError):
                    pass

            def serve(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                # The raw target of the request line: the server folds a
                # leading "//" in self.path.
                raw_path = self.requestline.split(" ")[1]
                service.record({"method": self.command, "path": raw_path,
                                "headers": list(self.headers.items()), "body": body})
                action = service.next_action()
                if action == "drop":
                    self.close_connection = True
                    self.connection.close()
                    return
                if action and action[0] == "sleep":
                    time.sleep(action[1])
                    action = None
                if action and action[0] == "reply":
                    return self.reply(action[1], action[2])
                if not service.allowed(self.headers):
                    return self.reply(401, {"code": 401, "data": [], "message": "unauthorized"})
                status, value = service.answer(self.command, self.path, body)
                self.reply(status, value)

            do_GET = do_POST = serve

        return Handler


@contextlib.contextmanager
def metric_service(service=None):
    """Serve a MetricService over HTTP; yields (base URL, service)."""
    service = service or MetricService()
    with http_server(service.handler()) as url:
        yield url, service


@contextlib.contextmanager
def metric_service_tls(certfile, keyfile, service=None):
    """Serve a MetricService over HTTPS with the given certificate; yields
    ("https://localhost:PORT", service)."""
    service = service or MetricService()
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), service.handler())
    server.daemon_threads = True
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(certfile, keyfile)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        yield f"https://localhost:{server.server_address[1]}", service
    finally:
        server.shutdown()
        server.server_close()
        thread.join(timeout=10)
