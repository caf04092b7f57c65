"""How long the binding layer's coroutine, generator and async-generator
objects keep what they use, and how they end when abandoned: a suspended
frame keeps its function alive, an abandoned object in a reference cycle is
collected and its C++ frame closed, whatever its body keeps across the
suspension, and an event loop closes the streams still open when it ends.
Driven through the test-only probe module."""
import asyncio
import gc
import weakref

import pytest

from abandon import abandon, collected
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


# Python twins of the probe bodies below: the same locals across the same
# suspensions.
async def py_await_made(factory):
    pending = factory()
    return await pending


async def py_await_made_nested(factory):
    return await py_await_made(factory)


async def py_aupper(chunks):
    async for chunk in chunks:
        yield chunk.upper()


def py_upper_each(chunks):
    for chunk in chunks:
        yield chunk.upper()


def awaiting(await_made):
    """Suspended on what it made, which waits in the round's future."""
    return abandon(await_made)


def on_source(aupper):
    """Waiting in its source, which waits in the round's future."""

    async def start(wait):
        async def source():
            yield "a"
            await wait()

        return [c async for c in aupper(source())]

    return abandon(start)


def at_item(aupper):
    """Suspended at an item while its consumer waits; its source's frame
    holds what the consumer waits in."""

    async def start(wait):
        async def source():
            held = wait
            yield "a"
            yield held

        async for _ in aupper(source()):
            await wait()

    return abandon(start)


def iterating(upper_each):
    """At an item of a list that holds the generator itself."""
    chunks = ["a", "b"]
    gen = upper_each(chunks)
    assert next(gen) == "A"
    chunks.append(gen)
    return (weakref.ref(gen),)


@pytest.mark.parametrize("ours, python, abandoned", [
    (probe.await_made, py_await_made, awaiting),
    (probe.await_made_nested, py_await_made_nested, awaiting),
    (probe.aupper, py_aupper, on_source),
    (probe.aupper, py_aupper, at_item),
    (probe.upper_each, py_upper_each, iterating),
], ids=["coroutine", "nested coroutine", "async generator on its source", "async generator at an item",
        "generator"])
def test_what_a_suspended_body_keeps_is_collected_as_in_its_python_twin(ours, python, abandoned):
    assert collected(abandoned(python))
    assert collected(abandoned(ours))


@pytest.mark.parametrize("await_made", [py_await_made, probe.await_made])
def test_close_closes_the_awaited_coroutine_even_one_already_closed(await_made):
    """The collector closes the members of a cycle in any order: a coroutine
    whose awaited coroutine went first still closes quietly."""
    loop = asyncio.new_event_loop()
    try:
        future = loop.create_future()

        async def inner():
            await future

        awaited = inner()
        coro = await_made(lambda: awaited)
        assert coro.send(None) is future
        awaited.close()
        coro.close()
        with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
            coro.send(None)
    finally:
        loop.close()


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
