"""A question-answering request on the stand-in host, step by step.

Run it with `bash scripts/demo.sh` (which builds everything first). Each
stage that corvane offers shows what it did with the request.
"""
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "host"))

from operator import itemgetter  # noqa: E402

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


if __name__ == "__main__":
    configured_values()
