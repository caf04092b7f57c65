"""The metric service's replies as the metric client reads them, against
plain reference code.

Replies of the shapes the service sends and of shapes it should not (ragged,
missing and non-list rows, repeated, non-text and unhashable column names,
refused-id collections of every kind, catalogue trees with repeated names,
missing keys, values of the wrong kind and deep nesting, failed statuses,
the service's time-out marker, bodies that are not JSON objects) come from
the loopback metric service. Each call either returns exactly what the
reference returns or fails as it fails, sends one request, writes the log
lines the reference names and never the API key or the cookie."""
import copy
import json
import urllib.parse

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from mensor_fixtures import *  # noqa: F401,F403  (fixtures)
from utils.exceptions import APICallError, APICallTimeOutError, NoPermissionError

KEY = "sk-prop-metric-key-0001"
COOKIE = "sid=prop-cookie-session-0001"
D = "METRIC_DIRECTORY"
MARK = "qormetadata001e"
FALLBACK = "无法获取指标信息"
DEPTH = 256  # the deepest directory tree the client builds

# -- the reference ------------------------------------------------------------


def decoded(body):
    return json.loads(body.decode("utf-8"))


def timed_out(result):
    code = result.get("errorCode")
    return bool(code) and MARK in code


def pair_rows(result):
    """One mapping per row: the k-th column name with the k-th value, for k
    below the shorter length; a repeated name keeps the later value."""
    data = result["data"]
    names = list(data["headers"])
    return [dict(zip(names, row)) for row in data["data"]]


def refused_names(body, query):
    """The names of the refused ids, in the order of the query's ids, joined
    by a fullwidth comma; the fallback text when any step fails."""
    try:
        refused = decoded(body)["data"]
        ids, names = query["metricIdList"], query["metricNameList"]
        return "，".join([names[k] for k, id_ in enumerate(ids) if id_ in refused])
    except Exception:
        return FALLBACK


def refuse(body, query):
    names = refused_names(body, query)
    raise NoPermissionError(names, status_code=decoded(body)["code"], no_permission_metric=names)


def metric_query(log, status, body, query, template):
    log += [("DEBUG", "template metric query to run:" if template else "metric query to run:"),
            ("DEBUG", "metric query url:")]
    if status in (401, 403):
        refuse(body, query)
    if status != 200:
        log.append(("INFO", f"metric query api return error:{status} - "))
        raise APICallError
    result = decoded(body)
    if template and result["code"] != 200:
        log.append(("WARNING", "/api/analysis/intention2Data 接口error, result code: "))
        refuse(body, query)
    if timed_out(result):
        log.append(("INFO", "metric query run timeout error:"))
        raise APICallTimeOutError
    try:
        result["table"] = pair_rows(result)
    except Exception:
        if not template:
            log.append(("WARNING", "redis数据有误"))
            return result
    log.append(("DEBUG", "metric run result:"))
    return result


def directories(nodes, level):
    kept = [node for node in nodes if node.get("type") == D]
    if kept and level > DEPTH:
        raise RecursionError("too deep")
    return [{"name": node.get("name"), "children": directories(node.get("children", []), level + 1)}
            for node in kept]


def dimensions(data):
    return [item["name"] for item in data]


def metrics(data):
    found = {}
    for item in data:
        found[item["name"]] = {"name": item["name"], "directory": item.get("refBusinessDomainName")}
    return found


READS = {  # method: (build, its url line, its error line or None)
    "fetch_dimensions": (dimensions, "fetch dimensions url:", None),
    "fetch_metrics": (metrics, "fetch metrics url:", "fetch metrics api return error:"),
    "fetch_metric_tree": (lambda root: directories(root.get("children", []), 1), "fetch metrics url:",
                          "fetch tree api return error:"),
}


def catalogue(log, method, status, body):
    build, url_line, error_line = READS[method]
    log.append(("DEBUG", url_line))
    if method == "fetch_dimensions":
        log.append(("INFO", f"response: <Response [{status}]>"))
    if status != 200:
        return []
    try:
        return build(decoded(body)["data"])
    except Exception:
        if error_line:
            log.append(("ERROR", f"{error_line}{status} - "))
        return []


def metric_time_query(log, status, body):
    log += [("DEBUG", "metric query to run:"), ("DEBUG", "metric query url:")]
    if status != 200:
        log.append(("INFO", f"metric query api return error:{status} - "))
        raise APICallError
    result = decoded(body)
    if timed_out(result):
        log.append(("INFO", "metric query run timeout error:"))
        raise APICallTimeOutError
    log.append(("DEBUG", "metric run result:"))
    return result.get("data") or []


