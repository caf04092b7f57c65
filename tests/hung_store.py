"""A Redis server that hangs, and a watch on the event loop meanwhile.

Use them from a test module with
    from hung_store import TIMEOUT, pause, ticking  # noqa: F401  (fixture)

- `pause`: a redis-server of the test's own behind the host's helpers, with
  a Redis time-out of TIMEOUT seconds; calling the fixture's value pauses the
  server (SIGSTOP). It is always resumed, and the session's server put back,
  at the end.
- `ticking(until)`: the largest gap between the loop's turns while the
  awaitable `until` runs, and its result.
"""
import asyncio
import os
import signal
import time

import pytest
import redis as redis_py

TIMEOUT = 2.0


@pytest.fixture
def pause(redis_url, monkeypatch):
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
    largest = 0.0
    task = asyncio.ensure_future(until)
    while not task.done():
        before = time.monotonic()
        await asyncio.sleep(0.005)
        largest = max(largest, time.monotonic() - before)
    return largest, task.result()
