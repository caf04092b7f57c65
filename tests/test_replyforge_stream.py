"""The streaming answer parser: events, fragments, the final record, on the
real Redis server and langchain-core's fake chat models."""
import asyncio
import json
from types import SimpleNamespace

import pytest
from langchain_core.documents import Document
from langchain_core.messages import AIMessageChunk, HumanMessage
from langchain_core.prompts import ChatPromptTemplate
from langchain_core.runnables import RunnableLambda, RunnableParallel

from reply_fixtures import Notice, base_config, rf, run_parse, rv, texts  # noqa: F401


def msg(content="", reasoning=None, finish=None):
    m = AIMessageChunk(content=content)
    if reasoning is not None:
        m.reasoning_content = reasoning
    if finish:
        m.response_metadata = {"finish_reason": finish}
    return m


def outputs(*items):
    return [{"model_output": i} for i in items]


@pytest.fixture
def redis(redis_db):
    return redis_db


# --- the window, driven directly ---------------------------------------------------

@pytest.mark.parametrize("pieces, cite, fragments", [
    (["Hel", "lo"], False, ["Hel", "lo"]),
    (["\n\nword"], False, ["word"]),
    (["\n", "\nnext"], False, ["next"]),
    (["<", "sup", ">", "1", "</", "sup", ">", "after"], False, ["after"]),
    (["<", "thi", "nk>", "x"], False, ["<think>", "x"]),
    (["<", "thi", "nk>", "x"], True, ["<think>", "x"]),
    (["a", "<", "b"], False, ["a", "<b"]),
    (["<sup>", "x", "y"], False, []),
    (["a", "</th"], False, ["a", "</th"]),
    (["<sup>", "1</sup>。后文"], False, ["。后文"]),
    (["<sup>", "3", "</sup>"], True, ["<sup>1</sup>"]),
    (["见<sup>3</sup>和<sup>5</sup>"], True, ["见<sup>1</sup>和<sup>2</sup>"]),
    (["见<su", "p>3</sup>"], True, ["见", "<sup>1</sup>"]),
    (["x<sup>" + "9" * 70], True, ["x<sup>" + "9" * 70]),
])
def test_window_fragments(rf, redis, pieces, cite, fragments):
    config = base_config(response_subscript_enabled="true" if cite else "false")
    items = run_parse(rf, [rv()] + outputs(*pieces), config)
    assert texts(items) == fragments
    assert items[-1]["answer"] is not None


def test_split_marks_join_to_the_answer_and_keep_sources(rf, redis):
    sources = [Document(page_content=f"d{i}", metadata={"score": 0.1 * i}) for i in (1, 2)]
    _, records = rf.make_sources_documents(sources)
    text = "甲<sup>2</sup>乙<sup>1</sup>丙"
    for i in range(1, len(text)):
        for j in range(i, len(text)):
            pieces = [p for p in (text[:i], text[i:j], text[j:]) if p]
            items = run_parse(rf, [rv(sources_documents=list(records))] + outputs(*pieces),
                              base_config(response_subscript_enabled="true"))
            record = items[-1]
            assert "".join(texts(items)) == record["answer"] == "甲<sup>1</sup>乙<sup>2</sup>丙", pieces
            assert [s["content"] for s in record["sources_documents"]] == ["d2", "d1"]


def test_think_blocks_and_output_kinds(rf, redis, host_log):
    template = ChatPromptTemplate.from_messages([HumanMessage(content="t1"), HumanMessage(content="t2")])
    chunks = outputs(msg("", "R1"), msg("", "R2"), msg("A1"), msg("A2"), msg("both", "why"),
                     msg("lost", finish="length"), msg(""), {"x": 1}, 5, template)
    items = run_parse(rf, [rv()] + chunks, base_config())
    assert items[-1]["answer"] == "<think>R1R2</think>A1A2<think>botht1t2"
    assert "WARNING model output stop by length." in host_log
    assert "WARNING wrong model output content:{'x': 1}" in host_log
    assert "ERROR wrong model output type:<class 'int'>" in host_log


