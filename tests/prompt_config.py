"""A small real configuration of prompt templates, and the one way the tests
import `corvane.prompts` with it.

`corvane.prompts` reads its configuration once, when it is first imported, so
every test file that needs the prompt chain goes through `load_prompts()`:
the first caller puts these sections into the host configuration (next to
whatever other sections are there) and imports the module; later callers get
the same module. The `prompts_module` fixture in conftest.py wraps it.
"""
import importlib
import sys

ANSWER_TEXT = "你是{company}的客服助手，请根据资料回答。\n资料：{context}\n问题：{question}"


def _template(name, text):
    return {"name": name, "type": "class", "class": "PromptTemplate",
            "kwargs": [{"type": "str", "key": "template", "value": text}]}


def _message(kind, prompt_variable):
    return {"type": "class", "class": "promptMessage",
            "kwargs": {"prompt": {"type": "variable", "value": prompt_variable},
                       "_msg_class": {"type": "str", "value": kind}}}


PROMPTS = {
    "configurables": [
        {"type": "value", "name": "answer_prompt_template", "id": "answer_prompt_template",
         "default": ANSWER_TEXT, "description": "answer template text", "cast_fn": "str"},
        {"type": "single-option", "name": "free_mode", "id": "free_mode", "default": "off",
         "options": {"off": "off", "on": "on"}, "description": "answer without documents", "cast_fn": "str"},
        {"type": "single-option", "name": "system_tone", "id": "system_tone", "default": "formal",
         "options": {"formal": "你是一个严谨的助手。", "casual": "你是一个轻松的助手。"},
         "description": "system message", "cast_fn": "str"},
        {"type": "single-option", "name": "greeting", "id": "greeting", "default": "zh",
         "options": {"zh": "greet_zh", "en": "greet_en"}, "description": "greeting template", "cast_fn": "str"},
    ],
    "variables": [
        {"name": "Chinese_answer_template", "type": "class", "class": "PromptTemplate",
         "kwargs": [{"type": "configurable", "key": "template", "value": "answer_prompt_template"}]},
        _template("knowledge_base_prompt", "已知信息：{context}\n问题：{question}"),
        _template("free_prompt", "{question}"),
        {"name": "system_prompt", "type": "class", "class": "PromptTemplate",
         "kwargs": [{"type": "configurable", "key": "template", "value": "system_tone"}]},
        _template("human_prompt", "附件内容：{context}\n{question}"),
        # Message templates are not runnables, so they are made inside the
        # chat template's list and never stored as fields of their own.
        {"name": "chat_assistant_attachment_chat_prompt", "type": "class", "class": "ChatPromptTemplate",
         "kwargs": [{"type": "list", "key": "messages",
                     "value": [{"type": "mapping", "value": "system_message"},
                               {"type": "mapping", "value": "human_message"}]}]},
        _template("retriever_kvminer_template",
                  "已知字段：{app_doc_kvs_str}\n对话：\n{chat_history}\n问题：{question}"),
        {"name": "summary_prompt", "type": "mapping", "class": "summary", "kwargs": []},
        {"name": "greeting_prompt", "type": "configurable", "class": "greeting", "kwargs": []},
    ],
    "mappings": {
        "off": {"type": "bool", "value": 0},
        "on": {"type": "bool", "value": 1},
        "system_message": _message("SystemMessage", "system_prompt"),
        "human_message": _message("HumanMessage", "human_prompt"),
        "summary": {"type": "class", "class": "PromptTemplate",
                    "kwargs": {"template": {"type": "str", "value": "请总结：{context}"}}},
        "greet_zh": {"type": "class", "class": "PromptTemplate",
                     "kwargs": {"template": {"type": "str", "value": "你好！{question}"}}},
        "greet_en": {"type": "class", "class": "PromptTemplate",
                     "kwargs": {"template": {"type": "str", "value": "Hello! {question}"}}},
    },
}

PROMPTS_PLUGINS = {
    "variables": [
        _template("plugin_prompt", "插件回答：{question}"),
        _template("summary_prompt", "插件总结：{context}"),
    ],
}


def load_prompts():
    """`corvane.prompts`, imported with the sections above."""
    module = sys.modules.get("corvane.prompts")
    if module is None:
        import configs

        current = dict(configs._configs)
        sections = dict(current.get("configurables") or {})
        sections.update({"prompts": PROMPTS, "prompts_plugins": PROMPTS_PLUGINS})
        current["configurables"] = sections
        configs.set_configs(current)
        module = importlib.import_module("corvane.prompts")
    if module.variables != PROMPTS["variables"]:
        raise RuntimeError("corvane.prompts was imported with another configuration; "
                           "import it through tests/prompt_config.load_prompts()")
    return module
