"""Field extraction as the host runs it: definitions in the real Redis
server, the stand-in chat model, the chain through invoke (its parallel
step on worker threads) and ainvoke."""
import json
import threading

import pytest

from kvminer_fixtures import define, kv, model  # noqa: F401  (fixtures)


@pytest.fixture
def reads(kv, monkeypatch):
    """The module's Redis reads, in order (Redis still answers them)."""
    log = []

    def spy(name):
        real = getattr(kv, name)
        return lambda *args: log.append((name,) + args) or real(*args)

    monkeypatch.setattr(kv, "get_redis_data", spy("get_redis_data"))
    monkeypatch.setattr(kv, "getall_redis_data", spy("getall_redis_data"))
    return log


def field(name, prompt, type_="single"):
    record = {"name": name, "conversation_prompt": prompt}
    if type_ is not None:
        record["type"] = type_
    return record


CITY = {1: [field("city", "城市名称"), field("year", "年份", "multi")]}


# -- definitions -------------------------------------------------------------


@pytest.mark.parametrize("kb_ids, reads_app", [(["k1"], False), (None, True), ([], True), ("absent", True)])
def test_kb_ids_given_or_read(kv, define, reads, kb_ids, reads_app):
    define(CITY, {"k1": {"doc1": [1]}}, app=(7, ["k1"]))
    req = {"app_id": 7} if kb_ids == "absent" else {"app_id": 7, "kb_ids": kb_ids}
    assert kv.get_app_document_kvs_from_redis(req) == {"city": ("single", "城市名称"), "year": ("multi", "年份")}
    assert (reads[0] == ("get_redis_data", "app:7", "kb_ids")) == reads_app


def test_definition_rules(kv, define):
    define({
        1: [field("a", "first A"), {"type": "group", "name": "g", "conversation_prompt": "group label",
                                   "fields": [field("b", "B", "multi"), field("", "nameless"), field("c", "")]}],
        2: [{"type": "group", "name": "empty group", "conversation_prompt": "x"}, field("d", "D", None)],
        3: [field("a", "second A", "multi"), field("e", "")],
    }, {"k1": {"doc1": [1, 2]}, "k2": {"doc2": [3]}, "k3": {}})
    got = kv.get_app_document_kvs_from_redis({"app_id": 1, "kb_ids": ["k1", "k3", "missing", "k2"]})
    assert list(got.items()) == [("a", ("multi", "second A")), ("b", ("multi", "B")), ("d", (None, "D"))]


def test_kvs_str(kv, define, host_log):
    assert kv.get_app_document_kvs_str({"app_id": 404, "kb_ids": ["none"]}) is None and host_log == []
    define(CITY, {"k1": {"doc1": [1]}})
    text = kv.get_app_document_kvs_str({"app_id": 1, "kb_ids": ["k1"]})
    assert text == '{\n  "city": "城市名称",\n  "year": "年份"\n}'
    assert host_log == ["INFO keyinfo parameters map :{'city': '城市名称', 'year': '年份'}"]


def test_the_fields_line_reaches_the_logger_finished(kv, define, host_records):
    # A finished text, no arguments left for the logger to fill in: a host
    # logger that keeps messages apart from arguments still gets the line.
    define(CITY, {"k1": {"doc1": [1]}})
    kv.get_app_document_kvs_str({"app_id": 1, "kb_ids": ["k1"]})
    assert [(r.levelname, r.msg, r.args) for r in host_records] == [
        ("INFO", "keyinfo parameters map :{'city': '城市名称', 'year': '年份'}", ())]


@pytest.mark.parametrize("stored, error", [("not json", json.JSONDecodeError), ("[5]", TypeError), (None, TypeError)])
def test_definition_faults(kv, redis_db, stored, error):
    # Extractor 5 has no record, app 1 no hash: None cannot be iterated.
    if stored:
        redis_db.hset("kb:k1", "doc1", stored)
    with pytest.raises(error):
        kv.get_app_document_kvs_from_redis({"app_id": 1, "kb_ids": ["k1"] if stored else []})


