"""metric_query and template_metric_query: rows paired under `table`,
refusals named by metric, failed replies, the service's time-out marker."""
import json

import pytest

from mensor_fixtures import *  # noqa: F401,F403  (fixtures)
from utils.exceptions import APICallError, APICallTimeOutError, NoPermissionError

QUERY = {"metricIdList": ["m-sales", "m-orders"], "metricNameList": ["销售额", "订单量"]}


@pytest.mark.parametrize("method", ["metric_query", "template_metric_query"])
def test_rows_come_back_paired_with_the_headers(client, host_log, method):
    query = dict(QUERY)
    reply = getattr(client, method)(query)
    assert query == QUERY
    assert reply["table"][0] == {"date": "2026-12-01", "metric": "m-sales", "value": 100}
    assert len(reply["table"]) == 4 and reply["code"] == 200
    first = "template metric query to run:" if method == "template_metric_query" else "metric query to run:"
    assert host_log[0] == f"DEBUG {first}{QUERY} "
    assert host_log[1].startswith("DEBUG metric query url:http://127.0.0.1:")
    assert host_log[2] == "DEBUG metric run result:" + str(reply)[:200]
    assert len(host_log) == 3


@pytest.mark.parametrize("data, table", [
    ({"headers": ["a", "b"], "data": []}, []),
    ({"headers": ["a", "b"], "data": [[1, 2, 3]]}, [{"a": 1, "b": 2}]),
    ({"headers": ["a", "b", "c"], "data": [[1]]}, [{"a": 1}]),
    ({"headers": ["a", "b", "a"], "data": [[1, 2, 3]]}, [{"a": 3, "b": 2}]),
    ({"headers": ["a"], "data": ["xy"]}, [{"a": "x"}]),
])
@pytest.mark.parametrize("method", ["metric_query", "template_metric_query"])
def test_row_pairing(client, service, method, data, table):
    service.script = [("reply", 200, {"code": 200, "data": data, "table": "old"})]
    assert getattr(client, method)({})["table"] == table


@pytest.mark.parametrize("data", [None, [], {"headers": ["a"]}, {"headers": ["a"], "data": [1]},
                                  {"headers": [["unhashable"]], "data": [[1]]}])
def test_a_failed_table_step_keeps_the_reply(client, service, host_log, data):
    service.script = [("reply", 200, {"code": 200, "data": data, "table": "old"}),
                      ("reply", 200, {"code": 200, "data": data, "table": "old"})]
    assert client.metric_query({})["table"] == "old"
    assert host_log[-1] == "WARNING redis数据有误"
    host_log.clear()
    assert client.template_metric_query({})["table"] == "old"
    assert host_log[-1].startswith("DEBUG metric run result:{'code': 200")
    assert not [line for line in host_log if line.startswith("WARNING")]


@pytest.mark.parametrize("status", [401, 403])
@pytest.mark.parametrize("refused, query, names", [
    (["m-orders", "m-sales"], QUERY, "销售额，订单量"),
    ([], QUERY, ""),
    (["m-sales"], {"metricIdList": ["m-sales", "x", "m-sales"], "metricNameList": ["a", "b", "c"]}, "a，c"),
    (["1"], {"metricIdList": [1], "metricNameList": ["one"]}, ""),
    ("m-sales,m-orders", {"metricIdList": ["m-sales"], "metricNameList": ["销售额"]}, "销售额"),
    ("12", {"metricIdList": [1], "metricNameList": ["one"]}, "无法获取指标信息"),
    (["m-sales"], {"metricIdList": ["m-sales"], "metricNameList": [7]}, "无法获取指标信息"),
    (["m-sales"], {"metricIdList": ["m-sales"], "metricNameList": []}, "无法获取指标信息"),
    (["m-sales"], {"metricIdList": ["m-sales"]}, "无法获取指标信息"),
    (None, QUERY, "无法获取指标信息"),
])
def test_refusals_name_the_refused_metrics(client, service, host_log, status, refused, query, names):
    body = {"code": 40301, "errorCode": "qormetadata001e"}
    if refused is not None:
        body["data"] = refused
    for method in ("metric_query", "template_metric_query"):
        service.script = [("reply", status, body)]
        with pytest.raises(NoPermissionError) as raised:
            getattr(client, method)(query)
        error = raised.value
        assert (str(error), error.no_permission_metric, error.status_code) == (names, names, 40301)
    assert not [line for line in host_log if not line.startswith("DEBUG")]


