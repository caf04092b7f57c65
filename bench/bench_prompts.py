"""prompts.chain against the chain a host would write for the same job.

corvane side: `corvane.prompts.chain`, configured with ten configurable
values (the answer text, the free-mode switch, the system tone and seven
single-option slots) and eight prompt templates, two of them chat templates
made of message templates through `promptMessage` (the templates of those
messages are further fields of the configuration). Per call it runs its
parallel first step (template name, request, the ten values), builds the
route table with a `Slotsmith` (templates from the variable memo, chat
templates built anew as their list arguments require), renders the named
template, and runs its debug step, which logs nothing (the host logger is at
info level, as in production).

Peer: what a host writes without corvane: the same ten values as
`configurable_fields` of a small Python runnable, in a `RunnableParallel`
with the template name and the request, feeding a `RouterRunnable` over the
same eight templates, built once.

Shaped peer: the same, written with the three steps the prompt chain must
have (the parallel step, a lambda that returns the router, and a debug
passthrough that logs nothing at info level). The difference between the
two peers is the cost of the chain's required shape (one more traced run
for the lambda, one for the debug step); the ratio against the shaped peer
is the cost of the package's own work.

Both are warm (memo filled, templates built) and run interleaved call by
call (alternating which goes first), with both `invoke` and `ainvoke`; the
outputs of every measured template are checked equal first. Each figure is
the median of the per-call times, wall clock by default (`--clock cpu`
counts the process's CPU time instead, which other load on the machine
disturbs less). Run with the package installed:

    .venv/bin/python bench/bench_prompts.py [--rounds N] [--clock cpu]
"""
import argparse
import asyncio
import os
import pathlib
import statistics
import sys
import time
from operator import itemgetter
from typing import Optional

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "host"))
# The host logs at info level in production; its debug lines stay off.
os.environ.setdefault("CORVANE_HOST_LOG_LEVEL", "20")

import configs  # noqa: E402

ANSWER = "你是{company}的助手。\n资料：{context}\n问题：{question}\n时间：{current_time_info}"
TEXTS = {
    "knowledge_base_prompt": "已知信息：{context}\n问题：{question}",
    "free_prompt": "{question}",
    "summary_prompt": "请总结：{context}",
    "rewrite_prompt": "请改写问题：{question}",
    "retriever_kvminer_template": "问题：{question}\n资料：{context}",
}
SYSTEM = {"formal": "你是一个严谨的助手。", "casual": "你是一个轻松的助手。"}
HUMAN = "附件内容：{context}\n{question}"
RETRIEVER_SYSTEM = "你是检索助手。"
RETRIEVER_HUMAN = "{context}\n问题：{question}"
SLOTS = {f"slot_{i}": {"a": f"值A{i}", "b": f"值B{i}"} for i in range(7)}
MEASURED = ("knowledge_base_prompt", "Chinese_answer_template", "chat_assistant_attachment_chat_prompt",
            "retriever_chat_prompt")


def configuration():
    items = [
        {"type": "value", "name": "answer_prompt_template", "id": "answer_prompt_template", "default": ANSWER,
         "cast_fn": "str"},
        {"type": "single-option", "name": "free_mode", "id": "free_mode", "default": "off",
         "options": {"off": "off", "on": "on"}, "description": "", "cast_fn": "str"},
        {"type": "single-option", "name": "system_tone", "id": "system_tone", "default": "formal",
         "options": SYSTEM, "description": "", "cast_fn": "str"},
    ] + [{"type": "single-option", "name": k, "id": k, "default": "a", "options": v, "description": "",
          "cast_fn": "str"} for k, v in SLOTS.items()]

    def template(name, text_arg):
        return {"name": name, "type": "class", "class": "PromptTemplate", "kwargs": [text_arg]}

    def message(kind, prompt_variable):
        return {"type": "class", "class": "promptMessage",
                "kwargs": {"prompt": {"type": "variable", "value": prompt_variable},
                           "_msg_class": {"type": "str", "value": kind}}}

    variables = [template("Chinese_answer_template",
                          {"type": "configurable", "key": "template", "value": "answer_prompt_template"})]
    variables += [template(name, {"type": "str", "key": "template", "value": text}) for name, text in TEXTS.items()]
    variables += [
        template("system_prompt", {"type": "configurable", "key": "template", "value": "system_tone"}),
        template("human_prompt", {"type": "str", "key": "template", "value": HUMAN}),
        {"name": "chat_assistant_attachment_chat_prompt", "type": "class", "class": "ChatPromptTemplate",
         "kwargs": [{"type": "list", "key": "messages",
                     "value": [{"type": "mapping", "value": "system_message"},
                               {"type": "mapping", "value": "human_message"}]}]},
        template("retriever_system_prompt", {"type": "str", "key": "template", "value": RETRIEVER_SYSTEM}),
        template("retriever_human_prompt", {"type": "str", "key": "template", "value": RETRIEVER_HUMAN}),
        {"name": "retriever_chat_prompt", "type": "class", "class": "ChatPromptTemplate",
         "kwargs": [{"type": "list", "key": "messages",
                     "value": [{"type": "mapping", "value": "retriever_system_message"},
                               {"type": "mapping", "value": "retriever_human_message"}]}]},
    ]
    mappings = {"off": {"type": "bool", "value": 0}, "on": {"type": "bool", "value": 1},
                "system_message": message("SystemMessage", "system_prompt"),
                "human_message": message("HumanMessage", "human_prompt"),
                "retriever_system_message": message("SystemMessage", "retriever_system_prompt"),
                "retriever_human_message": message("HumanMessage", "retriever_human_prompt")}
    return {"configurables": {"prompts": {"configurables": items, "variables": variables, "mappings": mappings}}}


