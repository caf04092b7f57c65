"""chain.invoke of corvane.prompts against LangChain's own baseline of the
same shape.

The configuration has ten configurable values and five prompt templates. The
baseline is what a host would write directly: a RunnableParallel of the same
width (template name, request, ten values) followed by a RouterRunnable over
the same five templates. Both run warm (the variable memo holds the
templates). Run with the package installed:

    .venv/bin/python bench/bench_prompts.py [--rounds N]
"""
import argparse
import asyncio
import pathlib
import statistics
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "host"))

import configs  # noqa: E402

TEMPLATES = {
    "Chinese_answer_template": None,  # from the configurable answer text
    "knowledge_base_prompt": "已知信息：{context}\n问题：{question}",
    "free_prompt": "{question}",
    "summary_prompt": "请总结：{context}",
    "rewrite_prompt": "请改写问题：{question}",
}
ANSWER = "你是{company}的助手。\n资料：{context}\n问题：{question}\n时间：{current_time_info}"
SLOTS = {f"slot_{i}": {"a": f"值A{i}", "b": f"值B{i}"} for i in range(8)}


def configuration():
    items = [
        {"type": "value", "name": "answer_prompt_template", "id": "answer_prompt_template", "default": ANSWER,
         "cast_fn": "str"},
        {"type": "single-option", "name": "free_mode", "id": "free_mode", "default": "off",
         "options": {"off": "off", "on": "on"}, "description": "", "cast_fn": "str"},
    ] + [{"type": "single-option", "name": k, "id": k, "default": "a", "options": v, "description": "",
          "cast_fn": "str"} for k, v in SLOTS.items()]
    variables = [{"name": "Chinese_answer_template", "type": "class", "class": "PromptTemplate",
                  "kwargs": [{"type": "configurable", "key": "template", "value": "answer_prompt_template"}]}]
    variables += [{"name": name, "type": "class", "class": "PromptTemplate",
                   "kwargs": [{"type": "str", "key": "template", "value": text}]}
                  for name, text in TEMPLATES.items() if text]
    mappings = {"off": {"type": "bool", "value": 0}, "on": {"type": "bool", "value": 1}}
    return {"configurables": {"prompts": {"configurables": items, "variables": variables, "mappings": mappings}}}


def baseline():
    from langchain_core.prompts import PromptTemplate
    from langchain_core.runnables import RouterRunnable, RunnableLambda, RunnableParallel, RunnablePassthrough

    answer = PromptTemplate(template=ANSWER.replace("{company}", "{{company}}"))
    templates = {name: PromptTemplate(template=text) for name, text in TEMPLATES.items() if text}
    templates["Chinese_answer_template"] = answer
    steps = {"key": RunnableLambda(lambda x: x["template_name"]), "input": RunnablePassthrough(),
             "answer_prompt_template": RunnableLambda(lambda x: ANSWER),
             "free_mode": RunnableLambda(lambda x: "off")}
    steps.update({k: RunnableLambda(lambda x, v=v["a"]: v) for k, v in SLOTS.items()})
    return RunnableParallel(steps) | RouterRunnable(templates)


def timed(fn, rounds):
    for _ in range(20):
        fn()
    samples = []
    for _ in range(rounds):
        start = time.perf_counter()
        fn()
        samples.append(time.perf_counter() - start)
    return statistics.median(samples)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=300)
    args = parser.parse_args()

    configs.set_configs(configuration())
    from corvane import prompts

    base = baseline()

    def request(name):
        return {"template_name": name, "question": "什么是向量数据库？", "context": "资料一段。",
                "current_time_info": "2024-01-01, 00:00:00, Monday", "recall_nodes": ["d"]}

    results = []
    for name in ("knowledge_base_prompt", "Chinese_answer_template"):
        ours_out = prompts.chain.invoke(request(name))
        base_out = base.invoke(request(name))
        assert ours_out.to_string() == base_out.to_string(), (ours_out, base_out)
        ours = timed(lambda: prompts.chain.invoke(request(name)), args.rounds)
        theirs = timed(lambda: base.invoke(request(name)), args.rounds)
        router_input = {"key": name, "input": request(name), "answer_prompt_template": ANSWER, "free_mode": "off",
                        **{k: v["a"] for k, v in SLOTS.items()}}
        loop = asyncio.new_event_loop()
        ours_async = timed(lambda: loop.run_until_complete(prompts.chain.ainvoke(request(name))), args.rounds)
        theirs_async = timed(lambda: loop.run_until_complete(base.ainvoke(request(name))), args.rounds)
        loop.close()
        route = timed(lambda: prompts.prompt_route.func(dict(router_input, input=request(name)), {}), args.rounds)
        results.append((name, "invoke", ours, theirs, route))
        results.append((name, "ainvoke", ours_async, theirs_async, route))

    print(f"{'template':<26}{'call':<9}{'corvane chain':>15}{'langchain':>12}{'ratio':>8}{'prompt_route body':>20}")
    for name, how, ours, theirs, route in results:
        print(f"{name:<26}{how:<9}{ours * 1e3:>12.3f} ms{theirs * 1e3:>9.3f} ms{ours / theirs:>8.2f}"
              f"{route * 1e6:>17.1f} us")
    memo = prompts.Slotsmith.__module__
    info = sys.modules[memo]._create_variable_cached.cache_info()
    print(f"variable memo: {info}")


if __name__ == "__main__":
    main()