def metric_analysis(log, status, body):
    log += [("DEBUG", "metric query to run:"), ("DEBUG", "metric query url:")]
    if status not in (200, 400, 403):
        log.append(("INFO", f"metric query api return error:{status} - "))
        return decoded(body)
    result = decoded(body)
    if timed_out(result):
        log.append(("INFO", "metric query run timeout error:"))
        return result
    log.append(("DEBUG", "metric run result:"))
    return result


def outcome(run, *args):
    """The result, or the failure: its class and what it carries. repr tells
    True from 1 and 1.0, and shows the order of every mapping."""
    try:
        return "returned", repr(run(*args))
    except NoPermissionError as exc:
        assert exc.args == (exc.no_permission_metric,)
        return "refused", exc.no_permission_metric, repr(exc.status_code)
    except (APICallError, APICallTimeOutError) as exc:
        return type(exc).__name__, exc.args
    except json.JSONDecodeError as exc:  # requests' own subclass, from the client
        return "JSONDecodeError", str(exc)
    except (KeyError, TypeError, AttributeError) as exc:
        return type(exc).__name__, str(exc)


# -- the replies ----------------------------------------------------------------

def mostly(common, *rare, odds=6):
    """`common` `odds` times as often as each of `rare` (listed first, as
    the generator leans to the first choice)."""
    return st.sampled_from([common] * odds + list(rare)).flatmap(lambda strategy: strategy)


def often(draw, odds=9):
    return draw(st.sampled_from([True] * odds + [False]))


TRICKY = ["", " ", "a", "日期", "\ud800", "\udfff", "\ud83d\ude00", "\x00", "'", '"', "\\", "None", "，",
          MARK, "token=abc", KEY, COOKIE, "Authorization: Bearer x"]
text = st.one_of(st.sampled_from(TRICKY), st.text(st.characters(), max_size=6))
number = st.one_of(st.integers(-(2**70), 2**70), st.sampled_from([0, 1, 200, 10**30, -(2**63), 200.0, 1e308, -0.0]),
                   st.floats())
leaf = mostly(text, st.none(), st.booleans(), number, odds=3)
value = st.recursive(leaf, lambda inner: st.lists(inner, max_size=3) | st.dictionaries(text, inner, max_size=3),
                     max_leaves=6)
# Column names: mostly a few texts, so that they repeat; now and then one
# that is not text, or one that cannot be a key.
column = mostly(st.sampled_from(["a", "b", "a", "日期", "\ud800", ""]), text, number, st.none(), st.booleans(),
                st.sampled_from([[], ["a"], {}]), odds=12)
row = mostly(st.lists(leaf, max_size=6), st.lists(value, max_size=4), text, st.dictionaries(text, leaf, max_size=3),
             number, st.none(), odds=12)
IDS = ["m1", "m2", "m-3", "1", "", "\ud800"]
metric_id = mostly(st.sampled_from(IDS), st.integers(0, 3), st.none(), st.sampled_from([["m1"], 1.0, True]))
refused = mostly(st.lists(metric_id, max_size=4), st.lists(st.sampled_from(IDS), max_size=3).map(",".join),
                 st.dictionaries(st.sampled_from(IDS), leaf, max_size=3), value)


@st.composite
def query(draw):
    """Ids and their names, mostly as many names as ids; now and then a
    list of names that is too short, or a member missing or of another kind."""
    ids = draw(st.lists(metric_id, max_size=5))
    names = draw(st.lists(mostly(text, number, st.none(), odds=24), min_size=len(ids), max_size=len(ids) + 1))
    sent = {"metricIdList": ids, "metricNameList": names}
    how = draw(st.sampled_from(["pair"] * 12 + ["short", "ids", "names", "no ids", "no names"]))
    if how == "short":
        sent["metricNameList"] = names[:-1]
    elif how in ("ids", "names"):
        sent["metricIdList" if how == "ids" else "metricNameList"] = draw(value)
    elif how.startswith("no "):
        del sent["metricIdList" if how == "no ids" else "metricNameList"]
    if not often(draw, 3):
        sent["other"] = draw(value)
    return sent


code = mostly(st.sampled_from([200, 200, 200, 200.0, "200", 403, 40301, None, True]), value)
error_code = mostly(st.sampled_from([None, "", "other", 0, False, MARK, f"E-{MARK}-2", MARK.upper(), [MARK],
                                     {MARK: 1}, 5]), text)
GARBAGE = [b"", b"<html>", b"{bad", b"not json", b'{"data": ', b"nul"]


