"""Module configuration loader, variable factory, mapping resolution and the
process-wide variable memo of corvane.slotsmith."""
import gc
import sys
import threading
import time

import pytest

import configs
from corvane import slotsmith
from corvane.slotsmith import Slotsmith, create_variable, load_config, reload_config
from utils.exceptions import ApplicationError


class Made:
    """A class the factories construct; records every construction."""

    built = []

    def __init__(self, **kwargs):
        self.kwargs = kwargs
        Made.built.append(kwargs)


class Fails:
    calls = 0

    def __init__(self, **kwargs):
        Fails.calls += 1
        raise RuntimeError(f"construction {Fails.calls} failed")


KNOWN = {"Made": Made, "Fails": Fails}


def value_item(id="v", **extra):
    item = {"type": "value", "name": id, "id": id, "default": "1", "cast_fn": "str"}
    item.update(extra)
    return item


def single_item(id="s", **extra):
    item = {"type": "single-option", "name": id, "id": id, "default": "a", "options": {"a": "A", "b": "B"},
            "description": "one of two", "cast_fn": "str"}
    item.update(extra)
    return item


@pytest.fixture
def section():
    """Install one module section under "configurables" and restore the
    configuration afterwards."""
    saved = dict(configs._configs)

    def install(settings, key="mod"):
        configurables = dict(saved.get("configurables") or {})
        configurables[key] = settings
        configs.set_configs({**saved, "configurables": configurables})

    yield install
    configs.set_configs(saved)


# ---------------------------------------------------------------- load_config


@pytest.mark.parametrize("settings", ["absent", None, {}, {"variables": None, "configurables": [], "mappings": {}}])
def test_load_config_without_settings_gives_new_empty_results(section, settings):
    if settings != "absent":
        section(settings)
    else:
        section({}, key="other")
    first = load_config("mod")
    second = load_config(module="mod")
    assert first == ([], [], [], {})
    assert isinstance(first, tuple)
    assert all(a is not b for a, b in zip(first, second))


def test_load_config_returns_the_configured_objects_and_builds_runnables_in_order(section):
    section({
        "variables": [{"name": "x", "type": "mapping", "class": "k", "kwargs": []}],
        "mappings": {"k": {"type": "int", "value": "5"}},
        "configurables": [None, value_item("n", cast_fn="int", default="7"), {}, single_item("s"),
                          value_item("i", cast_fn="identity", default=[1, 2]), single_item("n", default="b")],
    })
    variables, items, mappings, runnables = load_config("mod")
    # truthy settings are handed back as the host holds them, not copied
    assert variables is configs.get_configs("configurables")["mod"]["variables"]
    assert mappings is load_config("mod")[2]
    assert len(items) == 6
    # a repeated id keeps the first position with the later runnable
    assert list(runnables) == ["n", "s", "i"]
    assert runnables["n"].invoke({}) == "B"
    assert runnables["s"].invoke({}, {"configurable": {"s": "b"}}) == "B"
    assert runnables["i"].invoke({}) == [1, 2]


def test_cast_fn_int_converts_the_selected_text(section):
    section({"configurables": [value_item("n", cast_fn="int", default="7")]})
    runnable = load_config("mod")[3]["n"]
    assert runnable.invoke({}) == 7
    assert runnable.invoke({}, {"configurable": {"n": "42"}}) == 42


def test_value_item_without_description_has_none(section):
    section({"configurables": [value_item("v")]})
    field = load_config("mod")[3]["v"].fields["value"]
    assert field.description is None


def test_multiple_option_item_merges_selected_mappings():
    item = {"type": "multiple-option", "name": "m", "id": "m", "default": ["a"],
            "options": {"a": {"x": 1, "y": 1}, "b": {"y": 2}}, "description": "", "cast_fn": "dict"}
    runnable = reload_config([item])["m"]
    assert runnable.invoke({}) == {"x": 1, "y": 1}
    assert runnable.invoke({}, {"configurable": {"m": ["b", "a"]}}) == {"y": 1, "x": 1}