# -- the reply ---------------------------------------------------------------


@pytest.mark.parametrize("reply, expected", [
    ('```json\n{"city": " 北京 ", "year": "  "}\n```', {"city": " 北京 "}),
    ('前言```json{"a": "1"}```json{"b": "2"}```', {"a": "1"}),
    ('``` {"a": "x"} ``` tail', {"a": "x"}),
    ('{{"a": "x"}}', {"a": "x"}),
    ('  {"b": "2", "a": "1"}\n', {"b": "2", "a": "1"}),
    ('{"n": 3, "f": 2.5, "t": true, "z": null, "l": ["x"], "m": {"k": 1}, "s": "v"}',
     {"n": "3", "f": "2.5", "t": "true", "s": "v"}),
    ("[]", {}),
    ("null", {}),
])
def test_reply_table(kv, reply, expected):
    got = kv.parse_llm_kvs_result(reply)
    assert got == expected and list(got) == list(expected)


@pytest.mark.parametrize("reply, error", [
    ('```JSON\n{"a": "1"}\n```', json.JSONDecodeError),
    ("no json here", json.JSONDecodeError),
    ('["a"]', TypeError),
    ('"text"', TypeError),
])
def test_reply_errors(kv, reply, error):
    with pytest.raises(error):
        kv.parse_llm_kvs_result(reply)


def test_skipped_values_are_named(kv, host_log):
    assert kv.parse_llm_kvs_result('{"z": null, "a": "1"}') == {"a": "1"}
    assert any(line.startswith("WARNING") and "z" in line for line in host_log)


def test_generate_retriever_kvs(kv, host_log):
    out = kv.generate_retriever_kvs({"doc_kvs_result": {"b": "2", "ghost": "x", "a": "1"},
                                     "doc_kvs_def": {"a": ("single", "A"), "b": ("multi", "B")}})
    assert list(out.items()) == [("b", ("multi", "2")), ("a", ("single", "1"))]
    assert any(line.startswith("WARNING") and "ghost" in line for line in host_log)


# -- history -----------------------------------------------------------------


def turns(n):
    return [{"role": "human" if i % 2 == 0 else "ai", "content": f"m{i}"} for i in range(n)]


@pytest.mark.parametrize("history, rounds, expected", [
    (turns(6), 1, "用户：m4\n助手：m5"),
    (turns(6), 0, "\n".join(f"{'用户' if i % 2 == 0 else '助手'}：m{i}" for i in range(6))),
    (turns(6), 9, "\n".join(f"{'用户' if i % 2 == 0 else '助手'}：m{i}" for i in range(6))),
    (turns(6), -2, "用户：m4\n助手：m5"),
    ([{"role": "file", "content": "a.pdf"}, {"role": "system", "content": "x"}], 0,
     "用户：我上传了一个文件《a.pdf》。\n助手：好的。"),
    ([], 3, ""),
])
def test_format_history(kv, history, rounds, expected):
    assert kv.format_history(history, rounds) == expected


def test_format_history_objects_and_errors(kv):
    from corvane.protocol import ConversationHistory

    assert kv.format_history([ConversationHistory(role="ai", content=5)], 1) == "助手：5"
    with pytest.raises(AttributeError):
        kv.format_history([object()], 1)
    with pytest.raises(TypeError):
        kv.format_history(None, 1)


# -- model_binding -----------------------------------------------------------


def test_configurable_merge(kv):
    settings = {"a": 1, "b": 1}
    seq = kv.model_binding.func({"configurable": settings}, {"configurable": {"a": 2}})
    assert settings == {"a": 2, "b": 1}
    assert seq.first.config == seq.last.config == {"configurable": {"a": 2, "b": 1}}
    fresh = kv.model_binding.func({}, {"configurable": {"a": 3}})
    assert fresh.first.config == {"configurable": {"a": 3}}


# -- the chain ---------------------------------------------------------------


