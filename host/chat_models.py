"""A stand-in chat model and the host's usage recorder.

`ScriptedChatModel` streams a scripted answer in the given pieces: the
reasoning pieces first (each chunk carrying `reasoning_content`), then the
answer pieces, the last chunk with `usage_metadata` and a "finish_reason".
Its `_astream` is native: the inherited one hops to a worker thread for
every chunk.
"""
import json
from typing import Any, AsyncIterator, Dict, Iterator, List, Optional

from langchain_core.callbacks import AsyncCallbackHandler
from langchain_core.language_models.fake_chat_models import GenericFakeChatModel
from langchain_core.messages import AIMessage, AIMessageChunk
from langchain_core.outputs import ChatGenerationChunk

from utils.redis_store import get_redis_client


class ScriptedChatModel(GenericFakeChatModel):
    pieces: List[str] = []
    reasoning: List[str] = []
    model_key: str = "chat-small"
    finish_reason: str = "stop"
    usage: Dict[str, int] = {"input_tokens": 12, "output_tokens": 34, "total_tokens": 46}
    messages: Iterator[Any] = iter(())

    def _chunks(self) -> List[AIMessageChunk]:
        chunks = [AIMessageChunk(content="", reasoning_content=r) for r in self.reasoning]
        chunks += [AIMessageChunk(content=p) for p in self.pieces]
        if not chunks:
            chunks = [AIMessageChunk(content="")]
        last = chunks[-1]
        last.usage_metadata = dict(self.usage)
        last.response_metadata = {"finish_reason": self.finish_reason, "model_name": self.model_key}
        return chunks

    def _generate(self, messages, stop=None, run_manager=None, **kwargs):
        from langchain_core.outputs import ChatGeneration, ChatResult

        text = "".join(self.pieces)
        return ChatResult(generations=[ChatGeneration(message=AIMessage(content=text))])

    def _stream(self, messages, stop=None, run_manager=None, **kwargs) -> Iterator[ChatGenerationChunk]:
        for chunk in self._chunks():
            yield ChatGenerationChunk(message=chunk)

    async def _astream(self, messages, stop=None, run_manager=None, **kwargs) -> AsyncIterator[ChatGenerationChunk]:
        for chunk in self._chunks():
            yield ChatGenerationChunk(message=chunk)


class UsageRecorder(AsyncCallbackHandler):
    """Writes each model run's token usage into "usage:<session>" under the
    model key, as the host's callback does."""

    def __init__(self, session_id: str, model_key: str):
        self.session_id = session_id
        self.model_key = model_key

    async def on_llm_end(self, response, **kwargs) -> None:
        usage: Optional[dict] = None
        for generations in response.generations:
            for generation in generations:
                message = getattr(generation, "message", None)
                if getattr(message, "usage_metadata", None):
                    usage = dict(message.usage_metadata)
        if usage is not None:
            get_redis_client().hset(f"usage:{self.session_id}", self.model_key, json.dumps(usage))
