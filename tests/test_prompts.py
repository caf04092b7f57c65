"""The prompt chain of corvane.prompts, invoked as a host invokes it, with
the configuration of tests/prompt_config.py."""
import asyncio
import copy
import json
import os
import re
import subprocess
import sys
import threading

import pytest
from langchain_core.prompt_values import ChatPromptValue, StringPromptValue
from langchain_core.prompts import (
    AIMessagePromptTemplate,
    HumanMessagePromptTemplate,
    PromptTemplate,
    SystemMessagePromptTemplate,
)
from langchain_core.runnables import RunnableLambda, RunnableParallel

from prompt_config import PROMPTS, PROMPTS_PLUGINS
from utils.exceptions import ApplicationError

TIME = re.compile(r"^\d{4}-\d{2}-\d{2}, \d{2}:\d{2}:\d{2}, [A-Z][a-z]+day$")
TIME_LINE = "这是当前的时间{current_time_info}，供参考\n"
TAIL = "\n\n{context}\n用户问题是：{question}\n你的回答是："


@pytest.fixture(scope="module")
def prompts(prompts_module):
    return prompts_module


@pytest.fixture(scope="module")
def chain(prompts):
    return prompts.chain


def answer_template(prompts, config=None):
    """The memoised answer template that a call with `config` uses."""
    request = {"template_name": "Chinese_answer_template", "question": "q", "context": "c"}
    prompts.chain.invoke(request, config=config)
    router_input = {"answer_prompt_template": (config or {}).get("configurable", {}).get(
        "answer_prompt_template", PROMPTS["configurables"][0]["default"]), "free_mode": "off",
        "system_tone": "x", "greeting": "greet_zh", "key": "Chinese_answer_template", "input": request}
    run_config = {k: v for k, v in (config or {}).items() if k != "configurable"}
    prompts.prompt_route.invoke(router_input, run_config)  # same text -> same memo entry
    factory = prompts.Slotsmith(prompts.variables, prompts.configurables, prompts.mappings, router_input,
                                vars(prompts))
    return factory.get("Chinese_answer_template")


# ---------------------------------------------------------------- the answer template


def test_answer_template_with_custom_items_from_the_run_configuration(chain):
    request = {"template_name": "Chinese_answer_template", "question": "什么是X？", "context": "X是Y",
               "current_time_info": "T"}
    out = chain.invoke(request, config={"input": {"custom_items": {"company": "A{B}c"}}})
    assert isinstance(out, StringPromptValue)
    assert out.text == "这是当前的时间T，供参考\n你是A{B}c的客服助手，请根据资料回答。\n资料：X是Y\n问题：什么是X？"


def test_custom_items_under_configurable_input_and_without_any(chain):
    request = {"template_name": "Chinese_answer_template", "question": "q", "context": "c", "current_time_info": "T"}
    out = chain.invoke(dict(request), config={"configurable": {"input": {"custom_items": {"company": "Z"}}}})
    assert "你是Z的客服助手" in out.text
    # an unfilled custom placeholder stays literal text
    assert "你是{company}的客服助手" in chain.invoke(dict(request)).text


def test_answer_text_with_braces_and_no_question(chain):
    text = "资料{context}，代号{code}，格式{\"a\": 1}"
    out = chain.invoke(
        {"template_name": "Chinese_answer_template", "question": "Q", "context": "C", "current_time_info": "T"},
        config={"configurable": {"answer_prompt_template": text},
                "input": {"custom_items": {"code": "{x}}"}}})
    assert out.text == "这是当前的时间T，供参考\n资料C，代号{x}}，格式{\"a\": 1}" + "\n\nC\n用户问题是：Q\n你的回答是："


def test_custom_item_named_context_removes_the_placeholder(chain):
    out = chain.invoke(
        {"template_name": "Chinese_answer_template", "question": "Q", "context": "C", "current_time_info": "T"},
        config={"configurable": {"answer_prompt_template": "固定{context}{question}"},
                "input": {"custom_items": {"context": "文本"}}})
    assert out.text == "这是当前的时间T，供参考\n固定文本Q\n\nC\n用户问题是：Q\n你的回答是："


