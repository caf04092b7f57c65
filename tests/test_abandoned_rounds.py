"""Requests abandoned half-way, as a host leaves them when a gathered sibling
step fails and it closes its event loop: a module's coroutine or stream is
left suspended inside a reference cycle (task -> step -> awaited coroutine ->
future -> done callback -> task). The collector frees such a round, the
closed loop with it, as it frees a Python step of the same shape; a stream
freed so runs none of its end-of-stream work; and rounds leave nothing
behind however many there are."""
import gc
from types import SimpleNamespace

import pytest

from abandon import abandon, collected, reported
from app.admin_operation import set_global_config_info
from embedding_config import embedding_service, embeddings_module  # noqa: F401  (fixtures)
from reply_fixtures import base_config, rf, rv  # noqa: F401
from tabulon_fixtures import tabulon  # noqa: F401

# --- the steps and their Python twins ----------------------------------------------

class Client:
    """An embedding client whose calls wait for ever."""

    def __init__(self, wait):
        self.wait = wait

    async def aembed_query(self, text):
        return await self.wait()

    async def aembed_documents(self, texts):
        return await self.wait()


async def py_embed_query(inputs):
    query, model = inputs["query"], inputs["model"]
    pending = model.aembed_documents(query) if type(query) is list else model.aembed_query(query)
    return await pending


def embedding(embed, query):
    return lambda wait: embed({"query": query, "model": Client(wait)})


async def py_parse(chunks, config):
    trace, span, answer = config["metadata"]["langfuse_trace"], None, ""
    async for chunk in chunks:
        output = chunk.get("model_output")
        if output:
            span = span or trace.span(name="parser")
            answer += output
            yield output
    span.end()
    yield {"answer": answer}


def parsing(parse, trace=None, seen=None):
    """A stream that gave its first text and waits for the next chunk;
    `seen` learns what it yields."""
    from utils.langfuse_tools import RecordingTrace

    async def start(wait):
        async def source():
            yield rv()
            yield {"model_output": "partial answer"}
            await wait()
            yield {"model_output": "never read"}

        config = base_config()
        config["metadata"]["langfuse_trace"] = RecordingTrace() if trace is None else trace
        async for item in parse(source(), config):
            if seen is not None:
                seen.append(item)

    return start


def block(length, name, *extra):
    """Table metadata whose schema block is `length` characters long."""
    head = len(f"\n表名:{name}, 字段名及定义：\n")
    return ["", {"c" * (length - head - 1): ""}, *extra]


async def py_schema(chunks):
    meta = None
    async for chunk in chunks:
        meta = chunk.get("data_src_data", meta)
    for name, entry in list(meta.items()):
        yield {"table_names": [name], "columns": list(entry[1])}


def schema_on_source(schema):
    """Waiting for the source's next chunk."""

    async def start(wait):
        async def source():
            yield {"other": 1}
            await wait()
            yield {}

        return [b async for b in schema(source())]

    return start


def schema_at_batch(schema):
    """A batch handed out, its metadata holding what the consumer waits in."""

    async def start(wait):
        async def source():
            yield {"data_src_data": {"d.a": block(3000, "d.a", wait), "d.b": block(2000, "d.b"),
                                     "d.c": block(500, "d.c")}}

        async for _ in schema(source()):
            await wait()

    return start


async def py_shaping(chunks, config):
    async for chunk in chunks:
        if chunk.get("sql_data"):
            chunk["data_source_query_info"] = {"sql": chunk.get("sql", "")}
            yield chunk


def shaping_on_source(shape):
    async def start(wait):
        async def source():
            yield {"sql_data": [1]}
            await wait()
            yield {"sql_data": [2]}

        return [c async for c in shape(source(), None)]

    return start


def shaping_at_chunk(shape):
    async def start(wait):
        async def source():
            yield {"sql_data": [1], "held": wait}

        async for _ in shape(source(), None):
            await wait()

    return start


@pytest.fixture
def steps(embeddings_module, rf, tabulon, redis_db, host_log):
    set_global_config_info("table_max_length", None)
    return SimpleNamespace(embed_query=embeddings_module.embed_query.afunc, parse=rf._astreaming_parse,
                           schema=tabulon.get_table_schema, shape=tabulon.make_sql_chain_metadata_response)


# name -> the round of the module's step, and of its Python twin
ROUNDS = {
    "query embedding": lambda s: (embedding(s.embed_query, "a text"), embedding(py_embed_query, "a text")),
    "batch embedding": lambda s: (embedding(s.embed_query, ["a", "b"]), embedding(py_embed_query, ["a", "b"])),
    "answer stream": lambda s: (parsing(s.parse), parsing(py_parse)),
    "table schema, on its source": lambda s: (schema_on_source(s.schema), schema_on_source(py_schema)),
    "table schema, at a batch": lambda s: (schema_at_batch(s.schema), schema_at_batch(py_schema)),
    "answer record, on its source": lambda s: (shaping_on_source(s.shape), shaping_on_source(py_shaping)),
    "answer record, at a chunk": lambda s: (shaping_at_chunk(s.shape), shaping_at_chunk(py_shaping)),
}


@pytest.mark.parametrize("name", ROUNDS)
def test_an_abandoned_round_is_collected_like_its_python_twin(steps, name):
    ours, python = ROUNDS[name](steps)
    assert collected(abandon(python))
    assert collected(abandon(ours))


@pytest.mark.parametrize("name", ROUNDS)
def test_abandoned_rounds_leave_nothing_behind(steps, name):
    start = ROUNDS[name](steps)[0]
    abandon(start)  # the first round fills what is made once
    gc.collect()
    before = len(gc.get_objects())
    with reported() as unraisable:
        for _ in range(2000):
            abandon(start)
        gc.collect()
    assert len(gc.get_objects()) - before < 100
    assert unraisable == []


def redis_calls(redis_db):
    return sum(stat["calls"] for name, stat in redis_db.info("commandstats").items() if name != "cmdstat_info")


def test_a_collected_stream_ends_nothing(steps, redis_db):
    from utils.langfuse_tools import RecordingTrace

    trace, seen = RecordingTrace(), []
    refs = abandon(parsing(steps.parse, trace, seen))
    calls = redis_calls(redis_db)
    assert collected(refs)
    assert seen == ["partial answer"]  # no record, no events
    assert len(trace.spans) == 1 and trace.spans[0].ended == 0
    assert redis_calls(redis_db) == calls
