"""The catalogue reads, the dates of a metric and attribution analyses."""
import json

import pytest

from mensor_fixtures import *  # noqa: F401,F403  (fixtures)
from utils.exceptions import APICallError, APICallTimeOutError

D = "METRIC_DIRECTORY"


def test_the_catalogue(client, host_log):
    assert client.fetch_dimensions() == ["地区", "渠道", "产品线"]
    assert client.fetch_metrics() == {
        "销售额": {"name": "销售额", "directory": "零售"},
        "订单量": {"name": "订单量", "directory": "零售"},
        "毛利率": {"name": "毛利率", "directory": "财务"},
    }
    assert client.fetch_metric_tree() == [
        {"name": "零售", "children": [{"name": "门店", "children": []}]},
        {"name": "财务", "children": []},
    ]
    assert host_log[0].startswith("DEBUG fetch dimensions url:http://127.0.0.1:") and host_log[0].endswith("/api/dim")
    assert host_log[1] == "INFO response: <Response [200]>"
    assert host_log[2].startswith("DEBUG fetch metrics url:") and host_log[3].startswith("DEBUG fetch metrics url:")
    assert len(host_log) == 4


def test_fetch_metrics_keeps_the_first_position_and_the_last_entry(client, service):
    service.script = [("reply", 200, {"data": [{"name": "a", "refBusinessDomainName": "x"}, {"name": "b"},
                                               {"name": "a", "refBusinessDomainName": "y"}]})]
    metrics = client.fetch_metrics()
    assert list(metrics) == ["a", "b"]
    assert metrics == {"a": {"name": "a", "directory": "y"}, "b": {"name": "b", "directory": None}}


def tree(children):
    return {"data": {"type": "ROOT", "children": children}}


@pytest.mark.parametrize("reply, expected", [
    ({"data": {"name": "root"}}, []),
    (tree([{"type": D, "name": "a"}]), [{"name": "a", "children": []}]),
    (tree([{"type": D}]), [{"name": None, "children": []}]),
    (tree([{"type": D, "name": "a", "children": [{"type": "METRIC", "name": "m"}]}]), [{"name": "a", "children": []}]),
    (tree([{"type": "METRIC", "name": "m", "children": [{"type": D, "name": "lost"}]}]), []),
    (tree([{"type": "metric_directory", "name": "x"}, {"name": "untyped"}]), []),
    (tree({}), []),
    (tree(""), []),
    (tree([{"type": D, "name": "a", "children": [{"type": D, "name": "b", "children": [{"type": D, "name": "c"}]},
                                                 {"type": D, "name": "d"}]}]),
     [{"name": "a", "children": [{"name": "b", "children": [{"name": "c", "children": []}]},
                                 {"name": "d", "children": []}]}]),
])
def test_tree_shapes(client, service, host_log, reply, expected):
    service.script = [("reply", 200, reply)]
    assert client.fetch_metric_tree() == expected
    assert not [line for line in host_log if line.startswith("ERROR")]


def deep_tree(depth):
    node = {"type": D, "name": f"d{depth}"}
    for level in range(depth - 1, 0, -1):
        node = {"type": D, "name": f"d{level}", "children": [node]}
    return tree([node])


def test_tree_depth_is_bounded(client, service, host_log):
    service.script = [("reply", 200, deep_tree(256))]
    result = client.fetch_metric_tree()
    assert len(json.dumps(result)) > 0 and result[0]["name"] == "d1"
    body = json.dumps(deep_tree(257))
    service.script = [("reply", 200, body)]
    assert client.fetch_metric_tree() == []
    assert host_log[-1] == f"ERROR fetch tree api return error:200 - {body}"


@pytest.mark.parametrize("method, body, error_line", [
    ("fetch_dimensions", {"data": [{"label": "x"}]}, None),
    ("fetch_dimensions", b"not json", None),
    ("fetch_metrics", {"data": [{"refBusinessDomainName": "x"}]}, "ERROR fetch metrics api return error:"),
    ("fetch_metrics", {"data": [{"name": ["list"]}]}, "ERROR fetch metrics api return error:"),
    ("fetch_metrics", {"no": "data"}, "ERROR fetch metrics api return error:"),
    ("fetch_metric_tree", tree(5), "ERROR fetch tree api return error:"),
    ("fetch_metric_tree", tree({"k": 1}), "ERROR fetch tree api return error:"),
    ("fetch_metric_tree", tree([{"type": D, "children": ["x"]}]), "ERROR fetch tree api return error:"),
    ("fetch_metric_tree", b"[]", "ERROR fetch tree api return error:"),
])
def test_unreadable_replies_give_a_new_empty_list(client, service, host_log, method, body, error_line):
    service.script = [("reply", 200, body)]
    first = getattr(client, method)()
    assert first == [] and isinstance(first, list)
    errors = [line for line in host_log if line.startswith("ERROR")]
    if error_line is None:
        assert errors == []
    else:
        text = body if isinstance(body, bytes) else json.dumps(body).encode()
        assert errors == [error_line + "200 - " + text.decode()]
    service.script = [("reply", 200, body)]
    assert getattr(client, method)() is not first


