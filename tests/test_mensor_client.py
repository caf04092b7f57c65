"""SelfMetricService: construction, the request conventions every method
follows (address, header sets, body, path values, transport failures,
certificate checks, secrets in logs), against the loopback metric service."""
import inspect
import json
import logging
import threading
import time

import pytest
import requests
from requests.adapters import HTTPAdapter

from mensor_fixtures import *  # noqa: F401,F403  (fixtures)
from mensor_fixtures import API_KEY, SESSION, metric_service, sent_headers
from utils.exceptions import APICallError, APICallTimeOutError, NoPermissionError


def test_module_surface(mensor):
    assert mensor.MetricModel(id="m1", name="销售额").model_dump() == {"id": "m1", "name": "销售额"}
    with pytest.raises(Exception, match="name"):
        mensor.MetricModel(id="m1")
    methods = [n for n in vars(mensor.SelfMetricService) if not n.startswith("_")]
    assert methods == ["metric_analysis", "metric_time_query", "metric_query", "template_metric_query",
                       "fetch_dimensions", "fetch_metrics", "fetch_metric_tree"]
    for name in methods:
        assert list(inspect.signature(getattr(mensor.SelfMetricService, name)).parameters)[-1] == "cookie"


def test_constructor_keeps_three_attributes_and_drops_further_keywords(mensor):
    made = mensor.SelfMetricService("k", "http://x", 3, extra=1, other="y")
    assert vars(made) == {"metric_service_config_token": "k", "metric_service_config_url": "http://x",
                          "metric_service_config_timeout": 3}
    assert vars(mensor.SelfMetricService(metric_service_config_timeout=1, metric_service_config_url="u",
                                         metric_service_config_token="t"))["metric_service_config_token"] == "t"
    with pytest.raises(TypeError):
        mensor.SelfMetricService("k", "http://x")
    with pytest.raises(TypeError):
        mensor.SelfMetricService("k", "http://x", 3, 4)


def test_host_exceptions():
    assert str(APICallError()) == "" and str(APICallTimeOutError()) == ""
    error = NoPermissionError("销售额", status_code=403, no_permission_metric="销售额")
    assert (error.status_code, error.no_permission_metric, str(error)) == (403, "销售额", "销售额")


CALLS = {
    "fetch_dimensions": ("GET", "/api/dim", lambda c, ck: c.fetch_dimensions(ck)),
    "fetch_metrics": ("GET", "/api/metrics", lambda c, ck: c.fetch_metrics(cookie=ck)),
    "fetch_metric_tree": ("GET", "/api/catalog/tree", lambda c, ck: c.fetch_metric_tree(ck)),
    "metric_time_query": ("GET", "/api/metrics/m-sales/dates", lambda c, ck: c.metric_time_query("m-sales", ck)),
    "metric_query": ("POST", "/api/metrics/intention2Data",
                     lambda c, ck: c.metric_query({"metricIdList": ["m-sales"]}, ck)),
    "template_metric_query": ("POST", "/api/analysis/intention2Data",
                              lambda c, ck: c.template_metric_query({"metricIdList": ["m-sales"]}, cookie=ck)),
    "metric_analysis": ("POST", "/api/metrics-attribution/dim", lambda c, ck: c.metric_analysis({"type": "dim"}, ck)),
}


@pytest.mark.parametrize("name", CALLS)
@pytest.mark.parametrize("cookie", [None, "", SESSION])
def test_header_sets_by_method_and_cookie(client, service, host_log, name, cookie):
    method, path, run = CALLS[name]
    run(client, cookie)
    (request,) = service.requests
    assert (request["method"], request["path"]) == (method, path)
    secret = ("cookie", SESSION) if cookie else ("qor-api-key", API_KEY)
    json_type = [] if name == "metric_time_query" else [("Content-Type", "application/json")]
    assert sent_headers(request) == json_type + [secret]
    assert not any(API_KEY in line or SESSION in line for line in host_log)


def test_address_is_base_text_and_path_joined_as_given(mensor, served, service):
    url, _ = served
    mensor.SelfMetricService(API_KEY, url + "/", 5).fetch_dimensions()
    assert service.requests[0]["path"] == "//api/dim"
    with pytest.raises(requests.exceptions.MissingSchema):
        mensor.SelfMetricService(API_KEY, "no-scheme", 5).fetch_dimensions()


def test_post_body_is_the_default_json_text(client, service):
    query = {"metricIdList": ["m-sales"], "名": "é😀", "n": 1.5, "list": [None, True]}
    client.metric_query(query)
    assert service.requests[0]["body"] == json.dumps(query).encode()
    assert b"\\ud83d\\ude00" in service.requests[0]["body"]


