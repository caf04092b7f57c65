"""corvane.replyforge's functions: import, merging, emit, repetition check,
response variables and source records, feedback, citation filters."""
import inspect
import subprocess
import sys
import textwrap
from types import SimpleNamespace

import pytest
from langchain_core.documents import Document
from langchain_core.runnables import Runnable

from conftest import HOST
from reply_fixtures import rf  # noqa: F401


def import_with(configurables):
    code = textwrap.dedent(f"""
        import sys; sys.path.insert(0, {str(HOST)!r})
        import configs
        configs.set_configs({{"configurables": {configurables!r}}})
        try:
            import corvane.replyforge as rf
        except Exception as e:
            print("FAIL", type(e).__name__, e)
        else:
            print("OK", rf.wait_time, rf.max_time)
    """)
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout.strip()


def test_import_needs_the_thoughts_section():
    out = import_with({})
    assert out.startswith("FAIL AttributeError") and "corvane.replyforge" in out and "thoughts" in out
    assert import_with({"thoughts": {"wait_time": 3}}) == "OK 3 None"


def test_module_attributes(rf):
    assert isinstance(rf.charge, Runnable) and not hasattr(rf, "chain")
    assert rf.chain_decorator.__module__.startswith("langchain_core")
    assert rf.metric_type == {"原子指标": 0, "派生指标": 1, "复合指标": 2}
    assert inspect.isasyncgenfunction(rf._astreaming_parse)
    assert list(inspect.signature(rf._astreaming_parse).parameters) == ["chunks", "config"]
    assert inspect.signature(rf._astreaming_parse).return_annotation == "AsyncIterator[str]"
    assert rf._astreaming_parse.__annotations__ == {"chunks": "AsyncIterator[Any]", "return": "AsyncIterator[str]"}
    with pytest.raises(TypeError):
        rf._astreaming_parse([])
    with pytest.raises(TypeError):
        rf._astreaming_parse([], {}, extra=1)


# --- merge_dicts -------------------------------------------------------------

@pytest.mark.parametrize("d1, d2, expected", [
    ({}, {}, {}),
    ({"a": {"x": {"p": 1}}}, {"a": {"x": {"q": 2}}, "b": 3}, {"a": {"x": {"p": 1, "q": 2}}, "b": 3}),
    ({"a": "x"}, {"a": "y"}, {"a": "xy"}),
    ({"a": 1}, {"a": 2.5}, {"a": 3.5}),
    ({"a": [1]}, {"a": "bc"}, {"a": [1, "b", "c"]}),
    ({"a": None}, {"a": "t"}, {"a": "t"}),
    ({"a": "t"}, {"a": None}, {"a": None}),
    ({"a": {"x": 1}}, {"a": 5}, {"a": 5}),
])
def test_merge_dicts(rf, d1, d2, expected):
    assert rf.merge_dicts(d1, d2) is d1 and d1 == expected


def test_merge_dicts_keeps_objects_and_refuses_unlike_values(rf):
    held = [1]
    added = {"n": 1}
    d1 = {"l": held}
    rf.merge_dicts(d1, {"l": [2], "new": added})
    assert held == [1, 2] and d1["new"] is added
    for d1, d2 in [({"a": "x"}, {"a": 1}), ({"a": 1}, {"a": [1]})]:
        with pytest.raises(TypeError):
            rf.merge_dicts(d1, d2)
    with pytest.raises(TypeError):
        rf.merge_dicts({}, None)


# --- emit ----------------------------------------------------------------------

def test_emit_logs_the_first_three_steps(rf, host_log):
    text = object()
    assert rf.emit(text, session_id="s", counter=3, timestamp=0.0) is text
    assert rf.emit("x", counter=4, timestamp=0.0) == "x"
    rf.emit("y")
    assert len(host_log) == 2
    assert host_log[0].startswith("INFO Session: s, Counter: 3, Timestamp: 19") and ", Text: " in host_log[0]
    assert host_log[1].startswith("INFO Session: unknown_session, Counter: 0,") and host_log[1].endswith("Text: y")
    # The stamp is formatted on every call, logged or not.
    with pytest.raises((OverflowError, ValueError, OSError)):
        rf.emit("z", counter=9, timestamp=1e20)
    with pytest.raises(TypeError):
        rf.emit("z", counter=9, timestamp="x")
    assert len(host_log) == 2