def body_of(draw, envelope):
    """The envelope as the body's bytes; now and then another JSON value, or
    bytes that are no JSON at all."""
    how = draw(st.sampled_from(["object"] * 18 + ["garbage", "other"]))
    if how == "garbage":
        return draw(st.sampled_from(GARBAGE))
    if how == "other":
        envelope = draw(value)
    # Written with or without escapes for non-ASCII (text with a lone
    # surrogate can only go escaped).
    try:
        if draw(st.booleans()):
            return json.dumps(envelope, ensure_ascii=False).encode("utf-8")
    except UnicodeEncodeError:
        pass
    return json.dumps(envelope).encode()


@st.composite
def envelope(draw, data):
    """A reply object: the keys a reply may carry, each now and then absent,
    in any order."""
    members = {"code": code, "data": data, "errorCode": error_code, "message": value, "table": value}
    odds = {"data": 12, "code": 6}
    present = [key for key in draw(st.permutations(list(members))) if often(draw, odds.get(key, 3))]
    return {key: draw(members[key]) for key in present}


@st.composite
def table_data(draw):
    headers, rows = draw(st.lists(column, max_size=5)), draw(st.lists(row, max_size=6))
    how = draw(st.sampled_from(["table"] * 12 + ["other", "headers", "rows", "missing"]))
    if how == "other":
        return draw(value)
    if how == "headers":
        headers = draw(value)
    if how == "rows":
        rows = draw(value)
    data = {"headers": headers, "data": rows}
    if how == "missing":
        del data[draw(st.sampled_from(["headers", "data"]))]
    return data


def status_of(draw, *others):
    """200 about half the time or more, else one of `others`."""
    return 200 if draw(st.booleans()) else draw(st.sampled_from(others))


@st.composite
def query_replies(draw):
    status = status_of(draw, 401, 403, 403, 400, 404, 500, 201)
    sent = draw(query())
    ids = sent.get("metricIdList")
    if isinstance(ids, list) and ids and often(draw, 2):  # a refusal of some of the query's own ids
        data = st.lists(st.sampled_from(ids), min_size=1, max_size=3)
    else:
        data = refused
    if status == 200 and often(draw, 5):
        data = table_data()
    return status, body_of(draw, draw(envelope(data))), sent, draw(st.sampled_from([None, "", COOKIE]))


# Trees: directories mostly, with names that repeat, now and then a node of
# another type, a node without one, children of the wrong kind, and rarely
# an item that is no node at all.
node_type = st.sampled_from([D] * 6 + ["METRIC", "metric_directory", D + " ", None, 1])
node_name = mostly(st.sampled_from(["零售", "门店", "财务", "零售", "", "\ud800"]), text, number, st.none())
ODD_CHILDREN = [{}, "", None, "ab", {"k": 1}, 5, [1], ["x"], [None]]


@st.composite
def tree_node(draw, depth):
    if not often(draw, 60):
        return draw(st.sampled_from(["x", 1, None, [], [{"type": D}]]))
    node = {}
    for key in draw(st.permutations(["type", "name", "children"])):
        if key == "type" and often(draw, 12):
            node["type"] = draw(node_type)
        elif key == "name" and often(draw, 6):
            node["name"] = draw(node_name)
        elif key == "children":
            how = draw(st.sampled_from(["nodes"] * 10 + ["none"] * 3 + ["odd"]))
            if how == "odd":
                node["children"] = draw(st.sampled_from(ODD_CHILDREN))
            elif depth and how == "nodes":
                node["children"] = draw(st.lists(tree_node(depth - 1), max_size=3))
    return node


def chain(depth, last):
    """A line of directories `depth` deep, `last` as the deepest's children."""
    node = {"type": D, "name": f"d{depth}", "children": last}
    for level in range(depth - 1, 0, -1):
        node = {"type": D, "name": f"d{level}", "children": [node]}
    return node


@st.composite
def tree_data(draw):
    children = draw(st.lists(tree_node(4), max_size=4))
    if not often(draw, 14):
        last = draw(st.sampled_from([[], [{"type": "METRIC"}], [{"type": D, "name": "z"}], [7]]))
        children.insert(draw(st.integers(0, len(children))), chain(draw(st.sampled_from([DEPTH - 1, DEPTH])), last))
    root = {"type": "ROOT", "name": "root", "children": children}
    how = draw(st.sampled_from(["root"] * 14 + ["bare", "odd", "other"]))
    if how == "bare":
        del root["children"]
    elif how == "odd":
        root["children"] = draw(st.sampled_from(ODD_CHILDREN))
    elif how == "other":
        root = draw(value)
    return root


dimension_item = mostly(st.fixed_dictionaries({"name": mostly(text, number, st.none())}, optional={"id": text}),
                        st.fixed_dictionaries({}, optional={"label": text}), leaf, odds=40)
metric_item = mostly(st.fixed_dictionaries(
    {"name": mostly(st.sampled_from(["销售额", "订单量", "销售额", ""]), text, number, st.none())},
    optional={"refBusinessDomainName": mostly(text, st.none(), value), "id": text}),
    leaf, st.just({"name": ["x"]}), st.just({"refBusinessDomainName": "x"}), odds=40)
