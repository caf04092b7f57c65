"""A hung Redis under many concurrent requests: does the event loop, and
the host's own work on it, keep going?

A redis-server of the probe's own, with the host's Redis time-out at 2 s, is
paused (SIGSTOP) and 200 requests of one asynchronous entry point that reads
Redis start at once on one event loop: the parser's answer stream
(`_astreaming_parse`, which marks the thought at the first output), the
synonyms chain (`chain.ainvoke`, which reads the application's synonym ids)
and `create_vs.ainvoke` (which reads the knowledge base's embedding
binding). Meanwhile it measures

- how long the host's own step, `RunnableLambda(lambda x: x + 1).ainvoke(1)`
  (run on the loop's default executor), takes (goal: within 0.5 s);
- how long one more request under `asyncio.wait_for(..., 1.0)` takes to
  raise TimeoutError (goal: within 1.5 s);
- the loop's longest stall, and how long the 200 take to end, each with a
  Redis error (checked; counted by class). The package's executor runs 64
  calls at once, so the 200 end within four time-outs.

Exit status 1 on a miss. Run it with `.venv/bin/python
bench/probe_hung_redis.py [rounds [entry ...]]` (entries by the names the
lines print; all three by default).
"""
import asyncio
import collections
import os
import pathlib
import signal
import sys
import time
import warnings

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path[:0] = [str(ROOT / "host"), str(ROOT / "tests")]
warnings.filterwarnings("ignore", category=DeprecationWarning)

import redis  # noqa: E402
from langchain_core.runnables import RunnableLambda  # noqa: E402

from services import redis_server, use_redis  # noqa: E402

REQUESTS = 200
TIMEOUT = 2.0
HOST_GOAL, WAIT_FOR_GOAL = 0.5, 1.5


def modules():
    """The three modules, imported with the configuration they read."""
    from embedding_config import install_configs

    install_configs(configurables={"vectorstores": {"Holmvik": {}}, "thoughts": {"wait_time": 2, "max_time": 30}},
                    service={})
    import corvane.nodevault as nodevault
    import corvane.replyforge as rf
    import corvane.synonyms as syn

    return rf, syn, nodevault


def entries(rf, syn, nodevault):
    async def answer(i):
        async def chunks():
            yield {"response_variables": {"session_id": None}}
            yield {"model_output": "answer"}

        config = {"metadata": {"time_stamp": {}}, "configurable": {}, "input": {"session_id": f"p{i}"}}
        return [x async for x in rf._astreaming_parse(chunks(), config)]

    return {
        "parser stream": answer,
        "synonyms chain": lambda i: syn.chain.ainvoke({"app_id": "a", "app_key": f"app:{i}", "question": "q"}),
        "create_vs": lambda i: nodevault.create_vs.ainvoke({"kb_id": f"kb{i}"}),
    }


async def probe(call):
    stall = 0.0
    done = asyncio.Event()

    async def watch():
        nonlocal stall
        while not done.is_set():
            before = time.monotonic()
            await asyncio.sleep(0.005)
            stall = max(stall, time.monotonic() - before)

    watcher = asyncio.ensure_future(watch())
    start = time.monotonic()
    # The request under wait_for goes first, so that it meets the hung store
    # rather than a full connection pool.
    first = asyncio.ensure_future(call(REQUESTS))
    requests = [asyncio.ensure_future(call(i)) for i in range(REQUESTS)]
    limited = asyncio.ensure_future(asyncio.wait_for(first, 1.0))
    await asyncio.sleep(0.1)  # every request is on its way to the store

    began = time.monotonic()
    assert await RunnableLambda(lambda x: x + 1).ainvoke(1) == 2
    host = time.monotonic() - began

    try:
        await limited
        raise AssertionError("wait_for did not raise")
    except asyncio.TimeoutError:
        waited = time.monotonic() - start

    results = await asyncio.gather(*requests, return_exceptions=True)
    ended = time.monotonic() - start
    done.set()
    await watcher
    kinds = collections.Counter(type(r).__name__ for r in results)
    redis_errors = sum(isinstance(r, redis.exceptions.RedisError) for r in results)
    return host, waited, ended, stall, redis_errors, kinds


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    os.environ["CORVANE_REDIS_TIMEOUT"] = str(TIMEOUT)
    missed = False
    with redis_server() as url:
        use_redis(url)
        client = redis.Redis.from_url(url)
        pid = client.info("server")["process_id"]
        client.close()
        calls = entries(*modules())
        chosen = sys.argv[2:] or list(calls)
        print(f"{REQUESTS} requests, Redis paused, time-out {TIMEOUT} s; goals: host step <= {HOST_GOAL} s, "
              f"wait_for(1.0) <= {WAIT_FOR_GOAL} s")
        for name in chosen:
            call = calls[name]
            for _ in range(rounds):
                os.kill(pid, signal.SIGSTOP)
                try:
                    host, waited, ended, stall, errors, kinds = asyncio.run(probe(call))
                finally:
                    os.kill(pid, signal.SIGCONT)
                ok = host <= HOST_GOAL and waited <= WAIT_FOR_GOAL and errors == REQUESTS
                missed = missed or not ok
                print(f"{name:15} host step {host:.3f} s, wait_for raised after {waited:.2f} s, "
                      f"all ended after {ended:.2f} s, longest stall {stall:.3f} s, "
                      f"Redis errors {errors}/{REQUESTS} ({', '.join(f'{k} {n}' for k, n in kinds.items())})"
                      f"{'' if ok else '  MISS'}")
                time.sleep(TIMEOUT)  # the cancelled request's call ends before the next round
    sys.exit(1 if missed else 0)


if __name__ == "__main__":
    main()