@pytest.mark.parametrize("item, missing", [
    ({"name": "a", "id": "a"}, "type"),
    ({"type": "value", "id": "a", "default": "1"}, "name"),
    ({"type": "value", "name": "a", "default": "1", "cast_fn": "str"}, "id"),
    ({"type": "single-option", "name": "a", "id": "a", "default": "x", "options": {}, "cast_fn": "str"},
     "description"),
    ({"type": "multiple-option", "name": "a", "id": "a", "default": [], "description": "", "cast_fn": "str"},
     "options"),
    ({"type": "value", "name": "a", "id": "a", "default": "1"}, "cast_fn"),
])
def test_missing_key_of_an_item_reports_the_first_missing(item, missing):
    with pytest.raises(KeyError) as e:
        reload_config([value_item("ok"), item])
    assert e.value.args == (missing,)


@pytest.mark.parametrize("cast", ["eval", "exec", "__import__", "open", "input", "compile", "str.upper",
                                  "lambda x: x", " str", None, "getattr"])
def test_cast_fn_outside_the_type_table_is_a_name_error(cast):
    with pytest.raises(NameError) as e:
        reload_config([value_item("v", cast_fn=cast)])
    shown = f"'{cast}'" if isinstance(cast, str) else repr(cast)
    assert str(e.value) == f"name {shown} is not defined"


@pytest.mark.parametrize("cast, expected", [("str", "7"), ("int", 7), ("float", 7.0), ("bool", True),
                                            ("identity", "7"), ("list", ["7"]), ("tuple", ("7",))])
def test_cast_fn_from_the_type_table(cast, expected):
    assert reload_config([value_item("v", cast_fn=cast, default="7")])["v"].invoke({}) == expected


@pytest.mark.parametrize("type_", ["Value", " value", "value ", "SINGLE-OPTION", "json"])
def test_item_type_must_match_exactly(type_):
    with pytest.raises(ApplicationError) as e:
        reload_config([value_item("v", type=type_)])
    assert str(e.value) == f"wrong type: {type_}"


def test_reload_config_takes_an_iterable_of_items():
    assert reload_config([]) == {}
    assert list(reload_config(iter([value_item("a"), value_item("b")]))) == ["a", "b"]
    with pytest.raises(TypeError):
        reload_config(None)
    with pytest.raises(TypeError):
        reload_config()


def test_settings_that_are_not_a_mapping(section):
    section(["not", "a", "mapping"])
    with pytest.raises(AttributeError):
        load_config("mod")


def test_module_binds_the_type_table_names():
    for name in ("get_configs", "Parameters", "create_config_runnable", "create_single_config_runnable",
                 "create_multi_config_runnable", "Runnable", "RunnableLambda", "identity", "Any", "Dict", "List",
                 "Union", "Optional", "Literal", "Tuple", "Callable", "ApplicationError", "lru_cache", "logger",
                 "_create_variable_cached", "create_variable", "load_config", "reload_config", "Slotsmith"):
        assert hasattr(slotsmith, name), name
    assert slotsmith.identity(x := object()) is x


# ---------------------------------------------------------------- Slotsmith


def factory(variables, configurables=(), mappings=(), config=None, known=KNOWN):
    return Slotsmith(list(variables), list(configurables), mappings if mappings != () else [], config or {}, known)


def made(name, *kwargs):
    return {"name": name, "type": "class", "class": "Made", "kwargs": list(kwargs)}


def test_constructor_stores_and_builds_nothing():
    f = Slotsmith(variables=[made("a")], configurables=[], mappings=[], config={}, globals=KNOWN)
    assert (f.variables, f.configurables, f.mappings, f.config, f.globals) == ([made("a")], [], [], {}, KNOWN)
    assert f.__build__ is False and f.fields == {}
    with pytest.raises(TypeError):
        Slotsmith([], [], [], {})


