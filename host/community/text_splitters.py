"""The host's token splitter: LangChain's recursive character splitter with
lengths counted in tokens instead of characters.

A token is one CJK character, one run of letters and digits, or one other
non-blank character; blanks are not tokens.
"""
import re
from typing import Any, List, Optional

from langchain_text_splitters import RecursiveCharacterTextSplitter

_TOKEN = re.compile(r"[\u3400-\u4dbf\u4e00-\u9fff\uf900-\ufaff]|[^\W_]+|[^\w\s]|_", re.UNICODE)


def count_tokens(text: str) -> int:
    return len(_TOKEN.findall(text))


class RecursiveCharacterTextSplitterByToken(RecursiveCharacterTextSplitter):
    def __init__(self, chunk_size: int = 512, chunk_overlap: int = 0, separators: Optional[List[str]] = None,
                 **kwargs: Any):
        kwargs.setdefault("length_function", count_tokens)
        super().__init__(separators=separators, chunk_size=chunk_size, chunk_overlap=chunk_overlap, **kwargs)