class SilentChunk(AIMessageChunk):
    """A message type of the host's own: its reasoning attribute is a property."""

    @property
    def reasoning_content(self):
        return ""


def test_reasoning_attribute_is_set_as_pydantic_sets_it(rf, redis):
    from pydantic import ConfigDict

    class Strict(AIMessageChunk):
        model_config = ConfigDict(extra="forbid")

    parsed = [msg("a"), msg("b"), msg("", reasoning="r"), msg("c"), SilentChunk(content="d"), msg("e")]
    twins = [m.model_copy(deep=True) for m in parsed]
    for twin in twins:
        if not hasattr(twin, "reasoning_content"):
            twin.reasoning_content = ""
    items = run_parse(rf, [rv()] + outputs(*parsed), base_config())
    assert texts(items) == ["a", "b", "<think>r", "</think>c", "d", "e"]
    assert [m.reasoning_content for m in parsed] == ["", "", "r", "", "", ""]
    for m, twin in zip(parsed, twins):
        assert (m.__pydantic_extra__, m.model_fields_set, m.model_dump()) == \
            (twin.__pydantic_extra__, twin.model_fields_set, twin.model_dump())
    # A type whose hooks refuse the attribute ends the stream with their error.
    with pytest.raises(ValueError, match="reasoning_content"):
        run_parse(rf, [rv()] + outputs(msg("x"), Strict(content="y")), base_config())


def test_stream_logs_its_first_three_releases_with_the_local_time(rf, redis, host_log):
    import datetime
    import re

    before = datetime.datetime.now()
    items = run_parse(rf, [rv()] + outputs("a", "b", "c", "d", "e"), base_config(input={"session_id": "s1"}))
    after = datetime.datetime.now()
    assert texts(items) == ["a", "b", "c", "d", "e"]
    lines = [line for line in host_log if line.startswith("INFO Session: ")]
    stamp = r"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{6})"
    found = [re.fullmatch(rf"INFO Session: s1, Counter: {n}, Timestamp: {stamp}, Text: {t}", line)
             for n, t, line in zip((1, 2, 3), "abc", lines)]
    assert len(lines) == 3 and all(found), lines
    when = [datetime.datetime.strptime(m.group(1), "%Y-%m-%d %H:%M:%S.%f") for m in found]
    assert before <= when[0] <= when[1] <= when[2] <= after


@pytest.mark.parametrize("pieces, spans", [(["\u3000", "\u00a0\n", " "], 0), (["\u3000", "\u00a0x"], 1),
                                           (["\t", "y", "z"], 1)])
def test_span_opens_at_the_first_visible_text(rf, redis, pieces, spans):
    from utils.langfuse_tools import RecordingTrace

    trace = RecordingTrace()
    config = base_config()
    config["metadata"]["langfuse_trace"] = trace
    run_parse(rf, [rv()] + outputs(*pieces), config)
    assert len(trace.spans) == spans and all(s.ended == 1 for s in trace.spans)


def test_merging_response_variables(rf, redis):
    kinds = ["QaApi"]
    items = run_parse(rf, [rv(response_type=kinds, relevance=0.5, extra={"a": 1}),
                           {"response_variables": {"response_type": ["QaApi"], "relevance": 0.25, "extra": {"b": 2},
                                                   "session_id": "s"}, "model_output": "ok"},
                           {"response_variables": {"session_id": None, "extra": 3}}], base_config())
    record = items[-1]
    assert kinds == ["QaApi", "QaApi"]
    assert record["response_type"] == ["QaApi"] and record["relevance"] == 0.75
    assert record["extra"] == 3 and record["session_id"] is None


@pytest.mark.parametrize("bad", [{"response_variables": {"relevance": [1]}}, 7])
def test_unlike_values_and_non_mapping_chunks_end_the_stream(rf, redis, bad):
    with pytest.raises(TypeError):
        run_parse(rf, [rv(), bad], base_config())