def test_build_resolves_arguments_and_variables_in_order():
    mappings = {"m": {"type": "kwargs", "count": {"type": "int", "value": "3"}},
                "cfg_a": {"type": "float", "value": "2.5"}}
    f = factory(
        [made("first", {"type": "str", "key": "text", "value": "hello"}),
         made("second", {"type": "variable", "key": "inner", "value": "first"},
              {"type": "list", "key": "items", "value": [{"type": "variable", "value": "first"},
                                                         {"type": "int", "value": "3"},
                                                         {"type": "list", "value": [{"type": "bool", "value": 1}]}]}),
         {"name": "count", "type": "mapping", "class": "m", "kwargs": []},
         {"name": "picked", "type": "configurable", "class": "mode", "kwargs": []}],
        mappings=mappings, config={"mode": "cfg_a"})
    assert f.get("missing") is None
    assert f.__build__ is True
    first, second = f.fields["first"], f.fields["second"]
    assert first.kwargs == {"text": "hello"}
    assert second.kwargs["inner"] is first
    assert second.kwargs["items"] == [first, 3, [True]]
    assert f.fields["count"] == 3
    assert f.fields["picked"] == 2.5
    assert list(f.fields) == ["first", "second", "count", "picked"]


def test_get_builds_once_and_build_again_overwrites_only_what_it_makes():
    f = factory([made("a", {"type": "list", "key": "l", "value": []})])
    before = len(Made.built)
    first = f.get("a")
    assert f.get("a") is first and len(Made.built) == before + 1
    f.fields["kept"] = "x"
    f.build()
    assert f.fields["a"] is not first and f.fields["kept"] == "x"


@pytest.mark.parametrize("configurables, expected", [
    ([single_item("mode")], {"k": "made by fast"}),
    ([single_item("mode"), value_item("other")], {"k": "fast"}),
])
def test_configurable_argument_depends_on_any_value_item_in_the_section(configurables, expected):
    mappings = {"fast": {"type": "str", "value": "made by fast"}}
    f = factory([made("v", {"type": "configurable", "key": "k", "value": "mode"})],
                configurables=configurables, mappings=mappings, config={"mode": "fast"})
    # without a "value" item the mapping's wrapped result is merged under k;
    # with one, the configured text itself is passed
    assert f.get("v").kwargs == expected


def test_mapping_argument_without_key_spreads_a_dict():
    mappings = {"opts": {"type": "dict", "value": {"a": 1}}}
    f = factory([made("v", {"type": "mapping", "value": "opts"}, {"type": "int", "key": "b", "value": "2"})],
                mappings=mappings)
    assert f.get("v").kwargs == {"a": 1, "b": 2}


def test_later_argument_with_same_keyword_wins():
    f = factory([made("v", {"type": "int", "key": "a", "value": "1"}, {"type": "int", "key": "a", "value": "2"})])
    assert f.get("v").kwargs == {"a": 2}


def test_unknown_variable_type_fails_after_its_arguments():
    f = factory([{"name": "v", "type": "function", "class": "Made",
                  "kwargs": [{"type": "int", "key": "a", "value": "1"}]}])
    with pytest.raises(ApplicationError) as e:
        f.build()
    assert str(e.value) == "wrong type: function"
    assert f.__build__ is False
    f = factory([{"name": "v", "type": "function", "class": "Made",
                  "kwargs": [{"type": "variable", "key": "a", "value": "absent"}]}])
    with pytest.raises(KeyError):
        f.build()


@pytest.mark.parametrize("variables, error", [
    ([made("a", {"type": "variable", "key": "b", "value": "b"}), made("b")], KeyError),  # later variable
    ([{"name": "a", "type": "class", "class": "Unknown", "kwargs": []}], KeyError),
    ([{"name": "a", "type": "configurable", "class": "absent_id", "kwargs": []}], KeyError),
    ([{"name": "a", "type": "class", "class": "Made"}], KeyError),  # no kwargs
    ([made("a", {"type": "eval", "key": "x", "value": "1+1"})], NameError),
    ([made("a", {"type": "int", "value": "1"})], TypeError),  # stored under None: not a keyword
])
def test_build_errors(variables, error):
    f = factory(variables)
    with pytest.raises(error):
        f.get("a")
    assert f.__build__ is False