def test_answer_text_without_placeholders_gets_time_line_and_tail(prompts):
    text = "请回答。{"
    template = answer_template(prompts, {"configurable": {"answer_prompt_template": text}})
    assert template.template == TIME_LINE + "请回答。{{" + TAIL
    # the shared object is completed once; later calls leave it as it is
    again = answer_template(prompts, {"configurable": {"answer_prompt_template": text}})
    assert again is template and again.template == TIME_LINE + "请回答。{{" + TAIL


@pytest.mark.parametrize("run_input", ["text", ["a"], None])
def test_run_configuration_input_that_is_not_a_mapping(prompts, run_input):
    router_input = {"answer_prompt_template": "x", "key": "free_prompt", "input": {"question": "q"}}
    with pytest.raises(AttributeError):
        prompts.prompt_route.func(router_input, {"input": run_input})
    with pytest.raises(AttributeError):
        prompts.prompt_route.func(router_input, {"input": {"custom_items": run_input}})


@pytest.mark.parametrize("items, error", [({3: "x"}, TypeError), ({"k": 3}, TypeError)])
def test_custom_items_must_be_texts(chain, items, error):
    with pytest.raises(error):
        chain.invoke({"template_name": "free_prompt", "question": "q"}, config={"input": {"custom_items": items}})


# ---------------------------------------------------------------- templates, history, free mode


def test_chat_template_renders_messages_chosen_per_call(chain):
    request = {"template_name": "chat_assistant_attachment_chat_prompt", "question": "q?", "context": "附件",
               "history_context": "H"}
    out = chain.invoke(request, config={"configurable": {"system_tone": "casual"}})
    assert isinstance(out, ChatPromptValue)
    assert [m.type for m in out.messages] == ["system", "human"]
    assert out.messages[0].content == "你是一个轻松的助手。"
    assert out.messages[1].content == "附件内容：附件\n\n历史对话记录如下：\nH\n\nq?"
    assert request["context"] == "附件\n\n历史对话记录如下：\nH\n"


@pytest.mark.parametrize("name, request_extra, context", [
    ("knowledge_base_prompt", {"history_context": "H"}, "\n\n历史对话记录如下：\nH\n"),
    ("knowledge_base_prompt", {"history_context": "H", "context": "C"}, "C\n\n历史对话记录如下：\nH\n"),
    ("knowledge_base_prompt", {"history_context": ""}, ""),
    ("free_prompt", {"history_context": "H", "context": "C"}, "你和用户的历史对话记录如下：\nH"),
    ("summary_prompt", {"history_context": "H"}, ""),
])
def test_history_merge_into_context(chain, name, request_extra, context):
    request = {"template_name": name, "question": "q", **request_extra}
    chain.invoke(request)
    assert request["context"] == context


def test_free_mode_routes_every_name_to_the_free_prompt(chain):
    request = {"template_name": "knowledge_base_prompt", "question": "改写后", "origin_question": "原问题",
               "history_context": "H"}
    out = chain.invoke(request, config={"configurable": {"free_mode": "on"}})
    assert out.text == "你和用户的历史对话记录如下：\nH\n\n原问题"
    assert "context" not in request
    # without history the question stays as asked
    out = chain.invoke({"template_name": "knowledge_base_prompt", "question": "Q"},
                       config={"configurable": {"free_mode": "on"}})
    assert out.text == "Q"


@pytest.mark.parametrize("recall_nodes, free", [([], True), (None, True), (["doc"], False)])
def test_recall_nodes_turn_free_mode_off(chain, recall_nodes, free):
    request = {"template_name": "knowledge_base_prompt", "question": "Q", "context": "C"}
    if recall_nodes is not None:
        request["recall_nodes"] = recall_nodes
    out = chain.invoke(request, config={"configurable": {"free_mode": "on"}})
    assert out.text == ("Q" if free else "已知信息：C\n问题：Q")


