"""The host's registry of language models: model key to model runnable.

The stand-in models are langchain-core fake chat models whose replies a test
scripts; each keeps the prompts it received, so a test can check what the
model was shown.
"""
import threading
from typing import Any, List

from langchain_core.language_models.fake_chat_models import FakeListChatModel
from pydantic import Field, PrivateAttr

__all__ = ["RecordingChatModel", "models", "model_option_mapping"]


class RecordingChatModel(FakeListChatModel):
    """Answers with its scripted replies in turn and records every prompt.

    Calls may come from worker threads at the same time, so the reply
    cursor and the record move together under one lock."""

    received: List[Any] = Field(default_factory=list)
    _lock: Any = PrivateAttr(default_factory=threading.Lock)

    def script(self, *replies: str) -> "RecordingChatModel":
        with self._lock:
            self.responses = list(replies)
            self.i = 0
            self.received.clear()
        return self

    def _call(self, messages, stop=None, run_manager=None, **kwargs):
        with self._lock:
            self.received.append(messages)
            reply = self.responses[self.i % len(self.responses)]
            self.i += 1
        return reply


models = {
    "output_llm": RecordingChatModel(responses=["{}"]),
    "backup_llm": RecordingChatModel(responses=["{}"]),
}


# Model keys of the registry, to the names clients see.
model_option_mapping = {
    "chat-small": "Chat Small",
    "chat-large": "Chat Large",
    "sql-analyst": "SQL Analyst",
}