def test_failed_build_keeps_earlier_fields_and_the_next_get_builds_again():
    f = factory([made("a"), made("b", {"type": "variable", "key": "x", "value": "late"})])
    with pytest.raises(KeyError):
        f.get("b")
    assert "a" in f.fields
    f.fields["late"] = 1
    assert f.get("b").kwargs == {"x": 1}


# ---------------------------------------------------------------- map


def test_map_with_no_mappings_reports_the_key():
    f = factory([])
    for key in ("x", None, 3):
        with pytest.raises(ApplicationError) as e:
            f.map("n", key)
        assert str(e.value) == f"wrong key not in mappings: {key}"


def test_map_kwargs_entry():
    f = factory([], mappings={"m": {"type": "kwargs", "k": {"type": "int", "value": "5"}}})
    assert f.map("k", "m") == {"k": 5}
    assert f.map("k", "m", ignored=1) == {"k": 5}
    with pytest.raises(KeyError):
        f.map(None, "m")


def test_map_type_name_passes_further_keywords():
    f = factory([], mappings={"d": {"type": "dict", "value": {"a": 1}}})
    assert f.map(None, key="d", b=2) == {"a": 1, "b": 2}
    assert f.map("n", "d") == {"n": {"a": 1}}


def test_map_class_shares_one_object_when_hashable():
    mappings = {"c": {"type": "class", "class": "Made", "kwargs": {"p": {"type": "str", "value": "x"}}},
                "l": {"type": "class", "class": "Made", "kwargs": {"p": {"type": "list", "value": "ab"}}}}
    f = factory([], mappings=mappings)
    first = f.map(None, "c")
    assert f.map("name", "c") == {"name": first}
    assert factory([], mappings=mappings).map(None, "c") is first
    assert f.map(None, "l") is not f.map(None, "l")


def test_map_class_duplicate_keyword_constructs_nothing():
    mappings = {"c": {"type": "class", "class": "Made", "kwargs": {"p": {"type": "str", "value": "dup-test"}}}}
    before = len(Made.built)
    with pytest.raises(TypeError) as e:
        factory([], mappings=mappings).map(None, "c", p="again")
    assert "multiple values for keyword argument 'p'" in str(e.value)
    assert len(Made.built) == before


def test_map_class_variable_reads_fields_at_call_time():
    mappings = {"c": {"type": "class", "class": "Made", "kwargs": {"p": {"type": "variable", "value": "a"}}}}
    f = factory([{"name": "early", "type": "mapping", "class": "c", "kwargs": []}, made("a")], mappings=mappings)
    with pytest.raises(KeyError):
        f.build()
    f = factory([made("a"), {"name": "late", "type": "mapping", "class": "c", "kwargs": []}], mappings=mappings)
    assert f.get("late").kwargs["p"] is f.fields["a"]


@pytest.mark.parametrize("spec, error", [
    ({"value": 1}, KeyError),
    ({"type": "class", "kwargs": {}}, KeyError),
    ({"type": "class", "class": "Nope", "kwargs": {}}, KeyError),
    ({"type": "nope", "value": 1}, NameError),
    ({"type": "int"}, KeyError),
])
def test_map_errors(spec, error):
    with pytest.raises(error):
        factory([], mappings={"m": spec}).map("n", "m")


def test_error_texts_keep_any_text_the_configuration_holds():
    odd = "k\ud800"
    with pytest.raises(ApplicationError) as e:
        factory([]).map("n", odd)
    assert str(e.value) == "wrong key not in mappings: " + odd
    with pytest.raises(ApplicationError) as e:
        factory([{"name": "v", "type": odd, "class": "Made", "kwargs": []}]).build()
    assert str(e.value) == "wrong type: " + odd
    with pytest.raises(ApplicationError) as e:
        reload_config([value_item("v", type=odd)])
    assert str(e.value) == "wrong type: " + odd
    with pytest.raises(NameError) as e:
        reload_config([value_item("v", cast_fn=odd)])
    assert str(e.value) == f"name '{odd}' is not defined" and e.value.name == odd


