"""Value runnables and the configurable-field factories, used as a host uses
them: built directly or through the factories, invoked with run configurations."""
import json

import pytest
from langchain_core.callbacks import BaseCallbackHandler
from pydantic import BaseModel, ValidationError

from corvane.values import (
    RunnablePrompt,
    RunnablePydanticModel,
    RunnableValue,
    create_config_runnable,
    create_json_config_runnable,
    create_multi_config_runnable,
    create_single_config_runnable,
)


def merge_cast(text):
    return json.loads(text)


@pytest.mark.parametrize(
    "fields, output, name",
    [
        ({}, [], "set_value:[]"),
        ({"value": "8", "cast_fn": int}, 8, "set_value:8"),
        ({"value": "", "values": ["a"]}, "", "set_value:"),
        ({"values": ["t", None]}, ["t", "None"], "set_value:['t', 'Non"),
        ({"value": "0123456789abcdef"}, "0123456789abcdef", "set_value:0123456789"),
        ({"dict_values": ['{"a": 1, "b": 2}', '{"a": 3}'], "cast_fn": merge_cast}, {"a": 3, "b": 2},
         "set_value:{'a': 3, '"),
        ({"value": 400}, "400", "set_value:400"),  # a number from the configuration reaches cast_fn as is
        ({"value": "v", "cast_fn": None}, "v", "set_value:v"),
    ],
)
def test_runnable_value_output_and_name(fields, output, name):
    rv = RunnableValue(**fields)
    result = rv.invoke({"ignored": True}, {"configurable": {"anything": 1}})
    assert result == output and type(result) is type(output)
    assert rv.name == name
    assert rv.cast_fn is (fields.get("cast_fn") or str)


def test_runnable_value_stores_every_cast_and_returns_the_held_object():
    rv = RunnableValue(value="1", values=["2", "3"], dict_values=['[["k", "4"]]'], cast_fn=json.loads)
    out = rv.set_value()
    assert out == 1 and rv.value == 1 and rv.values == [2, 3] and rv.dict_values == {"k": "4"}
    merged = RunnableValue(dict_values=['{"a": 1, "b": 2}', '{"a": 3}'], cast_fn=merge_cast)
    first = merged.invoke(None)
    assert list(first) == ["a", "b"] and merged.dict_values is first


def test_runnable_value_cast_failure_keeps_earlier_stores():
    calls = []

    def cast(v):
        calls.append(v)
        if v == "bad":
            raise ValueError("bad value")
        return v.upper()

    rv = RunnableValue(value="ok", values=["bad"], cast_fn=cast, name="before")
    with pytest.raises(ValueError, match="bad value"):
        rv.invoke(None)
    assert rv.value == "OK" and rv.values == ["bad"] and rv.name == "before" and rv.cast_fn is cast


def test_runnable_value_text_items_in_dict_values_fail_with_str_cast():
    with pytest.raises(ValueError, match="dictionary update sequence"):
        RunnableValue(dict_values=["abc"]).invoke(None)


def test_runnable_prompt(host_log):
    assert RunnablePrompt(prompt="", messages=[{"role": "user"}]).invoke(None) == ""
    assert RunnablePrompt().invoke({"x": 1}) == []
    assert RunnablePrompt(messages=[{"a": 1}]).invoke(None) == [{"a": 1}]
    assert host_log == ["DEBUG RunnablePrompt:\n", "DEBUG RunnablePrompt:\n[]", "DEBUG RunnablePrompt:\n[{'a': 1}]"]


class Item(BaseModel):
    a: int = 0


class RunNames(BaseCallbackHandler):
    def __init__(self):
        self.names, self.errors = [], []

    def on_chain_start(self, serialized, inputs, **kwargs):
        self.names.append(kwargs.get("name"))

    def on_chain_error(self, error, **kwargs):
        self.errors.append(type(error))


@pytest.mark.parametrize(
    "json_str, expected",
    [(None, Item), ("", Item), ("{}", Item()), ('{"a": 5}', Item(a=5))],
)
def test_runnable_pydantic_model_outputs(json_str, expected):
    assert RunnablePydanticModel(json_str=json_str, basemodel=Item).invoke({}) == expected


