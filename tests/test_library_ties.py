"""Guards of the three speed-ups that rely on how a library works inside: they
fail when an upgrade changes what the speed-up was written against, so the
upgrade is reviewed instead of silently slowing down or going wrong.

- replyforge's message lookups (corvane/replyforge/message.cc) answer
  `reasoning_content` as pydantic's attribute hooks would, recognising the
  hooks by their qualified names.
- prompts' route copies (corvane/prompts/unchecked.cc) are reused while the
  memoised template's instance dict holds the same field values.
- values' runnables (corvane/values/construct.cc) are made and written as
  pydantic's model_construct and its assignment of a plain field make and
  write them, without running either.
"""
import hashlib
import inspect
import json
import textwrap

import pydantic.main
import pytest
from langchain_core.messages import AIMessageChunk, BaseMessage
from pydantic import BaseModel

from corvane.values import RunnablePrompt, RunnablePydanticModel, RunnableValue

# sha256 (first 16 hex digits) of the dedented source of each hook that
# message.cc mirrors, for every pydantic release it was checked against.
# A new digest means the hook changed: compare its code with the mirror in
# message.cc (`lookup`), mend the mirror if needed, then add the digest here.
REVIEWED_HOOKS = {
    "BaseModel.__getattr__": {"476f9182694716b5"},  # pydantic 2.14
    "ModelMetaclass.__getattr__": {"62bfc51712bc1ec9"},  # pydantic 2.14
}
# The same for what values/construct.cc mirrors: on a new digest, compare
# the code with `construct_directly` and `assign` there.
REVIEWED_BUILDERS = {
    "BaseModel.model_construct": {"34ffd392333364da"},  # pydantic 2.14
    "_model_field_setattr_handler": {"4160ceeaf23eb9fe"},  # pydantic 2.14
}


def static_lookup(cls, name):
    """What the interpreter's type lookup finds for `name` on `cls`."""
    return next(c.__dict__[name] for c in cls.__mro__ if name in c.__dict__)


def digest(function):
    return hashlib.sha256(textwrap.dedent(inspect.getsource(function)).encode()).hexdigest()[:16]


def test_message_hooks_are_pydantics_reviewed_ones():
    meta = type(BaseMessage)
    model_hook, meta_hook = static_lookup(BaseMessage, "__getattr__"), static_lookup(meta, "__getattr__")
    # What replyforge's module set-up recognises; on a mismatch it falls back
    # to the hooks on every chunk (1.6 to 2 times the parser's time per chunk).
    assert (model_hook.__module__, model_hook.__qualname__) == ("pydantic.main", "BaseModel.__getattr__")
    assert (meta_hook.__module__, meta_hook.__qualname__) == \
        ("pydantic._internal._model_construction", "ModelMetaclass.__getattr__")
    assert static_lookup(BaseMessage, "__getattribute__") is object.__dict__["__getattribute__"]
    assert static_lookup(meta, "__getattribute__") is type.__dict__["__getattribute__"]
    for hook in (model_hook, meta_hook):
        assert digest(hook) in REVIEWED_HOOKS[hook.__qualname__], \
            f"pydantic's {hook.__qualname__} changed: review replyforge/message.cc's mirror of it"


def test_message_state_sits_where_the_mirror_reads_it():
    message = AIMessageChunk(content="x")
    assert type(type(message).__private_attributes__) is dict
    assert type(message.__pydantic_extra__) is dict and type(message.__pydantic_fields_set__) is set
    # The hook's own set of an unknown name: the extra store and the fields
    # set, which the parser repeats for later messages of the same type.
    message.reasoning_content = ""
    assert message.__pydantic_extra__ == {"reasoning_content": ""} and "reasoning_content" not in vars(message)
    assert "reasoning_content" in message.__pydantic_fields_set__


def memoised(prompts, name):
    """The template object the variable memo hands the router for `name`."""
    return prompts.Slotsmith(prompts.variables, prompts.configurables, prompts.mappings,
                             {"answer_prompt_template": "", "system_tone": "s", "greeting": "greet_zh"},
                             vars(prompts)).get(name)


def test_route_copy_follows_the_memoised_template(prompts_module):
    chain = prompts_module.chain
    shared = memoised(prompts_module, "knowledge_base_prompt")
    declared, text = list(shared.input_variables), shared.template

    def render():
        request = {"template_name": "knowledge_base_prompt", "question": "Q", "context": "C", "recall_nodes": ["d"]}
        return chain.invoke(request).text

    # Every field lives in the instance dict, which the copy's snapshot reads.
    assert set(type(shared).model_fields) <= set(vars(shared))
    assert render() == render() == "已知信息：C\n问题：Q"
    try:
        shared.template = "改：{question}"
        assert render() == "改：Q"
    finally:
        shared.template = text
    assert render() == "已知信息：C\n问题：Q"
    # Rendering without the declared variables' check never takes them away.
    assert shared.input_variables == declared == ["context", "question"]


def test_value_runnable_builders_are_pydantics_reviewed_ones():
    assert RunnableValue.__setattr__ is BaseModel.__setattr__
    for builder in (BaseModel.model_construct.__func__, pydantic.main._model_field_setattr_handler):
        assert digest(builder) in REVIEWED_BUILDERS[builder.__qualname__], \
            f"pydantic's {builder.__qualname__} changed: review values/construct.cc's mirror of it"


def instance_state(model):
    return (vars(model), model.__pydantic_fields_set__, model.__pydantic_extra__, model.__pydantic_private__)


@pytest.mark.parametrize("cls, fields", [
    (RunnableValue, {}),
    (RunnableValue, {"value": 400, "cast_fn": None, "name": "n"}),
    (RunnableValue, {"values": ["a"], "dict_values": None}),
    (RunnableValue, {"value": "v", "unknown": 1}),  # dropped
    (RunnableValue, {"_fields_set": {"value"}}),  # model_construct's own argument
    (RunnablePrompt, {"prompt": "p"}),
    (RunnablePydanticModel, {"json_str": "{}", "basemodel": BaseModel}),
])
def test_value_runnables_are_built_as_model_construct_builds_them(cls, fields):
    built = cls(**fields)
    assert instance_state(built) == instance_state(cls.model_construct(**fields))
    # A default list is each instance's own, as pydantic copies it.
    for name, value in vars(built).items():
        if value == [] and name not in fields:
            assert value is not cls.model_fields[name].default and value is not vars(cls(**fields))[name]


@pytest.mark.parametrize("fields", [
    {}, {"value": "8", "cast_fn": int}, {"values": ["1", "2"], "dict_values": ['{"k": 1}'], "cast_fn": json.loads},
])
def test_value_runnables_write_as_pydantic_assigns(fields):
    class Assigned(RunnableValue):
        """Built and written by pydantic itself (a subclass takes no shortcut)."""

    ours, theirs = RunnableValue(**fields), Assigned(**fields)
    assert ours.invoke(None) == theirs.invoke(None)
    assert instance_state(ours) == instance_state(theirs)
    # The plain-field store that construct.cc repeats is the one pydantic chose.
    assert set(Assigned.__pydantic_setattr_handlers__.values()) == \
        {pydantic.main._SIMPLE_SETATTR_HANDLERS["model_field"]}
