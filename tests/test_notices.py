"""RunnableNotice in a host's chain: which notices are recorded where, what
is called, what callbacks add, and what fails."""
import os
import subprocess
import sys
import textwrap

import pytest
from langchain_core.runnables import RunnableLambda

from conftest import HOST
from corvane.notices import RunnableNotice

CALLED = []


class Notice:
    """A host notice object: truthy, a text `message`, callable."""

    def __init__(self, message, code):
        self.message = message
        self.status_code = 200
        self.warning_code = code

    def __call__(self):
        CALLED.append(self)


@pytest.fixture(autouse=True)
def clear_calls():
    CALLED.clear()


def meta():
    return {"debugs": [], "infos": [], "warnings": [], "errors": []}


def test_no_level_set_returns_the_input_and_touches_nothing():
    request = {"question": "q"}
    metadata = {}
    assert RunnableNotice().invoke(request, {"metadata": metadata}) is request
    assert metadata == {} and CALLED == []


def test_levels_in_order_into_the_callers_lists():
    notices = {level: Notice(level, i) for i, level in enumerate(["debug", "info", "warning", "error"])}
    lists = meta()
    request = {"q": 1}
    out = RunnableLambda(lambda x: x) | RunnableNotice(**notices)
    assert out.invoke(request, {"metadata": lists}) is request
    assert [n.message for n in CALLED] == ["debug", "info", "warning", "error"]
    for level, notice in notices.items():
        assert lists[level + "s"] == [notice]


def test_missing_list_is_created_in_the_run_metadata():
    seen = {}

    def callback(inp, config):
        seen["metadata"] = config["metadata"]
        return ""

    RunnableNotice(info=Notice("i", 1), msg_callback=callback).invoke({}, {"metadata": {}})
    assert [n.message for n in seen["metadata"]["infos"]] == ["i"]


def test_callback_text_goes_on_a_copy_and_the_configured_notice_stays():
    configured = Notice("Slow answer", 7)
    warnings = []
    runnable = RunnableNotice(warning=configured, msg_callback=lambda inp: f" for {inp['user']}")
    runnable.invoke({"user": "ann"}, {"metadata": {"warnings": warnings}})
    runnable.invoke({"user": "bob"}, {"metadata": {"warnings": warnings}})
    assert configured.message == "Slow answer"
    assert [n.message for n in warnings] == ["Slow answer for ann", "Slow answer for bob"]
    assert all(n is not configured and n.warning_code == 7 for n in warnings)
    assert CALLED == warnings  # the recorded copies are the ones called


def test_without_callback_the_configured_notice_is_recorded_each_run():
    configured = Notice("plain", 1)
    warnings = []
    runnable = RunnableNotice(warning=configured)
    for _ in range(2):
        runnable.invoke({}, {"metadata": {"warnings": warnings}})
    assert warnings == [configured, configured] and configured.message == "plain"
    assert CALLED == [configured, configured]


def test_callback_receives_the_run_configuration_only_when_it_declares_config():
    got = []
    RunnableNotice(info=Notice("a", 1),
                   msg_callback=lambda inp, config: got.append(("both", inp, config)) or "").invoke(
        "in", {"metadata": meta(), "tags": ["t"]})
    RunnableNotice(info=Notice("a", 1), msg_callback=lambda inp: got.append(("one", inp)) or "").invoke(
        "in", {"metadata": meta()})
    assert got[0][0] == "both" and got[0][1] == "in" and got[0][2]["tags"] == ["t"]
    assert got[1] == ("one", "in")


@pytest.mark.parametrize(
    "threshold, recorded",
    [(0, ["debug", "info", "warning", "error"]), (20, ["info", "warning", "error"]), (41, [])],
)
def test_append_log_threshold(threshold, recorded):
    runnable = RunnableNotice(**{level: Notice(level, 1) for level in ["debug", "info", "warning", "error"]})
    config = {"metadata": {}}
    for level in ["debug", "info", "warning", "error"]:
        assert runnable._append_log({}, config, level, threshold) is None
    assert [n.message for key in ["debugs", "infos", "warnings", "errors"]
            for n in config["metadata"].get(key, [])] == recorded
    assert runnable._append_log({}, config, "", threshold) is None  # no level: nothing


@pytest.mark.parametrize(
    "runnable, config, error",
    [
        (RunnableNotice(info=Notice("i", 1), msg_callback=lambda inp: 1 / 0), {"metadata": meta()}, ZeroDivisionError),
        (RunnableNotice(info=Notice("i", 1), msg_callback=lambda inp: 5), {"metadata": meta()}, TypeError),
    ],
)
def test_errors_stop_at_the_failing_level(runnable, config, error):
    runnable.warning = Notice("w", 1)
    with pytest.raises(error):
        runnable.invoke({}, config)
    assert CALLED == [] and config["metadata"]["warnings"] == []


def test_append_log_errors():
    runnable = RunnableNotice(info=Notice("i", 1))
    with pytest.raises(KeyError):
        runnable._append_log({}, {}, "info", 0)  # no metadata
    with pytest.raises(TypeError):
        runnable._append_log({}, {"metadata": {}}, "info", "high")
    with pytest.raises(KeyError):
        runnable._append_log({}, {"metadata": {}}, "verbose", 0)


def test_invoke_rejects_other_keywords_and_runs_through_the_base_class():
    runnable = RunnableNotice(info=Notice("i", 1))
    with pytest.raises(TypeError):
        runnable.invoke({}, None, extra=1)
    lists = meta()
    assert runnable.batch([1, 2], {"metadata": lists}) == [1, 2]
    assert len(lists["infos"]) == 2


async def test_async_run_records_into_shared_lists():
    lists = meta()
    assert await RunnableNotice(error=Notice("e", 1)).ainvoke({"a": 1}, {"metadata": lists}) == {"a": 1}
    assert [n.message for n in lists["errors"]] == ["e"]


def test_threshold_is_the_hosts_log_level_bound_at_import():
    code = textwrap.dedent(
        """
        import utils.logger
        from corvane.notices import RunnableNotice
        utils.logger.log_level = 0  # too late: bound at import
        called = []
        class N:
            def __init__(self, m): self.message = m
            def __call__(self): called.append(self.message)
        lists = {"debugs": [], "infos": []}
        RunnableNotice(debug=N("d"), info=N("i"), msg_callback=lambda x: "+").invoke({}, {"metadata": lists})
        print(called, [n.message for n in lists["debugs"]], [n.message for n in lists["infos"]])
        """
    )
    env = dict(os.environ, PYTHONPATH=str(HOST), CORVANE_HOST_LOG_LEVEL="20")
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, check=True,
                         cwd=HOST.parent / "tests")
    assert out.stdout.strip() == "['d', 'i+'] [] ['i+']"


def test_failed_copy_of_a_notice_releases_the_extended_message():
    """The extended message made before a failing copy is not kept alive."""
    import gc
    import weakref

    made = []

    class Extended:
        pass

    class Message:
        def __add__(self, other):
            extended = Extended()
            made.append(weakref.ref(extended))
            return extended

    class Uncopyable(Notice):
        def __copy__(self):
            raise RuntimeError("no copies")

    notice = Uncopyable(Message(), 1)
    runnable = RunnableNotice(warning=notice, msg_callback=lambda x: "extra")
    with pytest.raises(RuntimeError, match="no copies"):
        runnable.invoke({}, {"metadata": meta()})
    gc.collect()
    assert len(made) == 1 and made[0]() is None