@pytest.mark.parametrize(
    "json_str, basemodel, error",
    [
        ("{", Item, json.JSONDecodeError),
        ("null", Item, TypeError),
        ('{"a": "x"}', Item, ValidationError),
        ("{}", None, TypeError),
    ],
)
def test_runnable_pydantic_model_errors_are_reported_as_failed_runs(json_str, basemodel, error):
    handler = RunNames()
    with pytest.raises(error):
        RunnablePydanticModel(json_str=json_str, basemodel=basemodel, name="model").invoke({}, {"callbacks": [handler]})
    assert handler.names == ["model"] and handler.errors == [error]


def test_factory_texts_and_argument_rules():
    assert create_config_runnable.__doc__ == (
        " create a configurable runnable with a single value and return the value when invoked")
    assert create_json_config_runnable.__doc__ == create_config_runnable.__doc__
    assert create_single_config_runnable.__doc__ == (
        " create a configurable runnable with a options and return a list of a value when invoked")
    assert create_multi_config_runnable.__doc__ == (
        " create a configurable runnable with a options and return a list of values when invoked")
    with pytest.raises(TypeError):
        create_config_runnable("n", "i", "d", None, None, "surplus")
    r = create_single_config_runnable(name="n", id="i", default="a", options={"a": "1"}, description="", cast_fn=int)
    assert r.invoke(None) == 1


def test_config_runnable_free_value():
    r = create_config_runnable("Size", "chunk_size", 400, None, None)
    assert r.name == "Size" and r.default.value == 400
    assert r.invoke({}) == "400"
    assert r.default.name == "set_value:400" and r.default.value == "400"  # the shared default keeps its results
    assert r.invoke({}, {"configurable": {"chunk_size": 250}}) == "250"
    assert r.default.value == "400"
    typed = create_config_runnable("Size", "chunk_size", "400", "size", int)
    assert typed.invoke({}, {"configurable": {"chunk_size": "7"}}) == 7
    (spec,) = typed.config_specs
    assert (spec.id, spec.name, spec.description, spec.default) == ("chunk_size", "Size", "size", "400")


def test_single_option_runnable():
    r = create_single_config_runnable("Mode", "mode", "fast", {"fast": "1", "slow": "2"}, "", int)
    assert r.invoke(None) == 1
    assert r.invoke(None, {"configurable": {"mode": "slow"}}) == 2
    with pytest.raises(KeyError):
        r.invoke(None, {"configurable": {"mode": "other"}})


def test_multi_option_runnable():
    options = {"a": '{"x": 1, "y": 1}', "b": '{"x": 2, "z": 2}'}
    r = create_multi_config_runnable("Opts", "opts", [], options, "", merge_cast)
    assert r.invoke(None) == []
    assert r.invoke(None, {"configurable": {"opts": ["b", "a"]}}) == {"x": 1, "z": 2, "y": 1}
    defaulted = create_multi_config_runnable("Opts", "opts", ["a"], options, "", merge_cast)
    assert defaulted.invoke(None) == {"x": 1, "y": 1}
    with pytest.raises(ValueError):
        create_multi_config_runnable("Opts", "opts", ["a"], options, "", None).invoke(None)


def test_json_config_runnable():
    r = create_json_config_runnable("Model", "m", "", "desc", Item)
    assert r.name == "Model"
    assert sorted((s.id, s.name) for s in r.config_specs) == [
        ("m_basemodel", "m_basemodel"), ("m_json_str", "m_json_str")]
    assert r.invoke(None) is Item
    assert r.invoke(None, {"configurable": {"m_json_str": '{"a": 3}'}}) == Item(a=3)
    assert r.invoke(None, {"configurable": {"m": '{"a": 3}'}}) is Item  # the plain id is not read



def test_runnable_value_writes_back_as_pydantic_assignment_does():
    rv = RunnableValue(value="8", cast_fn=int)
    assert rv.model_fields_set == {"value", "cast_fn"}
    rv.invoke(None)
    assert rv.model_fields_set == {"value", "cast_fn", "name"}
    assert rv.__dict__["value"] == 8 and rv.name == "set_value:8"
    plain = RunnableValue()
    plain.invoke(None)
    assert plain.model_fields_set == {"cast_fn", "name"} and plain.cast_fn is str


def test_a_subclass_that_validates_assignment_is_assigned_through_pydantic():
    from pydantic import ConfigDict

    class Checked(RunnableValue):
        model_config = ConfigDict(validate_assignment=True)

    with pytest.raises(ValidationError):
        Checked(value="8", cast_fn=int).invoke(None)  # 8 is no Optional[str]
    assert Checked(value="8").invoke(None) == "8"
