"""The parser's Redis calls against a hung store (a real redis-server paused
with SIGSTOP): concurrent streams wait out the store's time-out together,
the event loop keeps running meanwhile, and no call outlives its stream."""
import asyncio
import os
import signal
import threading
import time

import pytest
import redis as redis_py

from reply_fixtures import base_config, rf, rv  # noqa: F401

TIMEOUT = 2.0
# As wide as the loop's default executor, so every stream's call runs at once.
STREAMS = min(8, (os.cpu_count() or 1) + 4)


@pytest.fixture
def pause(redis_url, monkeypatch):
    """A redis-server of the test's own behind the host's helpers, with a
    short time-out; calling the fixture's value pauses the server. It is
    always resumed, and the session's server put back, at the end."""
    from services import redis_server, use_redis

    monkeypatch.setenv("CORVANE_REDIS_TIMEOUT", str(TIMEOUT))
    with redis_server() as url:
        client = redis_py.Redis.from_url(url)
        pid = client.info("server")["process_id"]
        client.close()
        use_redis(url)
        try:
            yield lambda: os.kill(pid, signal.SIGSTOP)
        finally:
            os.kill(pid, signal.SIGCONT)
            use_redis(redis_url)


async def ticking(until):
    """The largest gap between the loop's turns while `until` runs."""
    largest = 0.0
    task = asyncio.ensure_future(until)
    while not task.done():
        before = time.monotonic()
        await asyncio.sleep(0.005)
        largest = max(largest, time.monotonic() - before)
    return largest, task.result()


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


def test_a_cancelled_stream_ends_after_its_call(rf, pause, monkeypatch):
    """Cancelled while its call waits on the hung store, the stream ends
    with the cancellation once the call has returned, not before."""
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
        seen = list(calls)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        return seen, list(calls)

    gap, (seen, after) = asyncio.run(ticking(go()))
    assert seen == ["start"] and after == ["start", "end"]
    assert gap < TIMEOUT / 2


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