@pytest.mark.parametrize("stamp", [0.0, 1.5, -1.25, 1700000000, 1700000000.0000005, 1700000000.9999996,
                                   1699999999.9999995, 253402300799.0, 2 ** 40, "x", float("nan"), float("inf"),
                                   True])
def test_emit_time_text_is_datetimes(rf, host_log, stamp):
    import datetime

    try:
        expected = datetime.datetime.fromtimestamp(stamp).strftime("%Y-%m-%d %H:%M:%S.%f")
    except Exception as e:  # what datetime refuses, emit refuses the same way
        with pytest.raises(type(e)):
            rf.emit("t", counter=1, timestamp=stamp)
        return
    rf.emit("t", counter=1, timestamp=stamp)
    assert host_log == [f"INFO Session: unknown_session, Counter: 1, Timestamp: {expected}, Text: t"]


# --- repetition ----------------------------------------------------------------

def cfg(**configurable):
    return {"configurable": configurable}


@pytest.mark.parametrize("window, config, expected", [
    ([], cfg(duplicated_threashold=0.1), (False, "")),
    (list("ab" * 3), cfg(duplicated_window_size=7, duplicated_threashold=0.1), (False, "")),
    (list("ab" * 3), cfg(duplicated_window_size=6, duplicated_threashold=0.3), (True, "aba")),
    (list("ab" * 3), cfg(duplicated_window_size=6, duplicated_threashold="0.3"), (True, "aba")),
    (list("ab" * 3), cfg(duplicated_window_size=6, duplicated_threashold=0.4), (False, "aba")),
    (list("ab" * 3), cfg(duplicated_window_size=6), (False, "aba")),
    (list("ab" * 3), cfg(duplicated_window_size=6, duplicated_threashold="many"), (False, "aba")),
    ([["a"], ["b"], "a", "b", "a", "b"], cfg(duplicated_window_size=6, duplicated_threashold=0.3), (True, "aba")),
    (["x"] + ["y"] * 5, cfg(duplicated_window_size=6, duplicated_threashold=0.2), (False, "xyy")),
    (["x"], cfg(duplicated_window_size=1, duplicated_threashold=0.0), (False, "")),
    (["a"] * 39, cfg(duplicated_window_size=0, duplicated_threashold=0.0), (False, "")),
    (["a"] * 40, cfg(duplicated_window_size=None, duplicated_threashold=0.5), (True, "aaa")),
    # Numbers past every C++ integer and double weigh as the interpreter's.
    (["a"] * 40, cfg(duplicated_window_size=10 ** 30, duplicated_threashold=0.0), (False, "")),
    (list("ab" * 3), cfg(duplicated_window_size=6, duplicated_threashold=10 ** 400), (False, "aba")),
    (list("ab" * 3), cfg(duplicated_window_size=6, duplicated_threashold=-10 ** 400), (True, "aba")),
])
def test_check_substring_repeat_times(rf, window, config, expected):
    assert rf.check_substring_repeat_times(window, config) == expected


def test_repeat_counts_grams_by_their_text_wherever_the_outputs_split_it(rf):
    # "ab"+"c"+"d" and "a"+"bc"+"d" spell one gram; counted against a plain
    # reading of the rule over many small windows of short pieces.
    import random

    def expected(window, threshold):
        grams = ["".join(window[i:i + 3]) for i in range(len(window) - 1)]
        return grams.count(grams[0]) > len(window) * threshold, grams[0]

    pick = random.Random(7)
    pieces = ["a", "b", "ab", "ba", "", "aa", "bab", "词"]
    for _ in range(3000):
        window = [pick.choice(pieces) for _ in range(pick.randint(2, 12))]
        threshold = pick.choice([0.0, 0.1, 0.2, 0.3])
        config = cfg(duplicated_window_size=len(window), duplicated_threashold=threshold)
        assert rf.check_substring_repeat_times(window, config) == expected(window, threshold), window