@pytest.mark.parametrize("value", ["", ".", "..", type("Dots", (), {"__str__": lambda self: ".."})()])
def test_dot_path_values_are_refused_before_anything_is_sent(client, service, value):
    expected = f"not a usable path segment: {str(value)!r}"
    with pytest.raises(ValueError) as raised:
        client.metric_time_query(value)
    assert str(raised.value) == expected
    query = {"type": value, "x": 1}
    with pytest.raises(ValueError):
        client.metric_analysis(query)
    assert query == {"type": value, "x": 1}
    assert service.requests == []


@pytest.mark.parametrize("value, segment", [("...", "..."), ("%2e%2e", "%252e%252e"), ("a/b", "a%2Fb"),
                                            (42, "42"), ("销 x", "%E9%94%80%20x")])
def test_path_values_go_as_one_encoded_segment(client, service, value, segment):
    client.metric_time_query(value)
    client.metric_analysis({"type": value})
    assert [r["path"] for r in service.requests] == [f"/api/metrics/{segment}/dates",
                                                     f"/api/metrics-attribution/{segment}"]


def test_unsendable_input_fails_before_sending(client, service):
    with pytest.raises(UnicodeEncodeError):
        client.metric_time_query("\ud800")
    with pytest.raises(TypeError):
        client.metric_query({"bad": {1, 2}})
    with pytest.raises(TypeError):
        client.metric_analysis({"type": "t", "bad": object()})
    assert service.requests == []


@pytest.mark.parametrize("name", CALLS)
def test_transport_failures_pass_unchanged_and_the_client_goes_on(mensor, client, service, host_log, name):
    method, path, run = CALLS[name]
    service.script = ["drop"]
    with pytest.raises(requests.exceptions.ConnectionError):
        run(client, None)
    slow = mensor.SelfMetricService(API_KEY, client.metric_service_config_url, 0.2)
    service.script = [("sleep", 1.0)]
    with pytest.raises(requests.exceptions.Timeout):
        run(slow, None)
    assert len(service.requests) == 2
    assert not [line for line in host_log if not line.startswith("DEBUG")]
    run(client, None)


def own_threads():
    """The live threads apart from the loopback services' request handlers."""
    return {t for t in threading.enumerate() if "process_request" not in t.name}


# Each byte of the reply comes well within the time-out, the whole reply
# takes seconds: the call still ends at its time-out (with a little margin
# for the cut to land), with requests' ReadTimeout and no host error.
@pytest.mark.parametrize("timeout", [0.5, (0.2, 0.3)], ids=["seconds", "connect-read"])
@pytest.mark.parametrize("part", ["head", "body"])
@pytest.mark.parametrize("name", ["fetch_dimensions", "metric_query"])
def test_a_trickling_reply_ends_at_the_time_out(mensor, client, service, host_log, name, part, timeout):
    run = CALLS[name][2]
    slow = mensor.SelfMetricService(API_KEY, client.metric_service_config_url, timeout, extra=1)
    service.script = [("trickle", 0.05, part)]
    threads = own_threads()
    start = time.monotonic()
    with pytest.raises(requests.exceptions.ReadTimeout, match="deadline of 0.5 s"):
        run(slow, None)
    assert time.monotonic() - start < 3.5
    assert len(service.requests) == 1 and own_threads() == threads
    assert vars(slow) == {"metric_service_config_token": API_KEY,
                          "metric_service_config_url": client.metric_service_config_url,
                          "metric_service_config_timeout": timeout}
    assert not [line for line in host_log if not line.startswith("DEBUG")]
    run(client, None)


@pytest.mark.parametrize("part", ["head", "body"])
def test_the_time_out_holds_over_https(mensor, certificate, monkeypatch, part):
    cert, key = certificate
    monkeypatch.setenv("REQUESTS_CA_BUNDLE", cert)
    with metric_service(tls=(cert, key)) as (url, service):
        service.script = [("trickle", 0.05, part)]
        start = time.monotonic()
        with pytest.raises(requests.exceptions.ReadTimeout, match="deadline of 0.5 s"):
            mensor.SelfMetricService(API_KEY, url, 0.5).metric_query({"metricIdList": ["m-sales"]})
        assert time.monotonic() - start < 3.5 and len(service.requests) == 1
