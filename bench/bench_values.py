"""corvane.values' value runnables against the same runnable written in Python.

The configurable wrapper makes a new value runnable on every call that
configures a value, and the prompt chain runs ten such wrappers per call, so
making and invoking one is on every request's path. corvane side:
`RunnableValue` made, made and invoked, and wrapped by
`create_single_config_runnable` and `create_config_runnable` (a configured
value). Peer: what a host writes without corvane, a `RunnableSerializable`
with the same fields whose `invoke` casts the value, stores it and sets the
name, made the usual way (pydantic validates it) and wrapped by
`configurable_fields` with the same declarations. The outputs and names are
checked equal, the two run interleaved in batches of calls (alternating
which goes first), and each figure is the median time per call, with the
ratio of the medians. Goal: at most 1.0 wherever a value runnable is made
(exit status 1 on a miss). Run with the package installed:

    .venv/bin/python bench/bench_values.py [--rounds N]
"""
import argparse
import os
import pathlib
import statistics
import sys
import time
from typing import Callable, List, Optional

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "host"))
os.environ.setdefault("CORVANE_HOST_LOG_LEVEL", "20")

from langchain_core.runnables import (  # noqa: E402
    ConfigurableField,
    ConfigurableFieldSingleOption,
    RunnableSerializable,
)

from corvane.values import RunnableValue, create_config_runnable, create_single_config_runnable  # noqa: E402

BATCH = 200
OPTIONS = {"a": "值A", "b": "值B"}
GOAL = 1.0


class Value(RunnableSerializable):
    value: Optional[str] = None
    values: Optional[List[Optional[str]]] = []
    dict_values: Optional[List[Optional[str]]] = []
    cast_fn: Optional[Callable] = None

    def invoke(self, input, config=None, **kwargs):
        cast = self.cast_fn or str
        self.cast_fn = cast
        self.value = cast(self.value)
        self.name = "set_value:" + str(self.value)[:10]
        return self.value


def cases():
    """(name, corvane call, peer call, whether it makes a value runnable)."""
    ours_single = create_single_config_runnable("Slot", "slot", "a", OPTIONS, "", str)
    peer_single = Value(cast_fn=str).configurable_fields(
        value=ConfigurableFieldSingleOption(id="slot", name="Slot", options=OPTIONS, default="a", description=""))
    ours_free = create_config_runnable("Text", "text", "默认", "", str)
    peer_free = Value(value="默认", cast_fn=str).configurable_fields(
        value=ConfigurableField(id="text", name="Text", description=""))
    configured = {"configurable": {"text": "给定的文本"}}
    return [
        ("made", lambda: RunnableValue(value="x", cast_fn=str), lambda: Value(value="x", cast_fn=str), True),
        ("made and invoked", lambda: RunnableValue(value="x", cast_fn=str).invoke(None),
         lambda: Value(value="x", cast_fn=str).invoke(None), True),
        ("single option", lambda: ours_single.invoke(None), lambda: peer_single.invoke(None), True),
        ("configured value", lambda: ours_free.invoke(None, configured),
         lambda: peer_free.invoke(None, configured), True),
        ("default value", lambda: ours_free.invoke(None), lambda: peer_free.invoke(None), False),
    ]


def check_equal():
    for name, ours, peer, _ in cases():
        a, b = ours(), peer()
        if name == "made":
            assert (a.value, a.cast_fn, a.model_fields_set) == (b.value, b.cast_fn, b.model_fields_set), name
        else:
            assert a == b and type(a) is type(b), name
    made_ours, made_peer = RunnableValue(value="12345678901234"), Value(value="12345678901234")
    assert made_ours.invoke(None) == made_peer.invoke(None) and made_ours.name == made_peer.name


def per_call(fn):
    start = time.perf_counter()
    for _ in range(BATCH):
        fn()
    return (time.perf_counter() - start) / BATCH


def interleaved(ours, peer, rounds):
    samples = ([], [])
    for i in range(rounds):
        order = ((0, ours), (1, peer)) if i % 2 == 0 else ((1, peer), (0, ours))
        for side, fn in order:
            samples[side].append(per_call(fn))
    return tuple(map(statistics.median, samples))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=60)
    args = parser.parse_args()
    check_equal()
    missed = False
    print(f"{'per call':<20}{'corvane':>12}{'peer':>12}{'ratio':>8}")
    for name, ours, peer, makes in cases():
        interleaved(ours, peer, 5)  # warm-up
        ours_s, peer_s = interleaved(ours, peer, args.rounds)
        ratio = ours_s / peer_s
        missed |= makes and ratio > GOAL
        print(f"{name:<20}{ours_s * 1e6:>9.2f} us{peer_s * 1e6:>9.2f} us{ratio:>8.2f}")
    if missed:
        print(f"a value runnable made at more than {GOAL}x the peer's time")
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())