# --- events --------------------------------------------------------------------

def test_notices_before_and_after_the_answer(rf, redis):
    metadata = {"debugs": [Notice("debug", "d")], "warnings": [Notice("warning", "w", code=None)],
                "time_stamp": {}}
    config = {"metadata": metadata, "configurable": {}}

    async def late_error():
        yield rv()
        metadata["infos"] = [Notice("info", "later")]
        metadata["errors"] = [Notice("error", "boom", code=9, status=500)]
        yield {"model_output": "text"}

    async def go():
        return [i async for i in rf._astreaming_parse(late_error(), config)]

    items = asyncio.run(go())
    assert items[0] == {"event": "debug", "data": {"status_code": 200, "debug_code": 7, "message": "d"}}
    assert items[1] == {"event": "warning", "data": {"status_code": 200, "warning_code": None, "message": "w"}}
    assert items[2] == "text" and items[3]["answer"] == "text"
    assert items[4]["event"] == "info" and items[5] == {
        "event": "error", "data": {"status_code": 500, "error_code": 9, "message": "boom"}}
    assert metadata.keys() == {"time_stamp"}


@pytest.mark.parametrize("errors, events", [([], 0), ([Notice("error", "e1"), Notice("error", "e2")], 2)])
def test_recorded_errors_end_the_stream_before_any_text(rf, redis, errors, events):
    items = run_parse(rf, [rv()] + outputs("never"), {"metadata": {"errors": errors, "infos": [Notice("info", "i")]}})
    assert [i["event"] for i in items] == ["info"] + ["error"] * events


def test_missing_metadata_is_a_key_error(rf):
    with pytest.raises(KeyError):
        run_parse(rf, [], {})


def test_repetition_ends_with_one_error_event(rf, redis, host_log):
    config = base_config(configurable={"duplicated_window_size": 6, "duplicated_threashold": 0.3})
    config["metadata"]["infos"] = []
    items = run_parse(rf, [rv()] + outputs("<", "a", "b", "a", "b", "a", "b", "tail"), config)
    assert items[:-1] == ["<a", "b", "a", "b", "a"]
    event = items[-1]
    assert event["event"] == "error" and event["data"]["message"] == "检测到重复生成相同文字：aba"
    assert "INFO hit repeat, repeat word is:aba" in host_log


def first_repeat(pieces, size, threshold):
    """Where a plain reading of the rule first hits over the window as it
    slides: (index of the output, the repeated text), or None. A window
    counts once it is full."""
    for n in range(size, len(pieces) + 1):
        window = pieces[n - size:n]
        grams = ["".join(window[i:i + 3]) for i in range(len(window) - 1)]
        if grams and grams.count(grams[0]) > len(window) * threshold:
            return n - 1, grams[0]
    return None


@pytest.mark.parametrize("pieces", [
    ["x", "y", "z"] + ["a", "b"] * 4,
    ["q", "r", "s", "ab", "c", "x", "a", "bc", "x"],
    ["a", "b", "c", "词语", "好", "x", "词", "语好", "x", "tail"],
])
def test_repetition_once_the_window_has_slid(rf, redis, pieces):
    # The hit comes only after the oldest outputs have left the window.
    config = base_config(configurable={"duplicated_window_size": 6, "duplicated_threashold": 0.3})
    config["metadata"]["infos"] = []
    hit, term = first_repeat(pieces, 6, 0.3)
    assert hit >= 6
    items = run_parse(rf, [rv()] + outputs(*pieces), config)
    assert "".join(texts(items)) == "".join(pieces[:hit])
    assert items[-1]["data"]["message"] == "检测到重复生成相同文字：" + term


# --- the final record through a host-like chain -------------------------------------

def host_chain(rf, model):
    """What a host writes: response variables beside the model's stream."""

    return (RunnableParallel(response_variables=rf.charge, model_output=RunnableLambda(lambda x: x["question"]) | model)
            | rf.astreaming_parser)