def test_one_send_per_call_with_the_time_out_unchanged(mensor, served, service, monkeypatch):
    sent = []
    real = HTTPAdapter.send

    def record(adapter, request, **kwargs):
        sent.append((request.method, kwargs["timeout"], kwargs["verify"] is not False))
        return real(adapter, request, **kwargs)

    monkeypatch.setattr(HTTPAdapter, "send", record)
    for timeout in [(0.5, 2), 3]:
        mensor.SelfMetricService(API_KEY, served[0], timeout).metric_query({"metricIdList": ["m-sales"]})
    # None sets no bound: a slow reply is read whole.
    service.script = [("trickle", 0.005, "head")]
    assert mensor.SelfMetricService(API_KEY, served[0], None).fetch_dimensions()
    assert sent == [("POST", (0.5, 2), True), ("POST", 3, True), ("GET", None, True)]


def test_connection_refused_passes_unchanged(mensor):
    from services import free_port
    dead = mensor.SelfMetricService(API_KEY, f"http://127.0.0.1:{free_port()}", 2)
    with pytest.raises(requests.exceptions.ConnectionError):
        dead.metric_query({})


@pytest.mark.parametrize("name", CALLS)
def test_https_verifies_the_certificate(mensor, certificate, monkeypatch, name):
    method, path, run = CALLS[name]
    cert, key = certificate
    with metric_service(tls=(cert, key)) as (url, service):
        client = mensor.SelfMetricService(API_KEY, url, 5)
        with pytest.raises(requests.exceptions.SSLError):
            run(client, None)
        assert service.requests == []
        monkeypatch.setenv("REQUESTS_CA_BUNDLE", cert)
        run(client, None)
        assert [(r["method"], r["path"]) for r in service.requests] == [(method, path)]


def test_secrets_stay_out_of_every_log_line(mensor, served, service, host_log):
    url, _ = served
    client = mensor.SelfMetricService(API_KEY, url.replace("http://", "http://user:pw-secret@"), 5)
    service.script = [("reply", 500, f"key {API_KEY} cookie {SESSION}"),
                      ("reply", 200, {"errorCode": "qormetadata001e", "message": f"echo {SESSION}"})]
    with pytest.raises(APICallError):
        client.metric_query({"metricIdList": []}, SESSION)
    with pytest.raises(APICallTimeOutError):
        client.metric_query({"metricIdList": []}, SESSION)
    text = "\n".join(host_log)
    assert "***" in text
    assert API_KEY not in text and SESSION not in text and "pw-secret" not in text


def test_free_form_credentials_in_a_failure_body_are_masked(client, service, host_log):
    service.script = [("reply", 502, "upstream said: Authorization: Bearer tok-up-1, password=pw9")]
    with pytest.raises(APICallError):
        client.metric_query({"metricIdList": []})
    assert host_log[-1] == ("INFO metric query api return error:502 - upstream said: "
                            "Authorization: Bearer ***, password=***")


def test_result_lines_are_bounded_and_results_whole(client, service, host_log):
    rows = [["x" * 1000] for _ in range(200)]
    big = {"code": 200, "data": {"headers": ["v"], "data": rows}}
    service.script = [("reply", 200, big), ("reply", 200, big)]
    assert client.metric_analysis({"type": "dim"}) == big
    assert client.metric_query({"metricIdList": []})["data"]["data"] == rows
    analysis, query = [line for line in host_log if "metric run result:" in line]
    assert len(analysis) <= len("DEBUG ") + 65_536 and analysis.endswith(" more characters left out)")
    # The query's own cut of 200 characters, with no note.
    assert len(query) == len("DEBUG metric run result:") + 200 and "left out" not in query


def test_the_result_line_is_built_from_the_start_of_the_result_and_only_when_logged(client, service, host_log,
                                                                                    monkeypatch):
    from utils.logger import logger

    shown = []

    class Cell:
        def __repr__(self):
            shown.append(self)
            return "c"

    # The held key straddles the line's cut at 200 characters.
    note = "a" * 185 + API_KEY
    result = {"note": note, "data": {"headers": ["v"], "data": [[Cell()] for _ in range(5_000)]}}
    monkeypatch.setattr(requests.Response, "json", lambda reply, **kwargs: result)
    service.script = [("reply", 200, {}), ("reply", 200, {})]
    level = logger.level
    logger.setLevel(logging.INFO)
    try:
        client.metric_query({"metricIdList": []})
    finally:
        logger.setLevel(level)
    assert shown == [] and not [line for line in host_log if "metric run result" in line]

    client.metric_query({"metricIdList": []})
    assert 0 < len(shown) < 2_000
    (line,) = [line for line in host_log if "metric run result" in line]
    assert line == "DEBUG metric run result:" + str(result).replace(API_KEY, "***")[:200]
    assert API_KEY[:4] not in line.split("a" * 185)[1]
