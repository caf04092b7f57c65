"""Question understanding on the stand-in host: a question and a short
history rewritten with an application's synonyms from Redis, then the
application's fields extracted from the rewritten question with the
stand-in model, as retrieval would receive them (`retriever_doc_kvs`).

Run it after `bash scripts/setup.sh`:

    .venv/bin/python examples/demo_understanding.py
"""
import asyncio
import json
import pathlib
import sys
import warnings

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "host"))
warnings.filterwarnings("ignore", category=DeprecationWarning)

import redis  # noqa: E402

import configs  # noqa: E402  (the stand-in host's configuration)
from services import redis_server, use_redis  # noqa: E402

KVMINER_TEMPLATE = ("请从问题中抽取下列字段，只回答一个 JSON 对象。\n字段：{app_doc_kvs_str}\n"
                    "对话：\n{chat_history}\n问题：{question}")
PROMPTS = {
    # The prompt chain always offers the answer template and the free mode.
    "configurables": [
        {"type": "value", "name": "answer_prompt_template", "id": "answer_prompt_template",
         "default": "{question}", "cast_fn": "str"},
        {"type": "single-option", "name": "free_mode", "id": "free_mode", "default": "off",
         "options": {"off": "off", "on": "on"}, "description": "answer without documents", "cast_fn": "str"},
    ],
    "variables": [{"name": "Chinese_answer_template", "type": "class", "class": "PromptTemplate",
                   "kwargs": [{"type": "configurable", "key": "template", "value": "answer_prompt_template"}]},
                  {"name": "retriever_kvminer_template", "type": "class", "class": "PromptTemplate",
                   "kwargs": [{"type": "str", "key": "template", "value": KVMINER_TEMPLATE}]}],
    "mappings": {"off": {"type": "bool", "value": 0}, "on": {"type": "bool", "value": 1}},
}


def store_application(db):
    # Tenant-level groups by plain ids, application-level ones by "kb" ids;
    # the application level wins where both list a variant.
    db.hset("synonyms", "1", json.dumps([{"word": "营业收入", "synonyms": ["营收", "收益"]}], ensure_ascii=False))
    db.hset("synonyms", "kb7", json.dumps([{"word": "营业额", "synonyms": ["收益"]},
                                           {"word": "上海", "synonyms": ["魔都", "沪"]}], ensure_ascii=False))
    db.hset("app:demo", "synonym_ids", json.dumps([1, "kb7"]))
    db.hset("app:demo", "kb_ids", json.dumps(["kb7"]))
    db.hset("kb:kb7", "doc1", json.dumps(["ext1"]))
    db.hset("extractors", "ext1", json.dumps([
        {"name": "city", "conversation_prompt": "城市名称", "type": "single"},
        {"type": "group", "name": "时间", "conversation_prompt": "时间字段",
         "fields": [{"name": "year", "conversation_prompt": "年份", "type": "multi"}]},
    ], ensure_ascii=False))


async def rewrite(request):
    from corvane import synonyms

    print("== synonyms")
    question = request["question"]
    before = [m["content"] for m in request["history"]]
    rewritten = await synonyms.chain.ainvoke(request)
    print(f"  question: {question}\n       ->  {rewritten}")
    history = await synonyms.synonym_history_detect_chain.ainvoke(request)
    for old, message in zip(before, history):
        print(f"  history:  {old}\n       ->  {message['content']}")
    return rewritten


def extract(request):
    from corvane import kvminer
    from corvane.models import models

    print("== kvminer")
    models["output_llm"].script('```json\n{"city": "上海", "year": "2023"}\n```')
    kvs = kvminer.chain.invoke(request)
    print("  the model was shown:\n    " + models["output_llm"].received[-1][0].content.replace("\n", "\n    "))
    print(f"  retriever_doc_kvs: {kvs}")


def main():
    with redis_server() as redis_url:
        use_redis(redis_url)
        configs.set_configs({"configurables": {"prompts": PROMPTS}})
        db = redis.Redis.from_url(redis_url)
        store_application(db)
        request = {"app_id": "demo", "app_key": "app:demo", "question": "魔都2023年的营收和收益是多少？",
                   "history": [{"role": "human", "content": "沪的营收怎么样？"},
                               {"role": "ai", "content": "上海的营业收入增长了。"}],
                   "multi_round_num": 1}
        question = asyncio.run(rewrite(request))
        extract({**request, "question": question})


if __name__ == "__main__":
    main()
