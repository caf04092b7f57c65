"""Guards of the two speed-ups that rely on how a library works inside: they
fail when an upgrade changes what the speed-up was written against, so the
upgrade is reviewed instead of silently slowing down or going wrong.

- replyforge's message lookups (corvane/replyforge/message.cc) answer
  `reasoning_content` as pydantic's attribute hooks would, recognising the
  hooks by their qualified names.
- prompts' route copies (corvane/prompts/unchecked.cc) are reused while the
  memoised template's instance dict holds the same field values.
"""
import hashlib
import inspect
import textwrap

from langchain_core.messages import AIMessageChunk, BaseMessage

# sha256 (first 16 hex digits) of the dedented source of each hook that
# message.cc mirrors, for every pydantic release it was checked against.
# A new digest means the hook changed: compare its code with the mirror in
# message.cc (`lookup`), mend the mirror if needed, then add the digest here.
REVIEWED_HOOKS = {
    "BaseModel.__getattr__": {"476f9182694716b5"},  # pydantic 2.14
    "ModelMetaclass.__getattr__": {"62bfc51712bc1ec9"},  # pydantic 2.14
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