def test_a_request_with_recall_nodes_does_not_change_later_requests(chain, prompts):
    on = {"configurable": {"free_mode": "on"}}
    first = chain.invoke({"template_name": "knowledge_base_prompt", "question": "Q", "recall_nodes": ["d"]},
                         config=on)
    assert first.text == "已知信息：\n问题：Q"
    second = chain.invoke({"template_name": "knowledge_base_prompt", "question": "Q2"}, config=on)
    assert second.text == "Q2"
    shared = prompts.Slotsmith(prompts.variables, prompts.configurables, prompts.mappings,
                               {"answer_prompt_template": "", "system_tone": "s", "greeting": "greet_zh"},
                               vars(prompts)).get(
        "knowledge_base_prompt")
    assert shared.input_variables == ["context", "question"]


def test_free_mode_needs_context_among_the_template_variables(chain):
    out = chain.invoke({"template_name": "plugin_prompt", "question": "Q"},
                       config={"configurable": {"free_mode": "on"}})
    assert out.text == "插件回答：Q"


def test_free_mode_without_any_question_fails(chain):
    with pytest.raises(KeyError):
        chain.invoke({"template_name": "knowledge_base_prompt"}, config={"configurable": {"free_mode": "on"}})


def test_configurable_and_mapping_variables_and_plugins(chain):
    assert chain.invoke({"template_name": "greeting_prompt", "question": "q"}).text == "你好！q"
    en = chain.invoke({"template_name": "greeting_prompt", "question": "q"},
                      config={"configurable": {"greeting": "en"}})
    assert en.text == "Hello! q"
    assert chain.invoke({"template_name": "summary_prompt", "context": "c"}).text == "插件总结：c"
    assert chain.invoke({"template_name": "plugin_prompt", "question": "q"}).text == "插件回答：q"


def test_unknown_template_name(chain, prompts):
    with pytest.raises(ValueError) as e:
        chain.invoke({"template_name": "no_such_template", "question": "q"})
    assert str(e.value) == "template not found:no_such_template"
    # the free-mode mapping is made before the name is looked up
    router_input = route_input(prompts, "no_such_template", {}, free_mode="missing")
    with pytest.raises(ApplicationError) as e:
        prompts.prompt_route.func(router_input, {})
    assert str(e.value) == "wrong key not in mappings: missing"


def test_texts_with_lone_surrogates_go_through_unchanged(chain):
    """JSON requests can carry lone surrogates; they are text like any other."""
    odd = "a\ud800b"
    out = chain.invoke({"template_name": "knowledge_base_prompt", "question": "Q", "history_context": odd},
                       config={"configurable": {"free_mode": "on"}})
    assert out.text == "你和用户的历史对话记录如下：\n" + odd + "\n\nQ"
    out = chain.invoke({"template_name": "Chinese_answer_template", "question": "Q", "context": "C",
                        "current_time_info": "T"}, config={"input": {"custom_items": {"company": odd}}})
    assert f"你是{odd}的客服助手" in out.text
    with pytest.raises(ValueError) as e:
        chain.invoke({"template_name": odd, "question": "q"})
    assert e.value.args == ("template not found:" + odd,)


def test_request_without_template_name(chain):
    with pytest.raises(KeyError):
        chain.invoke({"question": "q"})


def test_rendering_failure_is_the_template_library_error(chain):
    with pytest.raises(KeyError):
        chain.invoke({"template_name": "retriever_kvminer_template", "question": "q"})


@pytest.mark.parametrize("given", ["absent", "", None, "2020-01-01, 00:00:00, Monday"])
def test_check_time_info(prompts, given):
    request = {"template_name": "free_prompt", "question": "q"}
    if given != "absent":
        request["current_time_info"] = given
    assert prompts.check_time_info(request) is request
    if given and given != "absent":
        assert request["current_time_info"] == given
    else:
        assert TIME.match(request["current_time_info"])


def test_prompt_message(prompts):
    inner = PromptTemplate(template="{x}")
    for kind, cls in [("HumanMessage", HumanMessagePromptTemplate), ("AIMessage", AIMessagePromptTemplate),
                      ("SystemMessage", SystemMessagePromptTemplate)]:
        made = prompts.promptMessage(inner, kind)
        assert type(made) is cls and made.prompt == inner
    assert prompts.promptMessage(prompt=inner, _msg_class="ChatMessage") is None
    assert prompts.promptMessage(inner, None) is None


