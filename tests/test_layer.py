"""The binding layer as LangChain and the interpreter see it: the four kinds
of C++ function, their signatures, argument errors, the coroutine protocols
(send/throw/close, asend/athrow/aclose, cancellation) and classes made at
import. Driven through the test-only probe module and the public modules."""
import asyncio
import copy
import inspect
import subprocess
import sys

import pytest
from langchain_core.runnables import (
    ConfigurableField,
    RunnableGenerator,
    RunnableLambda,
    RunnableSerializable,
    chain,
)
from langchain_core.runnables.utils import accepts_config

from corvane import _probe as probe
from corvane import values

KINDS = {"coroutine": inspect.iscoroutinefunction, "async generator": inspect.isasyncgenfunction,
         "generator": inspect.isgeneratorfunction}


@pytest.mark.parametrize(
    "fn, kind",
    [(probe.echo, None), (probe.double_later, "coroutine"), (probe.aupper, "async generator"),
     (probe.upper_each, "generator")],
)
def test_each_kind_is_recognised_and_no_other(fn, kind):
    assert inspect.isfunction(fn)
    assert {name for name, test in KINDS.items() if test(fn)} == ({kind} if kind else set())


def test_signature_names_defaults_and_annotation_texts():
    sig = inspect.signature(values.create_config_runnable)
    assert [(p.name, p.annotation) for p in sig.parameters.values()] == [
        ("name", "str"), ("id", "str"), ("default", "str"), ("description", "Union[str, None]"),
        ("cast_fn", "callable")]
    assert values.create_config_runnable.__name__ == "create_config_runnable"
    assert values.create_config_runnable.__module__ == "corvane.values"
    assert inspect.signature(probe.echo).parameters["config"].default is None
    assert accepts_config(probe.echo) and not accepts_config(probe.upper_each)


def test_argument_binding_fills_each_kind():
    assert probe.keywords(1) == (1, 2, (), 3, {})
    assert probe.keywords(1, 5, 6, 7, c=8, d=9) == (1, 5, (6, 7), 8, {"d": 9})
    built = "".join(["in", "put"])  # equal to the parameter name, not the same object
    assert probe.echo(**{built: 1})["input"] == 1
    assert probe.keywords(*[1, 2, 3], **{"c": 4}) == (1, 2, (3,), 4, {})


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: probe.keywords(), r"keywords\(\) missing 1 required positional argument: 'a'"),
        (lambda: probe.keywords(1, a=2), r"keywords\(\) got multiple values for argument 'a'"),
        (lambda: probe.echo(1, 2, 3), r"echo\(\) takes from 1 to 2 positional arguments but 3 were given"),
        (lambda: probe.echo(1, other=2), r"echo\(\) got an unexpected keyword argument 'other'"),
        (lambda: values.create_config_runnable("a", "b"),
         r"missing 3 required positional arguments: 'default', 'description', and 'cast_fn'"),
    ],
)
def test_argument_errors(call, message):
    with pytest.raises(TypeError, match=message):
        call()


def test_a_body_taking_another_count_than_declared_is_a_system_error():
    with pytest.raises(SystemError, match=r"Args::take<2>\(\) on a function with 1 parameter$"):
        probe.miscounted(1)


def test_plain_function_under_runnable_lambda_and_chain_decorator():
    out = RunnableLambda(probe.echo).invoke("q", {"tags": ["t"]})
    assert out["input"] == "q" and out["config"]["tags"] == ["t"]
    assert chain(probe.echo).invoke("q")["input"] == "q"


async def test_coroutine_function_under_langchain():
    assert await RunnableLambda(probe.double_later).ainvoke(21) == 42
    assert await chain(probe.double_later).ainvoke("ab") == "abab"
    assert await probe.nested(3) == (3, 3)


async def test_awaited_python_errors_reach_the_caller_and_can_be_caught_in_cpp():
    async def fails(exc):
        raise exc

    with pytest.raises(KeyError, match="missing"):
        await probe.await_value(fails(KeyError("missing")))
    assert await probe.await_or(fails(ValueError("x")), "fallback") == "fallback"
    with pytest.raises(TypeError):
        await probe.await_or(fails(TypeError("not caught")), "fallback")


async def test_cancellation_passes_through_and_unwinds_the_cpp_frame():
    trace = []
    task = asyncio.ensure_future(probe.await_value(asyncio.sleep(30), trace))
    await asyncio.sleep(0)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert trace == ["unwound"]


def test_coroutine_send_throw_close_protocol():
    loop = asyncio.new_event_loop()
    try:
        future = loop.create_future()
        trace = []
        coro = probe.await_value(future, trace)
        with pytest.raises(TypeError, match="just-started coroutine"):
            coro.send(1)
        assert coro.send(None) is future  # the awaited future goes out to the loop
        future.set_result("done")
        with pytest.raises(StopIteration) as stop:
            coro.send(None)
        assert stop.value.value == "done" and trace == ["unwound"]
        with pytest.raises(RuntimeError, match="cannot reuse"):
            coro.send(None)

        coro = probe.await_value(loop.create_future(), trace)
        coro.send(None)
        with pytest.raises(ZeroDivisionError):
            coro.throw(ZeroDivisionError)
        coro = probe.await_value(loop.create_future(), trace)
        coro.send(None)
        coro.close()
        assert trace == ["unwound"] * 3
    finally:
        loop.close()


