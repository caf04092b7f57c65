"""Every Redis read the package makes from a coroutine runs on the
package's own executor: with the store hung (a real redis-server paused with
SIGSTOP) the event loop keeps running, and so do the host's own steps on the
loop's default executor; each read is made in turn, in the caller's context,
as a synchronous call would make it."""
import asyncio
import contextvars
import json
import os
import threading

import pytest
import redis as redis_py
from langchain_core.runnables import RunnableLambda

from hung_store import TIMEOUT, pause, ticking  # noqa: F401  (fixture)
from reply_fixtures import base_config, rf, rv  # noqa: F401  (fixture)
from synonym_fixtures import syn  # noqa: F401  (fixture)
from vault_fixtures import *  # noqa: F401,F403  (fixtures)
from vault_fixtures import make_chunk_collection

# One call more than the loop's default executor has threads, and a few.
CALLS = min(32, (os.cpu_count() or 1) + 4) + 4


async def answer_stream(rf, i):
    async def chunks():
        yield rv()
        yield {"model_output": "answer"}

    return [x async for x in rf._astreaming_parse(chunks(), base_config(input={"session_id": f"s{i}"}))]


def history(i):
    return [{"role": "human", "content": f"t1 {i}"}]


# Each asynchronous entry point that reads Redis: the fixture of its module,
# the i-th call, and what that call reads, in order.
ENTRIES = {
    "replyforge-stream": ("rf", answer_stream, None),
    "synonyms-chain": (
        "syn", lambda syn, i: syn.chain.ainvoke({"app_id": "a", "app_key": f"app:{i}", "question": f"t1 {i}"}),
        lambda i: [("get_redis_data", f"app:{i}", "synonym_ids"), ("get_redis_data", "synonyms", "1"),
                   ("get_redis_data", "synonyms", "kb2")]),
    "synonyms-history-chain": (
        "syn", lambda syn, i: syn.synonym_history_detect_chain.ainvoke({"app_key": f"app:{i}", "history": history(i)}),
        lambda i: [("get_redis_data", f"app:{i}", "synonym_ids"), ("get_redis_data", "synonyms", "1"),
                   ("get_redis_data", "synonyms", "kb2")]),
    "synonyms-every-record": (
        "syn", lambda syn, i: syn.chain.ainvoke({"app_id": "a", "app_key": "app", "synonym_ids": [-1],
                                                 "question": f"t1 {i}"}),
        lambda i: [("getall_redis_data", "synonyms")]),
    "nodevault-create_vs": (
        "vault", lambda vault, i: vault.create_vs.ainvoke({"kb_id": f"kb{i}"}),
        lambda i: [("get_redis_data", f"knowledge_base:kb{i}", "embedding_model", {})]),
}


@pytest.mark.parametrize("entry", ENTRIES)
def test_the_loop_and_the_host_run_while_the_store_hangs(request, pause, entry):
    name, call, _ = ENTRIES[entry]
    module = request.getfixturevalue(name)
    pause()

    async def go():
        calls = [asyncio.ensure_future(call(module, i)) for i in range(CALLS)]
        await asyncio.sleep(0.2)  # every call is on its way to the store
        host = await RunnableLambda(lambda x: x + 1).ainvoke(1)
        waiting = sum(not c.done() for c in calls)
        return host, waiting, await asyncio.gather(*calls, return_exceptions=True)

    gap, (host, waiting, results) = asyncio.run(ticking(go()))
    assert all(isinstance(r, redis_py.exceptions.TimeoutError) for r in results), results
    assert host == 2 and waiting == CALLS, f"the host's step waited for {CALLS - waiting} calls"
    assert gap < TIMEOUT / 2, f"the loop stood still for {gap:.2f} s"


@pytest.mark.parametrize("entry", [e for e in ENTRIES if ENTRIES[e][2]])
def test_reads_run_off_the_loop_in_turn_in_the_callers_context(request, redis_db, monkeypatch, entry):
    name, call, reads = ENTRIES[entry]
    module = request.getfixturevalue(name)
    redis_db.hset("synonyms", mapping={"1": json.dumps([{"word": "T", "synonyms": ["t1"]}]),
                                       "kb2": json.dumps([{"word": "K", "synonyms": ["k1"]}])})
    redis_db.hset("app:0", "synonym_ids", json.dumps([1, "kb2"]))
    if name == "vault":
        make_chunk_collection("kb0")
    caller = contextvars.ContextVar("caller")
    seen = []

    for helper in ("get_redis_data", "getall_redis_data"):
        real = getattr(module, helper, None)
        if real is None:
            continue

        def watched(*args, real=real, helper=helper):
            seen.append(((helper,) + args, threading.get_ident() != loop_thread, caller.get(None)))
            try:
                return real(*args)
            finally:
                seen.append("end")

        monkeypatch.setattr(module, helper, watched)

    async def go():
        caller.set("c-0")
        return await call(module, 0)

    loop_thread = threading.get_ident()
    result = asyncio.run(go())
    expected = []
    for read in reads(0):
        expected += [(read, True, "c-0"), "end"]
    assert seen == expected
    if name == "syn":
        assert "T 0" in json.dumps(result, ensure_ascii=False)
    else:
        assert [store.collection_name for store in result] == ["kb0"]


def test_closing_a_body_cancels_its_reads_future(syn, monkeypatch):
    """A coroutine closed (not cancelled) while its read is under way, as a
    host closes one it abandons, cancels the read's future."""
    release = threading.Event()
    monkeypatch.setattr(syn, "get_redis_data", lambda *args: release.wait(30))

    async def go():
        coroutine = syn.init_synonym_word_actree({"app_key": "app:1", "question": "q"}, {})
        future = coroutine.send(None)
        try:
            coroutine.close()
            return future.cancelled()
        finally:
            release.set()

    assert asyncio.run(go())
