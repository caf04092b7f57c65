"""Input and output models the host shares with corvane.

The retrieval chains declare their input and output with these models; no
step validates a request against them, so a request is handled as the
mapping it is and may carry keys the models do not name (the query vector
under each vector name, the sparse vector under "bm25").
"""
from typing import Any, Dict, List, Optional

from langchain_core.documents import Document
from pydantic import BaseModel, ConfigDict, Field

__all__ = [
    "Document",
    "RetrieverInputModel",
    "SearchToolInputModel",
    "SearchToolItem",
    "SourceDocumentModel",
    "StreamingOutputModel",
    "TokenCostModel",
]


class RetrieverInputModel(BaseModel):
    """A retrieval request for one knowledge base."""

    model_config = ConfigDict(extra="allow")

    kb_id: Any
    query: Optional[str] = None
    negative_query: Optional[str] = None
    negative_embedding: Optional[Dict[str, List[float]]] = None
    filter: Optional[Dict[str, Any]] = None
    tags: Optional[List[List[Any]]] = None
    org: Optional[List[Any]] = None
    custom_tags: Optional[List[List[Any]]] = None
    retriever_doc_kvs: Optional[Dict[str, List[Any]]] = None
    allow: Optional[List[str]] = None
    deny: Optional[List[str]] = None
    doc_file_ids: Optional[List[Any]] = None
    retriever_settings: Optional[Dict[str, Dict[str, Any]]] = None
    user_dict: Optional[Any] = None


class SearchToolItem(BaseModel):
    """One search tool of a request: its record id in Redis and the search
    parameters for it."""

    id: str
    parameters: Dict[str, Any] = Field(default_factory=dict)


class SearchToolInputModel(BaseModel):
    """A web-search request."""

    model_config = ConfigDict(extra="allow")

    query: str
    search_tools: List[SearchToolItem] = Field(default_factory=list)


class SourceDocumentModel(BaseModel):
    """One recalled source as the client sees it."""

    metric_id: Any = ""
    metric_type: Any = ""
    title: Optional[str] = ""
    content: Optional[str] = ""
    relevance: Any = 0
    used: Any = True
    knowledge_type: Optional[str] = "qa"
    qa_id: Any = None
    doc_file_id: Any = None
    doc_chunk_id: Any = None
    page_number: int = 0
    segmentation_query: Any = None
    image_url: List[Any] = Field(default_factory=list)
    url: Any = None


class TokenCostModel(BaseModel):
    """One model's token usage in a session."""

    model_config = ConfigDict(extra="allow")

    id: str
    model_name: Optional[str] = None
    input_tokens: int
    output_tokens: int
    total_tokens: int


class StreamingOutputModel(BaseModel):
    """The final answer record of a stream."""

    model_config = ConfigDict(extra="allow")

    answer: str = ""
    response_type: Optional[List[Any]] = Field(default_factory=list)
    sources_documents: Optional[List[Any]] = Field(default_factory=list)
    usage: Dict[str, Any] = Field(default_factory=dict)
    thoughts: Any = None
    feedback: List[Any] = Field(default_factory=list)

    def dict(self, **kwargs):
        """The record as plain data: source records become mappings, the
        rest (time stamps included) stays as given."""
        out = dict(self.__dict__)
        out.update(self.__pydantic_extra__ or {})
        out["sources_documents"] = [
            s.model_dump() if isinstance(s, BaseModel) else s for s in self.sources_documents or []
        ]
        return out


# Question understanding: the conversation history and the extraction
# chain's declared input and output.
from typing import Tuple  # noqa: E402

from pydantic import RootModel  # noqa: E402


class ConversationHistory(BaseModel):
    """One message of a conversation."""

    role: str
    content: Any


class KvminerInputModel(BaseModel):
    """A field-extraction request for one application."""

    model_config = ConfigDict(extra="allow")

    app_id: Any
    kb_ids: Optional[List[Any]] = None
    question: Optional[str] = None
    history: Optional[List[Any]] = None
    multi_round_num: Optional[Any] = None
    model_name: Optional[str] = None
    configurable: Optional[Dict[str, Any]] = None


class KvminerOutputModel(RootModel[Dict[str, Tuple[Any, str]]]):
    """Field name to (field type, extracted value), as retrieval reads it."""


__all__ += ["ConversationHistory", "KvminerInputModel", "KvminerOutputModel"]


# Document ingestion: the loader and splitter chains' declared input and
# output.
class LoaderInputModel(BaseModel):
    """A file to load, or web addresses for the web-page loaders."""

    model_config = ConfigDict(extra="allow")

    file_path: Optional[str] = None
    urls: Optional[Any] = None


class LoaderOutputModel(BaseModel):
    """The loaded documents, stamped with chunk metadata."""

    docs: List[Document] = Field(default_factory=list)


class SplitterInputModel(BaseModel):
    """Documents to split, with the request's own splitting settings."""

    model_config = ConfigDict(extra="allow")

    docs: List[Document] = Field(default_factory=list)
    separators: Optional[str] = None
    chunk_size: Optional[int] = None
    chunk_overlap: Optional[int] = None


class SplitterOutputModel(BaseModel):
    """The chunks."""

    docs: List[Document] = Field(default_factory=list)


__all__ += ["LoaderInputModel", "LoaderOutputModel", "SplitterInputModel", "SplitterOutputModel"]