REQUEST = {"app_id": 1, "kb_ids": ["k1"], "question": "北京2023年的数据", "multi_round_num": 1,
           "history": turns(4)}


@pytest.mark.parametrize("how", ["invoke", "ainvoke"])
async def test_extraction(kv, define, model, how):
    define(CITY, {"k1": {"doc1": [1]}})
    model.script('```json\n{"year": "2023", "city": "北京", "street": "x"}\n```')
    call = getattr(kv.chain, how)
    out = await call(dict(REQUEST)) if how == "ainvoke" else call(dict(REQUEST))
    assert list(out.items()) == [("year", ("multi", "2023")), ("city", ("single", "北京"))]
    (prompt,) = model.received
    text = prompt[0].content
    assert '"city": "城市名称"' in text and "问题：北京2023年的数据" in text and "用户：m2\n助手：m3" in text
    assert "m1" not in text


@pytest.mark.parametrize("how", ["invoke", "ainvoke"])
async def test_no_fields_no_model(kv, define, model, reads, how):
    define({}, {}, app=(9, ["k9"]))
    call = getattr(kv.chain, how)
    req = {"app_id": 9}
    out = await call(req) if how == "ainvoke" else call(req)
    assert out == {} and model.received == []
    assert reads == [("get_redis_data", "app:9", "kb_ids"), ("getall_redis_data", "kb:k9")]


def test_model_name_and_run_settings(kv, define, model):
    from corvane.models import models

    define(CITY, {"k1": {"doc1": [1]}})
    backup = models["backup_llm"].script('{"city": "上海"}')
    settings = {"free_mode": "on"}
    try:
        out = kv.chain.invoke({**REQUEST, "model_name": "backup_llm", "configurable": settings},
                              {"configurable": {"free_mode": "off"}})
    finally:
        backup.script("{}")
    assert out == {"city": ("single", "上海")} and model.received == []
    assert settings == {"free_mode": "off"}


@pytest.mark.parametrize("drop, more, error", [
    ("app_id", {}, KeyError), ("question", {}, KeyError), ("multi_round_num", {}, KeyError),
    # The history is read before the round count is converted.
    ("history", {"multi_round_num": "x"}, KeyError)])
def test_request_errors(kv, define, model, drop, more, error):
    define(CITY, {"k1": {"doc1": [1]}}, app=(1, ["k1"]))
    req = {k: v for k, v in {**REQUEST, **more}.items() if k != drop}
    with pytest.raises(error):
        kv.chain.invoke(req)


def test_faults_propagate_and_next_call_works(kv, define, model):
    define(CITY, {"k1": {"doc1": [1]}})
    model.script("no json")
    with pytest.raises(json.JSONDecodeError):
        kv.chain.invoke(dict(REQUEST))
    kv.template_name.value = "missing_template"
    try:
        with pytest.raises(ValueError, match="template not found:missing_template"):
            kv.chain.invoke(dict(REQUEST))
    finally:
        kv.template_name.value = "retriever_kvminer_template"
    model.script('{"city": "北京"}')
    assert kv.chain.invoke(dict(REQUEST)) == {"city": ("single", "北京")}


def test_concurrent_requests(kv, define, model):
    # Each application types the same field its own way; the answers must
    # not cross between requests running at once.
    for app in range(6):
        define({f"e{app}": [field("city", "城市", f"type{app}")]}, {f"kb{app}": {"d": [f"e{app}"]}})
    model.script('{"city": "北京"}')
    results = {}

    def work(app):
        req = {**REQUEST, "app_id": app, "kb_ids": [f"kb{app}"]}
        results[app] = [kv.chain.invoke(dict(req)) for _ in range(5)]

    threads = [threading.Thread(target=work, args=(app,)) for app in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for app in range(6):
        assert results[app] == [{"city": (f"type{app}", "北京")}] * 5
    batch = kv.chain.batch([{**REQUEST, "app_id": a, "kb_ids": [f"kb{a}"]} for a in range(6)])
    assert batch == [{"city": (f"type{a}", "北京")} for a in range(6)]
