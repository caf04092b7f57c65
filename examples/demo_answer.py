"""Answering a question on the stand-in host: `charge` over the documents a
user retrieved, the stand-in model citing them (second document first),
streamed through `astreaming_parser` with citation numbering on.

Run it after `bash scripts/setup.sh`: `.venv/bin/python examples/demo_answer.py`.
"""
import asyncio
import pathlib
import sys
import warnings

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "host"))
warnings.filterwarnings("ignore", category=DeprecationWarning)

from langchain_core.documents import Document  # noqa: E402
from langchain_core.runnables import RunnableLambda, RunnableParallel  # noqa: E402

import configs  # noqa: E402
from services import redis_server, use_redis  # noqa: E402


def retrieved():
    return [
        Document(page_content="Corvane releases ship every quarter.",
                 metadata={"score": 0.82, "source": "/kb/releases.md", "data_type": "doc-chunk"}),
        Document(page_content="The answer parser renumbers citation marks.",
                 metadata={"score": 0.91, "source": "/kb/parser.md", "data_type": "doc-chunk"}),
    ]


async def answer(replyforge, model, recorder):
    chain = RunnableParallel(response_variables=replyforge.charge,
                             model_output=RunnableLambda(lambda x: x["question"]) | model) \
        | replyforge.astreaming_parser
    request = {"question": "How are citations shown?", "recall_nodes": retrieved(), "output_llm": "chat-small",
               "session_id": "demo-session"}
    config = {"input": {"session_id": "demo-session"}, "response_subscript_enabled": "true",
              "metadata": {"debugs": [], "infos": [], "warnings": [], "time_stamp": {}}, "callbacks": [recorder]}
    print("== answer, as it streams")
    record = None
    async for item in chain.astream(request, config):
        if isinstance(item, str):
            print(f"    fragment: {item!r}")
        elif "answer" in item:
            record = item
    print("== sources, in shown order")
    for number, source in enumerate(record["sources_documents"], 1):
        print(f"    {number}. {source['title']} (relevance {source['relevance']})")
    for cost in record["usage"]["token_cost"]:
        print(f"== token cost: {cost['model_name']}: {cost['total_tokens']} tokens")
    print(f"== feedback: {record['feedback']}")


def main():
    with redis_server() as url:
        use_redis(url)
        configs.set_configs({"configurables": {"thoughts": {"wait_time": 2, "max_time": 30}}})
        import corvane.replyforge as replyforge
        from chat_models import ScriptedChatModel, UsageRecorder

        model = ScriptedChatModel(pieces=["Marks are renumbered", "<sup>2</sup>", " and releases are",
                                          " quarterly<sup>", "1</sup>."])
        asyncio.run(answer(replyforge, model, UsageRecorder("demo-session", "chat-small")))


if __name__ == "__main__":
    main()