def test_chain_output_is_logged_at_debug_level(chain, host_log):
    out = chain.invoke({"template_name": "free_prompt", "question": "日志"})
    assert host_log == ["DEBUG prompt to llm:\n" + str(out)]


def test_chain_shape_and_module_names(prompts):
    chain = prompts.chain
    assert chain.name == "configurable_prompt"
    assert list(chain.first.steps__) == ["key", "input", *prompts.config_map]
    assert list(prompts.config_map) == ["answer_prompt_template", "free_mode", "system_tone", "greeting"]
    assert prompts.prompt_route.name == "prompt_route"
    assert prompts.variables_plugins == PROMPTS_PLUGINS["variables"]
    assert (prompts.configurables_plugins, prompts.mappings_plugins, prompts.config_map_plugins) == ([], [], {})
    for name in ("re", "RunnablePassthrough", "RouterRunnable", "create_config_runnable", "get_configs",
                 "ChatPromptTemplate", "chain_decorator", "load_config", "Slotsmith", "ChatMessage", "logger",
                 "add_time_stamp_start", "datetime"):
        assert hasattr(prompts, name), name


# ---------------------------------------------------------------- router edge cases with other sections


def route_input(prompts, key, request, **values):
    return {"key": key, "input": request, "answer_prompt_template": "答{context}", "free_mode": "off",
            "system_tone": "s", "greeting": "greet_zh", **values}


def test_plugin_answer_template_replaces_the_completed_one(prompts, monkeypatch):
    plugin = [{"name": "Chinese_answer_template", "type": "class", "class": "PromptTemplate",
               "kwargs": [{"type": "str", "key": "template", "value": "插件{question}"}]}]
    monkeypatch.setattr(prompts, "variables_plugins", plugin)
    router = prompts.prompt_route.func(route_input(prompts, "Chinese_answer_template", {"question": "q"}), {})
    assert router.runnables["Chinese_answer_template"].template == "插件{question}"


@pytest.mark.parametrize("drop, error", [
    ("Chinese_answer_template", AttributeError),
    ("free_prompt", TypeError),
])
def test_sections_missing_a_required_field(prompts, monkeypatch, drop, error):
    variables = [v for v in prompts.variables if v["name"] != drop]
    monkeypatch.setattr(prompts, "variables", variables)
    request = {"question": "q"}
    with pytest.raises(error):
        prompts.prompt_route.func(route_input(prompts, "knowledge_base_prompt", request, free_mode="on"), {})


def test_router_input_without_free_mode_or_answer_text(prompts):
    router_input = route_input(prompts, "knowledge_base_prompt", {"question": "q"})
    del router_input["free_mode"]
    with pytest.raises(ApplicationError) as e:
        prompts.prompt_route.func(router_input, {})
    assert str(e.value) == "wrong key not in mappings: None"
    del router_input["answer_prompt_template"]
    with pytest.raises(KeyError):
        prompts.prompt_route.func(router_input, {})


def test_a_field_that_is_not_a_runnable_cannot_be_routed(prompts, monkeypatch):
    day = [{"type": "int", "key": k, "value": "1"} for k in ("year", "month", "day")]
    monkeypatch.setattr(prompts, "variables_plugins",
                        [{"name": "n", "type": "class", "class": "datetime", "kwargs": day}])
    with pytest.raises(TypeError):
        prompts.prompt_route.func(route_input(prompts, "knowledge_base_prompt", {"question": "q"}), {})


# ---------------------------------------------------------------- how hosts invoke it


async def test_ainvoke(chain):
    request = {"template_name": "knowledge_base_prompt", "question": "Q", "context": "C", "history_context": "H"}
    out = await chain.ainvoke(request, config={"configurable": {"free_mode": "on"}, "input": {"custom_items": {}}})
    assert out.text == "你和用户的历史对话记录如下：\nH\n\nQ"
    outs = await asyncio.gather(*[
        chain.ainvoke({"template_name": "Chinese_answer_template", "question": f"q{i}", "context": "c"},
                      config={"input": {"custom_items": {"company": f"公司{i}"}}}) for i in range(8)])
    for i, out in enumerate(outs):
        assert f"你是公司{i}的客服助手" in out.text and out.text.endswith(f"问题：q{i}")