CATALOGUE = {
    "fetch_dimensions": st.lists(dimension_item, max_size=5),
    "fetch_metrics": st.lists(metric_item, max_size=5),
    "fetch_metric_tree": tree_data(),
}


@st.composite
def catalogue_replies(draw, method):
    status = 200 if draw(st.booleans()) else status_of(draw, 401, 404, 500)
    data = CATALOGUE[method]
    if not often(draw, 11):
        data = value
    return status, body_of(draw, draw(envelope(data))), draw(st.sampled_from([None, "", COOKIE]))


dates = mostly(st.lists(st.sampled_from(["2026-12-01", "2026-12-02", ""]), max_size=4), value, odds=2)


@st.composite
def other_replies(draw):
    method = draw(st.sampled_from(["metric_time_query", "metric_analysis"]))
    status = status_of(draw, 400, 403, 401, 404, 500)
    data = dates if method == "metric_time_query" else value
    argument = draw(mostly(st.sampled_from(["m1", "m/2", "日期", "a b", 42]), st.text("abc-_~%", min_size=1), odds=2))
    return method, status, body_of(draw, draw(envelope(data))), argument, draw(st.sampled_from([None, "", COOKIE]))


# -- the properties -----------------------------------------------------------


@pytest.fixture
def prop_client(mensor, served, service):
    return mensor.SelfMetricService(KEY, served[0], 5)


def check_log(lines, expected, cookie):
    """The reference's lines, in order and by level and start; no line
    shows the API key or the call's cookie, not even a head of one."""
    assert [line.split(" ", 1)[0] for line in lines] == [level for level, _ in expected], lines
    for line, (level, start) in zip(lines, expected):
        assert line.startswith(f"{level} {start}"), (line, start)
    held = [KEY[:12]] + ([COOKIE[:12]] if cookie else [])
    assert not any(head in line for line in lines for head in held)


def served_once(service, host_log, status, body):
    """The service answers the next request with `status` and `body`; the
    log starts empty."""
    service.reset()
    service.script = [("reply", status, body)]
    host_log.clear()


SETTINGS = dict(derandomize=True, deadline=None, database=None,
                suppress_health_check=[HealthCheck.function_scoped_fixture, HealthCheck.too_slow,
                                       HealthCheck.data_too_large])


@pytest.mark.parametrize("method", ["metric_query", "template_metric_query"])
@settings(max_examples=300, **SETTINGS)
@given(case=query_replies())
def test_query_replies_read_as_the_reference(prop_client, service, host_log, method, case):
    status, body, sent_query, cookie = case
    served_once(service, host_log, status, body)
    mine = copy.deepcopy(sent_query)
    got = outcome(getattr(prop_client, method), mine, cookie)
    expected_log = []
    assert got == outcome(metric_query, expected_log, status, body, sent_query, method == "template_metric_query")
    assert repr(mine) == repr(sent_query)  # the query is never changed
    assert len(service.requests) == 1
    check_log(host_log, expected_log, cookie)


@pytest.mark.parametrize("method", sorted(CATALOGUE))
@settings(max_examples=200, **SETTINGS)
@given(data=st.data())
def test_catalogue_replies_read_as_the_reference(prop_client, service, host_log, method, data):
    status, body, cookie = data.draw(catalogue_replies(method))
    served_once(service, host_log, status, body)
    got = getattr(prop_client, method)(cookie)
    expected_log = []
    expected = catalogue(expected_log, method, status, body)
    assert repr(got) == repr(expected)
    assert len(service.requests) == 1
    check_log(host_log, expected_log, cookie)


@settings(max_examples=300, **SETTINGS)
@given(case=other_replies())
def test_dates_and_analysis_replies_read_as_the_reference(prop_client, service, host_log, case):
    method, status, body, argument, cookie = case
    served_once(service, host_log, status, body)
    expected_log = []
    if method == "metric_time_query":
        got = outcome(prop_client.metric_time_query, argument, cookie)
        expected = outcome(metric_time_query, expected_log, status, body)
        path = f"/api/metrics/{urllib.parse.quote(str(argument), safe='')}/dates"
    else:
        mapping = {"type": argument, "metric": "m1"}
        got = outcome(prop_client.metric_analysis, mapping, cookie)
        expected = outcome(metric_analysis, expected_log, status, body)
        assert mapping == {"metric": "m1"}
        path = f"/api/metrics-attribution/{urllib.parse.quote(str(argument), safe='')}"
    assert got == expected
    (request,) = service.requests
    assert request["path"] == path
    check_log(host_log, expected_log, cookie)