async def test_async_generator_under_runnable_generator():
    chunks = [c async for c in RunnableGenerator(probe.aupper).astream("abc")]
    assert "".join(chunks) == "ABC"
    assert await RunnableGenerator(probe.aupper).ainvoke("xy") == "XY"


class Pieces:
    """An async iterator whose __anext__ answers at once: the next piece, or
    `end` raised from the call itself, before anything is awaited."""

    def __init__(self, pieces, end):
        self.pieces, self.end = list(pieces), end

    def __aiter__(self):
        return self

    def __anext__(self):
        if not self.pieces:
            raise self.end
        future = asyncio.get_running_loop().create_future()
        future.set_result(self.pieces.pop(0))
        return future


async def test_async_generator_reads_its_input_as_async_for_does():
    assert [c async for c in probe.aupper(Pieces("ab", StopAsyncIteration))] == ["A", "B"]
    with pytest.raises(ValueError, match="broken"):
        [c async for c in probe.aupper(Pieces("ab", ValueError("broken")))]


async def test_async_generator_asend_athrow_aclose():
    trace = []
    gen = probe.aecho(trace)
    assert await gen.__anext__() == "ready"
    assert await gen.asend("one") == "one"
    assert await gen.athrow(ValueError("x")) == "caught"
    assert await gen.asend("two") == "two"
    await gen.aclose()
    assert trace == ["closed"]
    with pytest.raises(StopAsyncIteration):
        await gen.__anext__()


async def test_async_generator_errors_and_unstarted_close():
    trace = []
    gen = probe.aecho(trace)
    await gen.__anext__()
    with pytest.raises(KeyError):
        await gen.athrow(KeyError("k"))
    assert trace == ["closed"]
    fresh = probe.aecho([])
    await fresh.aclose()  # never started: nothing to unwind
    with pytest.raises(StopAsyncIteration):
        await fresh.__anext__()


def test_throw_passes_on_an_instance_check_that_raises():
    class Refusing(type):
        def __instancecheck__(cls, obj):
            raise LookupError("no instance check")

    class Odd(Exception, metaclass=Refusing):
        pass

    loop = asyncio.new_event_loop()
    try:
        coro = probe.await_value(loop.create_future(), None)
        coro.send(None)
        with pytest.raises(LookupError, match="no instance check"):
            coro.throw(Odd, "v")
        coro.close()
    finally:
        loop.close()


def test_generator_function_under_runnable_generator_and_protocol():
    assert list(RunnableGenerator(probe.upper_each).stream("ab")) == ["AB"]
    gen = probe.upper_each(["a", "b"])
    assert next(gen) == "A"
    gen.close()
    with pytest.raises(StopIteration):
        next(gen)
    gen = probe.upper_each(["a"])
    next(gen)
    with pytest.raises(ValueError):
        gen.throw(ValueError("v"))


def test_function_objects_copy_as_themselves_and_bind_as_methods():
    assert copy.deepcopy(values.create_config_runnable) is values.create_config_runnable
    rv = values.RunnableValue(value="x")
    bound = rv.invoke
    assert inspect.ismethod(bound) and bound.__self__ is rv
    assert list(inspect.signature(bound).parameters) == ["input", "config"]
    assert accepts_config(bound)


def test_classes_are_genuine_pydantic_runnables():
    cls = values.RunnableValue
    assert issubclass(cls, RunnableSerializable)
    assert (cls.__module__, cls.__qualname__) == ("corvane.values", "RunnableValue")
    assert cls.__annotations__ == {
        "value": "Optional[str]",
        "values": "Optional[List[Optional[str]]]",
        "dict_values": "Optional[List[Optional[str]]]",
        "cast_fn": "Callable",
    }
    configurable = cls(value="a").configurable_fields(value=ConfigurableField(id="v"))
    assert configurable.invoke(None, {"configurable": {"v": "b"}}) == "b"
    assert [s.id for s in configurable.config_specs] == ["v"]


def test_class_methods_are_qualified_by_their_class():
    cls = probe.make_class("Widget")
    assert cls.describe.__qualname__ == "Widget.describe" and cls().describe() == "described"
    with pytest.raises(TypeError, match=r"Widget\.describe\(\) takes 1 positional argument but 2 were given"):
        cls().describe(1)


def test_import_fails_with_the_underlying_error_and_leaves_the_module_unavailable(tmp_path):
    # No stand-in host on sys.path: importing utils.logger fails.
    code = (
        "import sys\n"
        "try:\n"
        "    import corvane.values\n"
        "except ModuleNotFoundError as e:\n"
        "    print(e.name, 'corvane.values' in sys.modules)\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, cwd=tmp_path, check=True)
    assert out.stdout.split() == ["utils", "False"]