async def test_ainvoke_errors_are_the_same_as_invoke(chain):
    with pytest.raises(KeyError):
        await chain.ainvoke({"question": "q"})
    with pytest.raises(ValueError) as e:
        await chain.ainvoke({"template_name": "no_such_template", "question": "q"})
    assert str(e.value) == "template not found:no_such_template"


def test_sync_parallel_step_and_batch(chain):
    step = RunnableParallel(
        kb=RunnableLambda(lambda r: {**r, "template_name": "knowledge_base_prompt"}) | chain,
        chat=RunnableLambda(lambda r: {**r, "template_name": "chat_assistant_attachment_chat_prompt"}) | chain,
        answer=RunnableLambda(lambda r: {**r, "template_name": "Chinese_answer_template"}) | chain,
        greeting=RunnableLambda(lambda r: {**r, "template_name": "greeting_prompt"}) | chain,
    )
    out = step.invoke({"question": "Q", "context": "C", "recall_nodes": ["d"]},
                      config={"configurable": {"free_mode": "on", "greeting": "en", "system_tone": "casual"},
                              "input": {"custom_items": {"company": "并行"}}})
    assert out["kb"].text == "已知信息：C\n问题：Q"
    assert out["chat"].messages[0].content == "你是一个轻松的助手。"
    assert "你是并行的客服助手" in out["answer"].text
    assert out["greeting"].text == "Hello! Q"
    outs = chain.batch([{"template_name": "free_prompt", "question": f"b{i}"} for i in range(6)])
    assert [o.text for o in outs] == [f"b{i}" for i in range(6)]


def test_concurrent_requests_from_threads(chain):
    errors, done = [], []

    def work(i):
        try:
            for j in range(10):
                company = f"C{i}-{j % 3}"
                out = chain.invoke({"template_name": "Chinese_answer_template", "question": "q", "context": "c"},
                                   config={"input": {"custom_items": {"company": company}}})
                assert f"你是{company}的客服助手" in out.text
                out = chain.invoke({"template_name": "knowledge_base_prompt", "question": f"q{i}"},
                                   config={"configurable": {"free_mode": "on" if j % 2 else "off"}})
                assert out.text == (f"q{i}" if j % 2 else f"已知信息：\n问题：q{i}")
            done.append(i)
        except BaseException as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=work, args=(i,), daemon=True) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=120)
    assert not errors, errors
    assert len(done) == 8


# ---------------------------------------------------------------- other configurations, in their own process

IMPORT_AND_CALL = """
import json, sys
import corvane.prompts as p
try:
    out = p.chain.invoke(json.loads(sys.argv[1]))
    print(json.dumps({"ok": str(out)}))
except Exception as e:
    print(json.dumps({"error": type(e).__name__, "text": str(e)}))
"""


def run_with_config(tmp_path, config, request):
    path = tmp_path / "host.json"
    path.write_text(json.dumps(config), encoding="utf-8")
    host = os.path.join(os.path.dirname(__file__), os.pardir, "host")
    env = {**os.environ, "CORVANE_HOST_CONFIG": str(path), "PYTHONPATH": os.path.abspath(host)}
    done = subprocess.run([sys.executable, "-c", IMPORT_AND_CALL, json.dumps(request)], env=env, cwd=tmp_path,
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.strip().splitlines()[-1])


def test_without_a_prompts_section_import_works_and_calls_fail(tmp_path):
    result = run_with_config(tmp_path, {"configurables": {}}, {"template_name": "x", "question": "q"})
    assert result == {"error": "KeyError", "text": "'answer_prompt_template'"}


def test_a_configurable_named_input_replaces_the_request(tmp_path):
    section = copy.deepcopy(PROMPTS)
    section["configurables"].append({"type": "value", "name": "input", "id": "input", "cast_fn": "dict",
                                     "default": {"template_name": "ignored", "question": "来自配置"}})
    result = run_with_config(tmp_path, {"configurables": {"prompts": section}},
                             {"template_name": "free_prompt", "question": "来自请求"})
    assert result == {"ok": "text='来自配置'"}


# ---------------------------------------------------------------- values that are there but are not text