# ---------------------------------------------------------------- the variable memo


def fresh_class():
    class Thing:
        made = 0

        def __init__(self, **kwargs):
            type(self).made += 1
            self.kwargs = kwargs
    return Thing


def test_memo_key_is_class_and_ordered_pairs_compared_by_equality():
    Thing = fresh_class()
    a = create_variable(Thing, x=1, y="s")
    assert create_variable(Thing, x=1.0, y="s") is a
    assert create_variable(_class=Thing, x=True, y="s") is a
    assert create_variable(Thing, y="s", x=1) is not a
    assert create_variable(fresh_class(), x=1, y="s") is not a
    assert create_variable(Thing, x=2, y="s") is not a
    assert Thing.made == 3


def test_two_factories_share_the_memoised_object():
    spec = [made("t", {"type": "str", "key": "tag", "value": "shared-between-factories"})]
    assert factory(spec).get("t") is factory(spec, config={"other": 1}).get("t")


@pytest.mark.parametrize("value", [[1], {"a": 1}, {1}])
def test_unhashable_arguments_build_a_new_object_each_time(value):
    Thing = fresh_class()
    assert create_variable(Thing, v=value) is not create_variable(Thing, v=value)
    with pytest.raises(TypeError):
        slotsmith._create_variable_cached(Thing, v=value)


def test_failed_construction_is_tried_twice_and_nothing_is_stored():
    Fails.calls = 0
    with pytest.raises(RuntimeError) as e:
        create_variable(Fails, a=1)
    assert Fails.calls == 2 and str(e.value) == "construction 2 failed"
    with pytest.raises(RuntimeError):
        create_variable(Fails, a=1)
    assert Fails.calls == 4


def test_create_variable_argument_rules():
    with pytest.raises(TypeError):
        create_variable()
    with pytest.raises(TypeError):
        create_variable(Made, 1)


def test_memo_keeps_the_128_most_recently_used():
    cached = slotsmith._create_variable_cached
    cached.cache_clear()
    Thing = fresh_class()
    first = create_variable(Thing, i=0)
    for i in range(1, 128):
        create_variable(Thing, i=i)
    assert create_variable(Thing, i=0) is first  # a hit makes it most recent ...
    create_variable(Thing, i=128)  # ... so i=1 is the one evicted
    assert cached.cache_info().currsize == 128
    assert create_variable(Thing, i=0) is first
    made_before = Thing.made
    create_variable(Thing, i=1)
    assert Thing.made == made_before + 1
    info = cached.cache_info()
    assert (info.maxsize, info.currsize) == (128, 128)
    cached.cache_clear()
    assert cached.cache_info() == (0, 0, 128, 0)
    assert create_variable(Thing, i=0) is not first


class SlowEq:
    """A value whose hashing and comparison run Python code and give the
    GIL away, so other threads run in the middle of a memo lookup."""

    def __init__(self, n):
        self.n = n

    def __hash__(self):
        time.sleep(0)
        return hash(self.n)

    def __eq__(self, other):
        time.sleep(0.0001)
        return isinstance(other, SlowEq) and other.n == self.n


def run_threads(target, count):
    errors = []

    def guarded(i):
        try:
            target(i)
        except BaseException as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=guarded, args=(i,), daemon=True) for i in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=60)
    assert not any(t.is_alive() for t in threads), "memo deadlocked"
    assert not errors, errors


def test_memo_under_concurrent_threads():
    switch = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    try:
        class Slow:
            def __init__(self, **kwargs):
                time.sleep(0.002)  # races on one missing key
                self.kwargs = kwargs

        slotsmith._create_variable_cached.cache_clear()
        seen = []

        def work(i):
            for round_ in range(40):
                key, r = (i + round_) % 24, round_ // 20  # shared keys, evicted again by the fillers
                seen.append((key, r, create_variable(Slow, k=SlowEq(key), r=r)))
                create_variable(Slow, filler=f"{i}-{round_}")

        run_threads(work, 16)
    finally:
        sys.setswitchinterval(switch)
    assert slotsmith._create_variable_cached.cache_info().currsize <= 128
    # every caller got an object built for its own key
    assert all(obj.kwargs["k"].n == key and obj.kwargs["r"] == r for key, r, obj in seen)
    assert len(seen) == 16 * 40


