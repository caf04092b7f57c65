"""A question-answering request on the stand-in host, step by step.

Run it with `bash scripts/demo.sh` (which builds everything first). Each
stage that corvane offers shows what it did with the request.
"""
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "host"))

from operator import itemgetter  # noqa: E402

import configs  # noqa: E402  (the stand-in host's configuration)

from langchain_core.runnables import RunnableParallel  # noqa: E402

from corvane.notices import RunnableNotice  # noqa: E402
from corvane.values import create_config_runnable, create_single_config_runnable  # noqa: E402


class Notice:
    """The host's notice object: a message, codes, and an action when raised."""

    def __init__(self, message, code):
        self.message, self.status_code, self.info_code = message, 200, code

    def __call__(self):
        print(f"    notice raised: {self.message}")


def configured_values():
    print("== configured values, chosen per call")
    top_k = create_config_runnable("Top K", "top_k", "3", "documents to retrieve", int)
    style = create_single_config_runnable(
        "Answer style", "style", "short", {"short": "Answer in one sentence.", "long": "Answer in detail."}, "", None)
    notice = RunnableNotice(info=Notice("retrieval settings chosen", 1001),
                            msg_callback=lambda request: f" (top_k={request['top_k']})")
    step = RunnableParallel(question=itemgetter("question"), top_k=top_k, style=style) | notice
    for configurable in ({}, {"top_k": "8", "style": "long"}):
        lists = {"debugs": [], "infos": [], "warnings": [], "errors": []}
        result = step.invoke({"question": "What is corvane?"},
                             {"configurable": configurable, "metadata": lists})
        print(f"  configurable={configurable}")
        print(f"    request: {result}")
        print(f"    recorded infos: {[n.message for n in lists['infos']]}")


ANSWER_TEMPLATE = "你是{company}的助手，请根据资料回答。\n资料：{context}\n问题：{question}"

# The host's package configuration: what each corvane module reads at import.
HOST_CONFIG = {
    "configurables": {
        "prompts": {
            "configurables": [
                {"type": "value", "name": "answer_prompt_template", "id": "answer_prompt_template",
                 "default": ANSWER_TEMPLATE, "cast_fn": "str"},
                {"type": "single-option", "name": "free_mode", "id": "free_mode", "default": "off",
                 "options": {"off": "off", "on": "on"}, "description": "answer without documents",
                 "cast_fn": "str"},
            ],
            "variables": [
                {"name": "Chinese_answer_template", "type": "class", "class": "PromptTemplate",
                 "kwargs": [{"type": "configurable", "key": "template", "value": "answer_prompt_template"}]},
                {"name": "free_prompt", "type": "class", "class": "PromptTemplate",
                 "kwargs": [{"type": "str", "key": "template", "value": "{question}"}]},
            ],
            "mappings": {"off": {"type": "bool", "value": 0}, "on": {"type": "bool", "value": 1}},
        },
    },
}


def rendered_prompt():
    print("== the prompt chain renders the template a request names")
    from corvane import prompts  # reads its "prompts" section now, once

    request = {"template_name": "Chinese_answer_template", "question": "什么是向量数据库？",
               "context": "向量数据库按向量相似度检索文档。", "recall_nodes": ["doc-1"]}
    prompt = prompts.chain.invoke(request, config={"input": {"custom_items": {"company": "Corvane"}}})
    for line in prompt.to_string().splitlines():
        print(f"    {line}")


if __name__ == "__main__":
    configs.set_configs(HOST_CONFIG)
    configured_values()
    rendered_prompt()