def test_answer_end_to_end(rf, redis):
    from chat_models import ScriptedChatModel, UsageRecorder
    from utils.langfuse_tools import RecordingTrace

    docs = [Document(page_content="first", metadata={"score": 0.7, "source": "/kb/a.pdf", "image_url": ["img-a"]}),
            Document(page_content="second", metadata={"score": 0.97, "source": "/kb/b.pdf", "image_url": ["img-b"]})]
    model = ScriptedChatModel(pieces=["见", "<sup>2</sup>", "，又见<sup>", "1</sup>。"], reasoning=["想"])
    redis.hset("usage:s-7", "ghost", "")
    redis.hset("thought:s-7", "start", "1")
    trace = RecordingTrace()
    time_stamp = {}
    config = {"input": {"session_id": "s-7"}, "response_subscript_enabled": "true",
              "metadata": {"time_stamp": time_stamp, "infos": [], "langfuse_trace": trace},
              "callbacks": [UsageRecorder("s-7", "chat-small")]}

    async def go():
        return [i async for i in host_chain(rf, model).astream(
            {"question": "q", "recall_nodes": docs, "output_llm": "chat-small", "session_id": "s-7"}, config)]

    items = asyncio.run(go())
    record = items[-1]
    assert texts(items) == ["<think>想", "</think>见", "<sup>1</sup>", "，又见", "<sup>2</sup>。"]
    assert record["answer"] == "<think>想</think>见<sup>1</sup>，又见<sup>2</sup>。"
    assert [s["title"] for s in record["sources_documents"]] == ["b.pdf", "a.pdf"]
    assert record["answer_image_urls"] == ["img-b", "img-a"]
    assert record["feedback"] and record["LLM"] == ["chat-small"]
    cost = record["usage"]["token_cost"]
    assert cost == [{"input_tokens": 12, "output_tokens": 34, "total_tokens": 46, "model_name": "Chat Small",
                     "id": "chat-small"}]
    assert record["usage"]["time_stamp"] is time_stamp
    assert set(time_stamp) >= {"first_char_time", "chain_end_time"}
    assert json.loads(redis.hget("thought:s-7", "end")) == 1
    assert record["thoughts"] == {"start": "1", "end": "1"}
    assert [s.ended for s in trace.spans] == [1] and trace.spans[0].name == "qorStrOutputParser"


def test_recall_missing_answer(rf, redis):
    from configs.chain.feedback import answer_type_feedback_base as base

    items = run_parse(rf, [rv(sources_documents=[SimpleNamespace(relevance=0.2)]),
                           {"model_output": "根据已知信息，无法回答该问题"}], base_config())
    assert items[-1]["feedback"] == [base["recall_missing"]] and items[-1]["sources_documents"] == []


def test_session_from_configurable_input_and_text_form(rf, redis):
    run_parse(rf, [rv()] + outputs("x"), base_config(configurable={"input": {"session_id": 42}}))
    assert redis.hget("thought:42", "end") in (b"1", "1")
    run_parse(rf, [rv()] + outputs("x"), base_config())
    assert redis.hget("thought:default_session_id", "end") in (b"1", "1")


def test_redis_stopped_mid_stream_reaches_the_host_and_the_next_stream_works(rf, redis_url):
    import redis as redis_py

    from services import redis_server, use_redis

    own = redis_server()
    use_redis(own.__enter__())
    got = []

    async def feed():
        yield rv()
        yield {"model_output": "sent"}
        own.__exit__(None, None, None)  # the store goes away while the answer streams
        yield {"model_output": " on"}

    async def go():
        async for item in rf._astreaming_parse(feed(), base_config()):
            got.append(item)

    try:
        with pytest.raises(redis_py.exceptions.ConnectionError):
            asyncio.run(go())
        assert got == ["sent", " on"]
        with redis_server() as again:
            use_redis(again)
            assert run_parse(rf, [rv()] + outputs("again"), base_config())[-1]["answer"] == "again"
    finally:
        use_redis(redis_url)


