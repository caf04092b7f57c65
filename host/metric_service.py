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

What the service does with each request can be scripted, and every request
is recorded (services.ScriptedService).
"""
import contextlib
import json
import urllib.parse

from services import ScriptedService, http_server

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


class MetricService(ScriptedService):
    refusal = (401, {"code": 401, "data": [], "message": "unauthorized"})

    def __init__(self, api_key=API_KEY, session=SESSION):
        self.api_key, self.session = api_key, session
        self.forbidden = {"m-margin"}
        super().__init__()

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


@contextlib.contextmanager
def metric_service(service=None, tls=None):
    """Serve a MetricService over HTTP, or over HTTPS with `tls` as
    (certificate file, key file); yields (base URL, service), the URL
    "https://localhost:PORT" with `tls`."""
    service = service or MetricService()
    with http_server(service.handler(), tls=tls) as url:
        yield url, service
