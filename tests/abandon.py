"""Abandoned rounds: a step left suspended in a reference cycle, as a host
leaves it when a gathered sibling step fails and it closes its event loop,
and whether the collector frees it."""
import asyncio
import contextlib
import gc
import sys
import weakref

import pytest


class SiblingFailed(Exception):
    pass


def abandon(start):
    """Gathers `start(wait)` with a sibling that fails once the step waits in
    `wait()` (a coroutine that never ends), then closes the loop with the
    step still pending: task -> step -> ... -> wait() -> future -> done
    callback -> task. Weak references to the step's task and to the loop."""
    loop = asyncio.new_event_loop()
    loop.set_exception_handler(lambda loop, context: None)  # "Task was destroyed but it is pending!"
    never, reached = loop.create_future(), loop.create_future()

    async def wait():
        reached.set_result(None)
        await never

    async def sibling():
        await reached
        raise SiblingFailed

    task = loop.create_task(start(wait))
    with pytest.raises(SiblingFailed):
        loop.run_until_complete(asyncio.gather(task, sibling()))
    assert not task.done()
    loop.close()
    return weakref.ref(task), weakref.ref(loop)


@contextlib.contextmanager
def reported():
    """The errors reported as unraisable meanwhile (a finaliser's), as texts."""
    seen, old = [], sys.unraisablehook
    sys.unraisablehook = lambda u: seen.append(f"{u.exc_type.__name__}: {u.exc_value} in {u.object!r}")
    try:
        yield seen
    finally:
        sys.unraisablehook = old


def collected(refs):
    """Whether one collection frees what `refs` point to, with no error
    reported on the way."""
    with reported() as unraisable:
        gc.collect()
    assert unraisable == []
    return all(ref() is None for ref in refs)
