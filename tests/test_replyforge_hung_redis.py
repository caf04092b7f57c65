"""The parser's Redis calls against a hung store (a real redis-server paused
with SIGSTOP): concurrent streams wait out the store's time-out together,
the event loop keeps running meanwhile, and a cancelled stream ends at once:
its call, if it runs, ends within the store's time-out, and one still
waiting for a thread never runs."""
import asyncio
import threading
import time

import pytest
import redis as redis_py

from hung_store import TIMEOUT, pause, ticking  # noqa: F401  (fixture)
from reply_fixtures import base_config, rf, rv  # noqa: F401

# Streams that meet the hung store together.
STREAMS = 8


async def one_answer():
    yield rv()
    yield {"model_output": "answer"}


def pause_after(rf, monkeypatch, name, pause):
    """The helper `name` pauses the store once every stream's call of it
    has returned, so the streams meet the hung store at their next call."""
    real = getattr(rf, name)
    barrier = threading.Barrier(STREAMS, action=pause, timeout=3 * TIMEOUT)

    def helper(*args):
        result = real(*args)
        barrier.wait()
        return result

    monkeypatch.setattr(rf, name, helper)


@pytest.mark.parametrize("hung_at", ["set_thought", "hscan_redis_data", "getall_redis_data"])
def test_streams_wait_for_a_hung_store_together(rf, pause, monkeypatch, hung_at):
    before = {"hscan_redis_data": "set_thought", "getall_redis_data": "hscan_redis_data"}.get(hung_at)
    if before:
        pause_after(rf, monkeypatch, before, pause)
    else:
        pause()

    async def streams():
        async def one(i):
            config = base_config(input={"session_id": f"h{i}"})
            return [x async for x in rf._astreaming_parse(one_answer(), config)]

        return await asyncio.gather(*(one(i) for i in range(STREAMS)), return_exceptions=True)

    start = time.monotonic()
    gap, results = asyncio.run(ticking(streams()))
    elapsed = time.monotonic() - start

    assert all(isinstance(r, redis_py.exceptions.TimeoutError) for r in results), results
    assert elapsed < 2.5 * TIMEOUT, f"{STREAMS} streams took {elapsed:.1f} s"
    assert gap < TIMEOUT / 2, f"the loop stood still for {gap:.2f} s"


def test_a_cancelled_stream_ends_at_once_and_its_call_within_the_time_out(rf, pause, monkeypatch):
    """Cancelled while its call waits on the hung store, the stream ends
    with the cancellation at once; the call ends on its own thread when the
    store's time-out comes, and its outcome goes nowhere."""
    calls = []
    real = rf.set_thought

    def set_thought(*args):
        calls.append("start")
        try:
            return real(*args)
        finally:
            calls.append("end")

    monkeypatch.setattr(rf, "set_thought", set_thought)
    pause()

    async def go():
        async def stream():
            return [x async for x in rf._astreaming_parse(one_answer(), base_config())]

        task = asyncio.ensure_future(stream())
        # Cancel once the call has started on its thread.
        for _ in range(2000):
            if calls:
                break
            await asyncio.sleep(0.005)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        at_cancel = list(calls)
        for _ in range(int(3 * TIMEOUT / 0.01)):
            if len(calls) == 2:
                break
            await asyncio.sleep(0.01)
        return at_cancel, list(calls)

    gap, (at_cancel, after) = asyncio.run(ticking(go()))
    assert at_cancel == ["start"] and after == ["start", "end"]
    assert gap < TIMEOUT / 2


# The package's executor's threads (the README states it), and more streams
# than that, so that some calls wait for one.
THREADS = 64
PAST_THE_EXECUTOR = 100


def test_a_waiting_call_is_dropped_when_its_stream_is_cancelled(rf, monkeypatch):
    """With every thread of the executor held by a call that does not
    return, the streams whose calls wait for a thread end at once when
    cancelled, and their calls never run."""
    release = threading.Event()
    started, ended = [], []

    def set_thought(*args):
        started.append(args[0])
        release.wait(30)
        ended.append(args[0])

    monkeypatch.setattr(rf, "set_thought", set_thought)

    async def until(done):
        for _ in range(3000):
            if done():
                return
            await asyncio.sleep(0.01)

    async def go():
        async def stream(i):
            return [x async for x in rf._astreaming_parse(one_answer(), base_config(input={"session_id": f"q{i}"}))]

        tasks = [asyncio.ensure_future(stream(i)) for i in range(PAST_THE_EXECUTOR)]
        try:
            await until(lambda: len(started) >= THREADS)
            for task in tasks:
                task.cancel()
            done, waiting = await asyncio.wait(tasks, timeout=5)
        finally:
            release.set()
        await until(lambda: len(ended) == len(started))
        return done, waiting

    done, waiting = asyncio.run(go())
    assert not waiting and all(task.cancelled() for task in done)
    assert len(started) == len(ended) == THREADS


def test_calls_run_off_the_loop_in_order_and_in_the_callers_context(rf, redis_db, monkeypatch):
    """Each helper runs on another thread than the loop's, sees the
    caller's context variables, and returns before the next one starts."""
    import contextvars

    request = contextvars.ContextVar("request")
    calls = []

    def watched(name):
        real = getattr(rf, name)

        def helper(*args):
            calls.append((name, "start", threading.get_ident() != loop_thread, request.get(None)))
            try:
                return real(*args)
            finally:
                calls.append((name, "end"))

        monkeypatch.setattr(rf, name, helper)

    for name in ("set_thought", "hscan_redis_data", "getall_redis_data"):
        watched(name)

    async def go():
        request.set("r-1")
        return [x async for x in rf._astreaming_parse(one_answer(), base_config(input={"session_id": "w"}))]

    loop_thread = threading.get_ident()
    record = asyncio.run(go())[-1]
    expected = []
    for name in ("set_thought", "hscan_redis_data", "getall_redis_data"):
        expected += [(name, "start", True, "r-1"), (name, "end")]
    assert calls == expected
    assert record["thoughts"] == {"end": "1"}


def test_without_a_running_loop_the_calls_are_made_in_place(rf, redis_db):
    """A caller driving the parser by hand, with no event loop, still gets
    the whole stream."""
    gen = rf._astreaming_parse(one_answer(), base_config(input={"session_id": "by-hand"}))
    items = []
    while True:
        step = gen.__anext__()
        try:
            while True:
                step.send(None)
        except StopIteration as done:
            items.append(done.value)
        except StopAsyncIteration:
            break
    assert items[0] == "answer" and items[-1]["thoughts"] == {"end": "1"}