# --- response variables and source records ---------------------------------------

def doc(content="body", **meta):
    return Document(page_content=content, metadata=meta)


@pytest.mark.parametrize("meta, field, expected", [
    ({"page_number": "7"}, "page_number", 7),
    ({"page_number": " 7 "}, "page_number", 7),
    ({"page_number": "7.5"}, "page_number", 0),
    ({"page_number": 7.9}, "page_number", 7),
    ({}, "page_number", 0),
    ({"image_url": "i1"}, "image_url", ["i1"]),
    ({"image_url": ["i1", "i2"]}, "image_url", ["i1", "i2"]),
    ({"image_url": None}, "image_url", []),
    ({"source": "/data/kb/manual.pdf", "question": "q"}, "title", "manual.pdf"),
    ({"source": "", "question": "q"}, "title", "q"),
    ({"source": "/data/kb/", "question": "q", "title": "t"}, "title", ""),
    ({}, "title", "body"),
    ({"type": "派生指标"}, "metric_type", 1),
    ({"type": "other"}, "metric_type", ""),
    ({"data_type": "tool"}, "knowledge_type", "api"),
    ({"data_type": "external_src"}, "knowledge_type", "external_knowledge"),
    ({"data_type": "doc-chunk"}, "knowledge_type", "doc"),
    ({"data_type": "nope"}, "knowledge_type", "qa"),
    ({}, "knowledge_type", "qa"),
    ({"definition": "", "show_content": "shown"}, "content", "shown"),
    ({"definition": "", "show_content": "", "doc_content": ""}, "content", "body"),
    ({}, "used", True),
])
def test_source_record_fields(rf, meta, field, expected):
    _, sources = rf.make_sources_documents([doc(**meta)])
    assert getattr(sources[0], field) == expected


def test_source_record_keeps_the_image_list_object(rf):
    images = ["i1"]
    _, sources = rf.make_sources_documents(recall_nodes=[doc(image_url=images)])
    assert sources[0].image_url == images


@pytest.mark.parametrize("scores, best", [([], 0), ([0.3, 0.9, 0.9], 0.9), ([0, -1], 0)])
def test_max_relevance(rf, scores, best):
    got, _ = rf.make_sources_documents([doc(score=x) for x in scores])
    assert got == best and type(got) is type(best)


@pytest.mark.parametrize("meta, error", [({"score": "high"}, TypeError), ({"page_number": None}, TypeError),
                                         ({"page_number": [1]}, TypeError)])
def test_source_record_errors(rf, meta, error):
    with pytest.raises(error):
        rf.make_sources_documents([doc(**meta)])


@pytest.mark.parametrize("request_, models", [
    ({"configurable": {"output_llm": "A"}, "output_llm": "B"}, ["A"]),
    ({"configurable": {"output_llm": ""}, "output_llm": "B"}, ["B"]),
    ({"chat_assistant_llm": "C"}, ["C"]),
    ({}, []),
    ({"output_llm": "M", "sql_or_api_analysis_llm": "S1", "configurable": {"sql_or_api_analysis_llm": "S2"}},
     ["M", "S1"]),
    ({"output_llm": "M", "sql_or_api_analysis_llm": "M"}, ["M", "M"]),
])
def test_charge_model_names(rf, request_, models):
    assert rf.charge.invoke(request_)["LLM"] == models