@pytest.mark.parametrize("body, error", [(b"not json", json.JSONDecodeError), ([1, 2], TypeError),
                                         ({"data": []}, KeyError)])
def test_a_refusal_without_a_code_passes_the_lookup_error(client, service, body, error):
    service.script = [("reply", 403, body)]
    with pytest.raises(error):
        client.metric_query(QUERY)


def test_the_service_refuses_a_forbidden_metric_by_name(client):
    query = {"metricIdList": ["m-sales", "m-margin"], "metricNameList": ["销售额", "毛利率"]}
    with pytest.raises(NoPermissionError) as raised:
        client.metric_query(query)
    assert raised.value.no_permission_metric == "毛利率" and raised.value.status_code == 403


@pytest.mark.parametrize("method", ["metric_query", "template_metric_query"])
@pytest.mark.parametrize("status", [400, 404, 500, 201])
def test_other_statuses_are_call_errors(client, service, host_log, method, status):
    service.script = [("reply", status, {"errorCode": "qormetadata001e", "message": "m"})]
    with pytest.raises(APICallError) as raised:
        getattr(client, method)({})
    assert raised.value.args == ()
    body = json.dumps({"errorCode": "qormetadata001e", "message": "m"})
    assert host_log[-1] == f"INFO metric query api return error:{status} - {body}"


@pytest.mark.parametrize("body, line", [
    ({"errorCode": "qormetadata001e", "message": "slow"}, "slow"),
    ({"errorCode": "E-qormetadata001e-2", "data": {"headers": ["a"], "data": [[1]]}}, ""),
])
@pytest.mark.parametrize("method", ["metric_query", "template_metric_query"])
def test_the_time_out_marker(client, service, host_log, method, body, line):
    service.script = [("reply", 200, dict(body, code=200))]
    with pytest.raises(APICallTimeOutError) as raised:
        getattr(client, method)({})
    assert raised.value.args == ()
    assert host_log[-1] == "INFO metric query run timeout error:" + line


@pytest.mark.parametrize("code", [None, "", 0, "QORMETADATA001E", "other"])
def test_codes_that_are_no_marker(client, service, code):
    service.script = [("reply", 200, {"code": 200, "errorCode": code, "data": {"headers": [], "data": []}})]
    assert client.metric_query({})["table"] == []


def test_metric_query_takes_a_200_reply_whatever_its_code(client, service):
    service.script = [("reply", 200, {"code": 500, "data": {"headers": ["a"], "data": [[1]]}})]
    assert client.metric_query({})["table"] == [{"a": 1}]


@pytest.mark.parametrize("code", ["200", 500, None])
def test_template_query_refuses_a_failing_code(client, service, host_log, code):
    service.script = [("reply", 200, {"code": code, "errorCode": "qormetadata001e", "data": ["m-sales"]})]
    with pytest.raises(NoPermissionError) as raised:
        client.template_metric_query(QUERY)
    assert raised.value.no_permission_metric == "销售额" and raised.value.status_code == code
    assert host_log[-1] == f"WARNING /api/analysis/intention2Data 接口error, result code: {code}"


@pytest.mark.parametrize("method, body, error", [
    ("metric_query", b"<html>", json.JSONDecodeError),
    ("metric_query", [1], AttributeError),
    ("template_metric_query", {"data": {}}, KeyError),
    ("template_metric_query", [1], TypeError),
])
def test_unreadable_200_replies_pass_their_error(client, service, method, body, error):
    service.script = [("reply", 200, body)]
    with pytest.raises(error):
        getattr(client, method)({})