def test_empty_data_lists(client, service):
    service.script = [("reply", 200, {"data": []}), ("reply", 200, {"data": []})]
    assert client.fetch_dimensions() == [] and client.fetch_metrics() == {}


@pytest.mark.parametrize("status", [401, 500])
@pytest.mark.parametrize("method", ["fetch_dimensions", "fetch_metrics", "fetch_metric_tree"])
def test_failed_statuses_give_an_empty_list_without_an_error_line(client, service, host_log, method, status):
    service.script = [("reply", status, {"data": [{"name": "x"}]})]
    assert getattr(client, method)() == []
    assert not [line for line in host_log if line.startswith("ERROR")]
    if method == "fetch_dimensions":
        assert f"INFO response: <Response [{status}]>" in host_log


# The dates of a metric.

def test_dates(client, host_log):
    assert client.metric_time_query("m-sales") == ["2026-12-01", "2026-12-02", "2026-12-03"]
    assert host_log[0] == "DEBUG metric query to run:m-sales "
    assert host_log[1].endswith("/api/metrics/m-sales/dates")
    assert host_log[2] == "DEBUG metric run result:" + str({"code": 200, "data": ["2026-12-01", "2026-12-02",
                                                                                     "2026-12-03"]})[:30]


@pytest.mark.parametrize("data, expected", [
    (["d1"], ["d1"]), ({"k": 1}, {"k": 1}), (None, []), (False, []), (0, []), ("", []), ([], []), ({}, []),
    ("absent", []),
])
def test_dates_data_truthiness(client, service, data, expected):
    service.script = [("reply", 200, {} if data == "absent" else {"data": data})]
    assert client.metric_time_query("m") == expected


def test_dates_failures(client, service, host_log):
    body = {"errorCode": "qormetadata001e", "message": "m"}
    service.script = [("reply", 500, body)]
    with pytest.raises(APICallError) as raised:
        client.metric_time_query("m")
    assert raised.value.args == ()
    assert host_log[-1] == f"INFO metric query api return error:500 - {json.dumps(body)}"
    service.script = [("reply", 200, {"errorCode": "xqormetadata001e", "data": ["d"]})]
    with pytest.raises(APICallTimeOutError) as raised:
        client.metric_time_query("m")
    assert raised.value.args == ()
    assert host_log[-1] == "INFO metric query run timeout error:"
    service.script = [("reply", 200, b"{bad"), ("reply", 200, [1])]
    with pytest.raises(json.JSONDecodeError):
        client.metric_time_query("m")
    with pytest.raises(AttributeError):
        client.metric_time_query("m")


# Attribution analyses.

def test_analysis_posts_the_query_without_its_type(client, service, host_log):
    query = {"type": "t1", "metric": "m-sales"}
    reply = client.metric_analysis(query)
    assert reply == {"code": 200, "data": {"type": "t1", "factors": [{"name": "渠道", "share": 0.6}]}}
    assert query == {"metric": "m-sales"}
    (request,) = service.requests
    assert request["path"] == "/api/metrics-attribution/t1" and request["body"] == b'{"metric": "m-sales"}'
    assert host_log[0] == "DEBUG metric query to run:{'type': 't1', 'metric': 'm-sales'} "
    assert host_log[-1] == f"DEBUG metric run result:{reply}"
    with pytest.raises(KeyError):
        client.metric_analysis(query)
    assert len(service.requests) == 1 and query == {"metric": "m-sales"}


@pytest.mark.parametrize("status", [200, 400, 403])
def test_analysis_returns_accepted_replies(client, service, host_log, status):
    body = {"code": status, "errorCode": "qormetadata001e-x"}
    service.script = [("reply", status, body), ("reply", status, {"code": status, "errorCode": ""})]
    assert client.metric_analysis({"type": "t"}) == body
    assert host_log[-1] == "INFO metric query run timeout error:"
    assert client.metric_analysis({"type": "t"}) == {"code": status, "errorCode": ""}
    assert host_log[-1].startswith("DEBUG metric run result:")
    assert not [line for line in host_log if "api return error" in line]


def test_analysis_returns_other_replies_after_the_error_line(client, service, host_log):
    body = {"errorCode": "qormetadata001e"}
    service.script = [("reply", 500, body), ("reply", 502, [1, 2]), ("reply", 500, b"oops")]
    assert client.metric_analysis({"type": "t"}) == body
    assert host_log[-1] == f"INFO metric query api return error:500 - {json.dumps(body)}"
    assert client.metric_analysis({"type": "t"}) == [1, 2]
    with pytest.raises(json.JSONDecodeError):
        client.metric_analysis({"type": "t"})
    assert host_log[-1] == "INFO metric query api return error:500 - oops"
    assert not [line for line in host_log if "timeout" in line or "run result" in line]
    service.script = [("reply", 200, [1])]
    with pytest.raises(AttributeError):
        client.metric_analysis({"type": "t"})