def test_charge_response_variables(rf):
    kinds = ["QaApi"]
    sql = {"sql": "select 1"}
    out = rf.charge.invoke({"recall_nodes": [doc(score=0.4)], "response_type": kinds, "session_id": "s1",
                            "data_source_query_info": sql, "confidence": 0.8})
    assert list(out) == ["response_type", "confidence", "relevance", "sources_documents", "LLM",
                         "external_service", "data_source_query", "session_id"]
    assert out["response_type"] is kinds and out["data_source_query"] is sql and out["session_id"] == "s1"
    assert out["relevance"] == 0.4 and out["confidence"] == 0.8 and out["external_service"] == {}
    bare = rf.charge.invoke({})
    assert bare["session_id"] is None and bare["response_type"] == [] and bare["sources_documents"] == []
    assert bare["relevance"] == 0 and bare["confidence"] == 0
    with pytest.raises(AttributeError):
        rf.charge.invoke({"configurable": None})
    with pytest.raises(TypeError):
        rf.charge.invoke({"recall_nodes": None})


# --- feedback --------------------------------------------------------------------

def src(relevance):
    return SimpleNamespace(relevance=relevance)


@pytest.mark.parametrize("kinds, relevances, entry", [
    (["UNKNOWN", "DbQuery"], [0.99], "recall_missing"),
    ([], [0.95], "similar_answer"),
    ([], [0.5], None),
    (["Metric"], [0.6], "high_quality_answer"),
    ([], [], None),
    ([], [0.2, 0.99], None),
    (["DbQuery"], None, "high_quality_answer"),
    ([], [0.96], "high_quality_answer"),
])
def test_feedback(rf, kinds, relevances, entry):
    from configs.chain.feedback import answer_type_feedback_base as base

    x = {"response_type": kinds, "feedback": ["old"]}
    if relevances is not None:
        x["sources_documents"] = [src(r) for r in relevances]
    assert rf.feedback(x) is x
    assert x["feedback"] == ([base[entry]] if entry else [])


def test_feedback_errors(rf):
    with pytest.raises(KeyError):
        rf.feedback({})
    with pytest.raises(TypeError):
        rf.feedback({"response_type": [], "sources_documents": [src(None)]})


# --- citation filters ----------------------------------------------------------------

def test_filter_by_sup(rf):
    r = {"answer": "a<sup>2</sup> b<sup>3</sup>", "sources_documents": ["s1", "s2", "s3"]}
    assert rf.filter_source_and_format_answer_by_sup(r) is None
    assert r == {"answer": "a b", "sources_documents": ["s2", "s3"]}
    plain = {"answer": "no marks", "sources_documents": ["s1"]}
    rf.filter_source_and_format_answer_by_sup(plain)
    assert plain == {"answer": "no marks", "sources_documents": ["s1"]}


def test_filter_by_mapping(rf):
    r = {"answer": "a<sup>2</sup> b<sup>1</sup>", "sources_documents": ["s1", "s2"]}
    rf.filter_source_and_format_answer_by_mapping(r, {2: 1, 1: 2})
    assert r == {"answer": "a<sup>1</sup> b<sup>2</sup>", "sources_documents": ["s2", "s1"]}
    untouched = {"answer": "a<sup>2</sup>", "sources_documents": ["s1"]}
    rf.filter_source_and_format_answer_by_mapping(untouched, {})
    assert untouched == {"answer": "a<sup>2</sup>", "sources_documents": ["s1"]}


def test_filters_log_and_keep_the_response_on_errors(rf, host_log, monkeypatch):
    r = {"answer": "a<sup>1</sup>", "sources_documents": ["s1"]}
    rf.filter_source_and_format_answer_by_mapping(r, None)
    assert r == {"answer": "a<sup>1</sup>", "sources_documents": ["s1"]}

    def broken(*_):
        raise ValueError("bad index")

    monkeypatch.setattr(rf, "filter_documents_by_indices", broken)
    rf.filter_source_and_format_answer_by_sup(r)
    assert r == {"answer": "a<sup>1</sup>", "sources_documents": ["s1"]}
    errors = [line for line in host_log if line.startswith("ERROR")]
    assert errors[0].startswith("ERROR filter_source_and_format_answer error:") and errors[0].endswith(" mapping:None")
    assert errors[1] == "ERROR filter_source_and_format_answer error:bad index"
    assert not any("format answer cost" in line for line in host_log)
