"""The host's summary chain.

`savesummary_chain` takes {"target_doc_id", "target_col_name",
"target_doc_wholepage"}, makes a short extractive summary of the text (its
first sentences, up to SUMMARY_LENGTH characters; the host's own chain asks a
language model), keeps it in `summaries` under (collection, doc id) and
returns {"doc_id", "col_name", "summary"}.
"""
import re
import threading

from langchain_core.runnables import RunnableLambda

SUMMARY_LENGTH = 200
_SENTENCE_END = re.compile(r"(?<=[。！？.!?])\s*")

summaries: dict = {}
_lock = threading.Lock()


def summarize(text: str) -> str:
    summary = ""
    for sentence in _SENTENCE_END.split((text or "").strip()):
        if not sentence:
            continue
        if summary and len(summary) + len(sentence) > SUMMARY_LENGTH:
            break
        summary += sentence
    return summary[:SUMMARY_LENGTH]


def _save_summary(request: dict) -> dict:
    missing = [k for k in ("target_doc_id", "target_col_name", "target_doc_wholepage") if k not in request]
    if missing:
        raise KeyError(missing[0])
    summary = summarize(request["target_doc_wholepage"])
    with _lock:
        summaries[(request["target_col_name"], request["target_doc_id"])] = summary
    return {"doc_id": request["target_doc_id"], "col_name": request["target_col_name"], "summary": summary}


savesummary_chain = RunnableLambda(_save_summary, name="savesummary_chain")
