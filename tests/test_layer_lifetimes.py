"""How long the binding layer's coroutine, generator and async-generator
objects keep what they use, and how they end when abandoned: a suspended
frame keeps its function alive, an abandoned object in a reference cycle is
collected and its C++ frame closed, and an event loop closes the streams
still open when it ends. Driven through the test-only probe module."""
import asyncio
import gc
import weakref

import pytest

from corvane import _probe as probe


class Payload:
    pass


def test_a_suspended_coroutine_keeps_the_function_whose_captures_it_reads():
    loop = asyncio.new_event_loop()
    try:
        payload = Payload()
        alive = weakref.ref(payload)
        function = probe.returning(payload)  # a new function; its body's lambda captures the payload
        future = loop.create_future()
        coro = function(future)
        assert coro.send(None) is future
        del function, payload
        gc.collect()
        assert alive() is not None
        future.set_result(None)
        with pytest.raises(StopIteration) as stop:
            coro.send(None)
        assert stop.value.value is alive()
        del coro, stop
        gc.collect()
        assert alive() is None  # and nothing keeps it once the frame is gone
    finally:
        loop.close()


class Pending:
    """An awaitable that never completes and holds whoever awaits it."""

    owner = None

    def __await__(self):
        while True:
            yield self


def _abandon_coroutine(trace):
    pending = Pending()
    coro = probe.await_value(pending, trace)
    pending.owner = coro
    assert coro.send(None) is pending
    return weakref.ref(coro)


def _abandon_generator(trace):
    owner = []
    gen = probe.ticks(owner, trace)
    owner.append(gen)
    assert next(gen) == 0
    return weakref.ref(gen)


def _abandon_async_generator(trace):
    owner = []
    gen = probe.aticks(owner, trace)
    owner.append(gen)
    step = gen.__anext__()
    step.send(None)  # suspended inside asyncio.sleep(0)
    owner.append(step)
    return weakref.ref(gen)


@pytest.mark.parametrize("abandon, unwound", [
    (_abandon_coroutine, "unwound"), (_abandon_generator, "closed"), (_abandon_async_generator, "closed")])
def test_an_abandoned_object_in_a_reference_cycle_is_collected_and_its_frame_unwinds(abandon, unwound):
    trace = []
    alive = abandon(trace)
    gc.collect()
    assert alive() is None
    assert trace == [unwound]


def test_an_event_loop_closes_async_generators_left_open():
    kept_trace, dropped_trace, kept = [], [], []

    async def main():
        gen = probe.aecho(kept_trace)
        assert await gen.__anext__() == "ready"
        kept.append(gen)  # still referenced when the loop shuts down
        dropped = probe.aecho(dropped_trace)
        assert await dropped.__anext__() == "ready"
        del dropped  # finalised while the loop runs: the loop closes it
        await asyncio.sleep(0)

    asyncio.run(main())
    assert kept_trace == ["closed"] and dropped_trace == ["closed"]


def test_first_iteration_calls_the_async_generator_hooks_once():
    import sys

    seen = []
    old = sys.get_asyncgen_hooks()
    sys.set_asyncgen_hooks(firstiter=lambda g: seen.append(("first", id(g))),
                           finalizer=lambda g: seen.append(("final", g)))
    try:
        gen = probe.aecho([])
        assert seen == []
        with pytest.raises(StopIteration, match="ready"):
            gen.__anext__().send(None)
        assert seen == [("first", id(gen))]
        gen.asend(None).close()
        assert len(seen) == 1
    finally:
        sys.set_asyncgen_hooks(*old)
    gen_id = id(gen)
    del gen
    gc.collect()
    assert seen[1][0] == "final" and id(seen[1][1]) == gen_id  # handed over unfinished, to be closed
    seen.pop()[1].aclose().close()


@pytest.mark.parametrize("make, name, kind", [
    (lambda: probe.double_later(1), "double_later", "coroutine"),
    (lambda: probe.upper_each([]), "upper_each", "generator"),
    (lambda: probe.aupper([]), "aupper", "async_generator"),
])
def test_objects_carry_the_names_of_their_function(make, name, kind):
    obj = make()
    assert obj.__name__ == obj.__qualname__ == name
    assert repr(obj) == f"<{kind} object {name}>"