@pytest.mark.parametrize("values, request_extra, field", [
    ({"answer_prompt_template": None}, {}, "answer_prompt_template"),
    ({"answer_prompt_template": ["a", "list"]}, {}, "answer_prompt_template"),
    ({}, {"history_context": ["H"]}, "history_context"),
    ({}, {"history_context": "H", "context": 7}, "context"),
])
def test_router_text_that_is_not_text_names_the_field(prompts, values, request_extra, field):
    request = {"question": "q", **request_extra}
    with pytest.raises(TypeError) as e:
        prompts.prompt_route.func(route_input(prompts, "knowledge_base_prompt", request, **values), {})
    assert str(e.value).startswith(field + " must be text")


@pytest.mark.parametrize("items, named", [({3: "x"}, "a key of custom_items"), ({"k": None}, "custom_items['k']")])
def test_custom_items_that_are_not_text_name_the_item(prompts, items, named):
    with pytest.raises(TypeError) as e:
        prompts.prompt_route.func(route_input(prompts, "free_prompt", {"question": "q"}),
                                  {"input": {"custom_items": items}})
    assert str(e.value).startswith(named + " must be text")


@pytest.mark.parametrize("request_extra, field", [
    ({"history_context": {"turn": 1}, "question": "q"}, "history_context"),
    ({"history_context": "H", "origin_question": None, "question": "q"}, "origin_question"),
])
def test_free_mode_texts_that_are_not_text_name_the_field(prompts, request_extra, field):
    with pytest.raises(TypeError) as e:
        prompts.prompt_route.func(route_input(prompts, "knowledge_base_prompt", request_extra, free_mode="on"), {})
    assert str(e.value).startswith(field + " must be text")


def test_answer_template_text_that_is_not_text_names_the_field(prompts, monkeypatch):
    variables = [v for v in prompts.variables if v["name"] != "Chinese_answer_template"]
    variables.append({"name": "Chinese_answer_template", "type": "class", "class": "RunnablePassthrough",
                      "kwargs": [{"type": "list", "key": "tags", "value": []}]})
    monkeypatch.setattr(prompts, "variables", variables)
    with pytest.raises(AttributeError):  # no template at all stays the missing attribute
        prompts.prompt_route.func(route_input(prompts, "knowledge_base_prompt", {"question": "q"}), {})
    variables[-1] = {"name": "Chinese_answer_template", "type": "class", "class": "Holder", "kwargs": []}
    monkeypatch.setattr(prompts, "Holder", type("Holder", (), {"template": None}), raising=False)
    with pytest.raises(TypeError) as e:
        prompts.prompt_route.func(route_input(prompts, "knowledge_base_prompt", {"question": "q"}), {})
    assert str(e.value).startswith("Chinese_answer_template.template must be text")


def test_none_current_time_info_still_renders(prompts):
    request = {"question": "q", "context": "c", "current_time_info": None}
    router = prompts.prompt_route.func(route_input(prompts, "Chinese_answer_template", request), {})
    assert router.invoke({"key": "Chinese_answer_template", "input": request}).text.startswith("这是当前的时间None")


def test_the_route_key_decides_the_history_merge(prompts):
    """A configured "key" can name another template than the request's
    template_name; the history goes where the rendered template reads it."""
    request = {"template_name": "free_prompt", "question": "q", "context": "C", "history_context": "H"}
    router = prompts.prompt_route.func(route_input(prompts, "knowledge_base_prompt", request), {})
    assert request["context"] == "C\n\n历史对话记录如下：\nH\n"
    out = router.invoke({"key": "knowledge_base_prompt", "input": request})
    assert out.text == "已知信息：C\n\n历史对话记录如下：\nH\n\n问题：q"


def test_templates_rebuilt_per_call_render_what_this_call_built(chain):
    """Chat templates are built anew on every call; one call's rendering never
    shows another call's configured parts."""
    request = {"template_name": "chat_assistant_attachment_chat_prompt", "question": "q", "context": "c"}
    for tone, text in [("casual", "你是一个轻松的助手。"), ("formal", "你是一个严谨的助手。"),
                       ("casual", "你是一个轻松的助手。")]:
        out = chain.invoke(dict(request), config={"configurable": {"system_tone": tone}})
        assert out.messages[0].content == text