async def three_outputs():
    yield rv()
    for piece in ("one", "two", "three"):
        yield {"model_output": piece}


@pytest.mark.parametrize("stop", ["aclose", "cancel"])
def test_early_stop_closes_without_reading_redis(rf, redis, monkeypatch, stop):
    calls = []
    monkeypatch.setattr(rf, "hscan_redis_data", lambda *a: calls.append(a) or {})
    monkeypatch.setattr(rf, "getall_redis_data", lambda *a: calls.append(a) or {})

    async def consume(gen, first):
        first.append(await gen.__anext__())
        await asyncio.sleep(3600)

    async def go():
        gen = rf._astreaming_parse(three_outputs(), base_config())
        first = []
        if stop == "aclose":
            first.append(await gen.__anext__())
            await gen.aclose()
        else:
            task = asyncio.ensure_future(consume(gen, first))
            # The first output waits for the thinking mark's Redis write on
            # a worker thread: cancel once the text is out.
            for _ in range(5000):
                if first:
                    break
                await asyncio.sleep(0.001)
            task.cancel()
            with pytest.raises(asyncio.CancelledError):
                await task
            await gen.aclose()
        with pytest.raises(StopAsyncIteration):
            await gen.__anext__()
        return first

    assert asyncio.run(go()) == ["one"] and calls == []


def test_concurrent_streams_do_not_cross(rf, redis):
    n = 50
    for i in range(n):
        redis.hset(f"usage:c{i}", "chat-small", json.dumps({"input_tokens": i, "output_tokens": 1,
                                                            "total_tokens": i + 1}))

    async def one(i):
        async def feed():
            yield rv(session_id=f"c{i}")
            for piece in (f"ans{i}", "-", str(i)):
                await asyncio.sleep(0)
                yield {"model_output": piece}

        return [x async for x in rf._astreaming_parse(feed(), {"metadata": {}, "input": {"session_id": f"c{i}"}})]

    async def go():
        return await asyncio.gather(*(one(i) for i in range(n)))

    for i, items in enumerate(asyncio.run(go())):
        record = items[-1]
        assert record["answer"] == f"ans{i}-{i}" and record["session_id"] == f"c{i}"
        assert record["usage"]["token_cost"][0]["input_tokens"] == i
        assert record["thoughts"] == {"end": "1"}


def test_many_streams_each_record_holds_only_its_own_session(rf, redis):
    """Streams interleaved on one loop, each with its own session id,
    documents, usage and thoughts in Redis: no record carries another's."""
    from chat_models import ScriptedChatModel

    n = 200
    for i in range(n):
        redis.hset(f"usage:m{i}", "chat-small", json.dumps({"input_tokens": i, "output_tokens": 2,
                                                            "total_tokens": i + 2}))
        redis.hset(f"thought:m{i}", "step", f"t{i}")

    async def one(i):
        docs = [Document(page_content=f"doc{i}", metadata={"score": 0.6, "source": f"/kb/s{i}.pdf"})]
        model = ScriptedChatModel(pieces=[f"答{i}", "<sup>1</sup>", "。"])
        config = {"input": {"session_id": f"m{i}"}, "response_subscript_enabled": "true",
                  "metadata": {"time_stamp": {}}}
        return [x async for x in host_chain(rf, model).astream(
            {"question": "q", "recall_nodes": docs, "session_id": f"m{i}"}, config)]

    async def go():
        return await asyncio.gather(*(one(i) for i in range(n)))

    for i, items in enumerate(asyncio.run(go())):
        record = items[-1]
        assert "".join(texts(items)) == record["answer"] == f"答{i}<sup>1</sup>。"
        assert record["session_id"] == f"m{i}"
        assert [s["title"] for s in record["sources_documents"]] == [f"s{i}.pdf"]
        assert record["usage"]["token_cost"][0]["input_tokens"] == i
        assert record["thoughts"] == {"step": f"t{i}", "end": "1"}