def peer_chain(shaped=False):
    from langchain_core.prompts import (
        ChatPromptTemplate,
        HumanMessagePromptTemplate,
        PromptTemplate,
        SystemMessagePromptTemplate,
    )
    from langchain_core.runnables import (
        ConfigurableField,
        ConfigurableFieldSingleOption,
        RouterRunnable,
        RunnableParallel,
        RunnablePassthrough,
        RunnableSerializable,
    )

    class Value(RunnableSerializable):
        value: Optional[str] = None

        def invoke(self, input, config=None, **kwargs):
            return self.value

    def single(id_, options, default):
        return Value().configurable_fields(
            value=ConfigurableFieldSingleOption(id=id_, options=options, default=default))

    values = {"answer_prompt_template": Value(value=ANSWER).configurable_fields(
        value=ConfigurableField(id="answer_prompt_template")),
        "free_mode": single("free_mode", {"off": "off", "on": "on"}, "off"),
        "system_tone": single("system_tone", SYSTEM, "formal")}
    values.update({k: single(k, v, "a") for k, v in SLOTS.items()})

    templates = {name: PromptTemplate(template=text) for name, text in TEXTS.items()}
    # the configured text with its custom placeholder made literal, as the
    # router prepares it (it already holds context, question and time)
    templates["Chinese_answer_template"] = PromptTemplate(template=ANSWER.replace("{company}", "{{company}}"))
    templates["chat_assistant_attachment_chat_prompt"] = ChatPromptTemplate(messages=[
        SystemMessagePromptTemplate(prompt=PromptTemplate(template=SYSTEM["formal"])),
        HumanMessagePromptTemplate(prompt=PromptTemplate(template=HUMAN))])
    templates["retriever_chat_prompt"] = ChatPromptTemplate(messages=[
        SystemMessagePromptTemplate(prompt=PromptTemplate(template=RETRIEVER_SYSTEM)),
        HumanMessagePromptTemplate(prompt=PromptTemplate(template=RETRIEVER_HUMAN))])
    steps = {"key": itemgetter("template_name"), "input": RunnablePassthrough(), **values}
    router = RouterRunnable(templates)
    if not shaped:
        return RunnableParallel(steps) | router
    import logging

    from langchain_core.runnables import RunnableLambda

    debug_log = logging.getLogger("bench.prompts")

    def debug(value):
        if debug_log.isEnabledFor(logging.DEBUG):
            debug_log.debug("prompt to llm:\n" + str(value))

    return RunnableParallel(steps) | RunnableLambda(lambda x: router) | RunnablePassthrough(debug)


def request(name):
    return {"template_name": name, "question": "什么是向量数据库？", "context": "资料一段。",
            "current_time_info": "2024-01-01, 00:00:00, Monday", "recall_nodes": ["d"]}


CLOCK = time.perf_counter


def turns(ours, peer, rounds):
    """(side, runnable) in interleaved order, alternating which goes first."""
    for i in range(rounds):
        yield from (((0, ours), (1, peer)) if i % 2 == 0 else ((1, peer), (0, ours)))


def interleaved_sync(ours, peer, name, rounds):
    samples = ([], [])
    for side, runnable in turns(ours, peer, rounds):
        req = request(name)
        start = CLOCK()
        runnable.invoke(req)
        samples[side].append(CLOCK() - start)
    return tuple(map(statistics.median, samples))


async def interleaved_async(ours, peer, name, rounds):
    samples = ([], [])
    for side, runnable in turns(ours, peer, rounds):
        req = request(name)
        start = CLOCK()
        await runnable.ainvoke(req)
        samples[side].append(CLOCK() - start)
    return tuple(map(statistics.median, samples))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=400)
    parser.add_argument("--clock", choices=("wall", "cpu"), default="wall",
                        help="cpu: the process's CPU time (all its threads), steadier on a loaded machine")
    args = parser.parse_args()
    global CLOCK
    CLOCK = time.perf_counter if args.clock == "wall" else time.process_time

    configs.set_configs(configuration())
    from corvane import prompts

    ours = prompts.chain
    for label, peer in (("peer", peer_chain()), ("shaped peer", peer_chain(shaped=True))):
        for name in MEASURED:
            assert ours.invoke(request(name)) == peer.invoke(request(name)), name
            assert asyncio.run(ours.ainvoke(request(name))) == asyncio.run(peer.ainvoke(request(name))), name

        rows = []
        for name in MEASURED:
            interleaved_sync(ours, peer, name, 30)  # warm-up
            rows.append((name, "invoke", *interleaved_sync(ours, peer, name, args.rounds)))
        loop = asyncio.new_event_loop()
        for name in MEASURED:
            loop.run_until_complete(interleaved_async(ours, peer, name, 30))
            rows.append((name, "ainvoke", *loop.run_until_complete(interleaved_async(ours, peer, name, args.rounds))))
        loop.close()

        print(f"{'template':<40}{'call':<9}{'corvane':>12}{label:>12}{'ratio':>8}")
        for name, how, ours_s, peer_s in rows:
            print(f"{name:<40}{how:<9}{ours_s * 1e3:>9.3f} ms{peer_s * 1e3:>9.3f} ms{ours_s / peer_s:>8.2f}")
        for how in ("invoke", "ainvoke"):
            ratios = [o / p for _, h, o, p in rows if h == how]
            print(f"{how} against the {label}: geometric mean ratio {statistics.geometric_mean(ratios):.2f}")
        print()
    info = sys.modules[prompts.Slotsmith.__module__]._create_variable_cached.cache_info()
    print(f"variable memo: {info}")


if __name__ == "__main__":
    main()