def test_racing_misses_of_one_key_share_the_stored_object():
    slotsmith._create_variable_cached.cache_clear()
    Thing = fresh_class()
    barrier = threading.Barrier(8)
    got = []

    class Slow(Thing):
        def __init__(self, **kwargs):
            time.sleep(0.01)
            super().__init__(**kwargs)

    def work(i):
        barrier.wait()
        got.append(create_variable(Slow, key="same"))

    run_threads(work, 8)
    assert len({id(o) for o in got}) == 1
    assert create_variable(Slow, key="same") is got[0]


def test_memo_calls_from_python_code_run_inside_the_memo():
    class Reentrant:
        """Compares by building another variable while the memo is busy."""

        def __init__(self, n):
            self.n = n

        def __hash__(self):
            return 7

        def __eq__(self, other):
            create_variable(Made, inner=self.n)
            return isinstance(other, Reentrant) and other.n == self.n

    class Nested:
        def __init__(self, **kwargs):
            self.inner = create_variable(Made, nested=kwargs["k"].n)

    a = create_variable(Nested, k=Reentrant(1))
    done = []

    def work(i):
        for _ in range(20):
            assert isinstance(create_variable(Nested, k=Reentrant(i % 2)), Nested)
        done.append(i)

    run_threads(work, 6)
    assert len(done) == 6
    assert create_variable(Nested, k=Reentrant(1)) is a


def test_evicted_objects_are_released():
    import weakref

    slotsmith._create_variable_cached.cache_clear()
    Thing = fresh_class()
    ref = weakref.ref(create_variable(Thing, i="evicted"))
    for i in range(128):
        create_variable(Thing, i=i)
    gc.collect()
    assert ref() is None


# ---------------------------------------------------------------- deep input

DEEP_LIST_ARGUMENT = """
import sys
sys.path[:0] = sys.argv[1:3]
from corvane.slotsmith import Slotsmith

class Made:
    def __init__(self, **kwargs):
        self.kwargs = kwargs

arg = {"type": "int", "value": "1"}
for _ in range(100_000):
    arg = {"type": "list", "value": [arg]}
arg["key"] = "deep"
factory = Slotsmith([{"name": "v", "type": "class", "class": "Made", "kwargs": [arg]}], [], [], {}, {"Made": Made})
try:
    factory.build()
except RecursionError as e:
    print("RecursionError", e)
"""


def test_list_argument_nested_100000_levels_is_a_recursion_error():
    """Deep nesting ends as the same walk in Python would end, not in a
    crash of the process (run apart, so a crash fails only this test)."""
    import pathlib
    import subprocess

    here = pathlib.Path(__file__).resolve().parent
    done = subprocess.run([sys.executable, "-c", DEEP_LIST_ARGUMENT, str(here.parent / "host"), str(here)],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, (done.returncode, done.stderr[-2000:])
    assert done.stdout.startswith("RecursionError"), done.stdout


def test_list_arguments_nested_within_the_limit_still_build():
    arg = {"type": "int", "value": "1"}
    for _ in range(50):
        arg = {"type": "list", "value": [arg]}
    arg["key"] = "nested"
    value = factory([made("v", arg)]).get("v").kwargs["nested"]
    for _ in range(49):
        (value,) = value
    assert value == [1]


class HashFails:
    def __hash__(self):
        raise ValueError("no hash today")


def test_a_value_whose_hash_fails_is_built_directly_each_time():
    Thing = fresh_class()
    value = HashFails()
    first = create_variable(Thing, v=value)
    assert create_variable(Thing, v=value) is not first and Thing.made == 2
    with pytest.raises(ValueError, match="no hash today"):
        slotsmith._create_variable_cached(Thing, v=value)
