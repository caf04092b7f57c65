"""The host's retrievers over a knowledge base.

- `VectorStoreRetriever`: searches one vector store (a `Holmvik`) with the
  request's dense query vector under the store's vector name and, when the
  request has one and the collection holds it, the sparse "bm25" vector;
  every leg under the same filter, k and score threshold. The legs' scores
  are weighed (`post_process_kwargs`: "dense_weight", "sparse_weight", each
  1.0 when absent, and the knowledge base's "weight") and summed by point.
- `VectorStoreRecommender`: a search towards the query vector and away from
  the negative one, under the same filter.
- `ExternalRetriever`: a knowledge base held outside the vector database,
  here a small corpus per knowledge base (`set_external_corpus`).

Each document carries the chunk's stored metadata plus its "score".
"""
from typing import Any, Dict, List, Optional

from langchain_core.callbacks import CallbackManagerForRetrieverRun
from langchain_core.documents import Document
from langchain_core.retrievers import BaseRetriever
from pydantic import ConfigDict, Field, field_validator

from community.embeddings.sparse import terms

SEARCH_TYPES = ("similarity", "similarity_score_threshold")
SPARSE_NAME = "bm25"


def _document(point, score: float) -> Document:
    payload = point.payload or {}
    metadata = dict(payload.get("metadata") or {})
    metadata["score"] = score
    return Document(page_content=payload.get("page_content") or "", metadata=metadata)


def _request(value) -> dict:
    return value if isinstance(value, dict) else dict(value)


class VectorStoreRetriever(BaseRetriever):
    model_config = ConfigDict(arbitrary_types_allowed=True)

    vectorstore: Any
    search_type: str = "similarity"
    search_kwargs: Dict[str, Any] = Field(default_factory=dict)
    post_process_kwargs: Dict[str, Any] = Field(default_factory=dict)

    @field_validator("search_type")
    @classmethod
    def _known(cls, value):
        if value not in SEARCH_TYPES:
            raise ValueError(f"search_type of {value!r} not allowed; valid values are: {SEARCH_TYPES}")
        return value

    def _leg(self, name: str, vector, k: int, flt, threshold) -> List[Any]:
        store = self.vectorstore
        return store.client.search(store.collection_name, query_vector=(name, vector), query_filter=flt, limit=k,
                                   score_threshold=threshold)

    def _search(self, request) -> List[Document]:
        x = _request(request)
        k = self.search_kwargs.get("k", 4)
        flt = self.search_kwargs.get("filter")
        threshold = self.search_kwargs.get("score_threshold")
        weights = self.post_process_kwargs
        legs = []
        store = self.vectorstore
        if x.get("embedding") is not None and store.vector_name:
            legs.append((self._leg(store.vector_name, x["embedding"], k, flt, threshold),
                         float(weights.get("dense_weight", 1.0))))
        if x.get("bm25") is not None and store.sparse_vector_name == SPARSE_NAME:
            legs.append((self._leg(SPARSE_NAME, x["bm25"], k, flt, threshold),
                         float(weights.get("sparse_weight", 1.0))))
        weight = float(weights.get("weight", 1.0))
        fused: Dict[Any, list] = {}
        for points, leg_weight in legs:
            for p in points:
                slot = fused.setdefault(p.id, [0.0, p])
                slot[0] += leg_weight * p.score
        ranked = sorted(fused.values(), key=lambda sp: -sp[0])[:k]
        return [_document(p, weight * score) for score, p in ranked]

    def _get_relevant_documents(self, query, *, run_manager: CallbackManagerForRetrieverRun) -> List[Document]:
        return self._search(query)

    async def _aget_relevant_documents(self, query, *, run_manager) -> List[Document]:
        return self._search(query)


class VectorStoreRecommender(BaseRetriever):
    model_config = ConfigDict(arbitrary_types_allowed=True)

    vectorstore: Any
    search_kwargs: Dict[str, Any] = Field(default_factory=dict)

    def _search(self, request) -> List[Document]:
        x = _request(request)
        store = self.vectorstore
        negative = x.get("negative_embedding")
        points = store.client.recommend(
            store.collection_name, positive=[x["embedding"]], negative=[negative] if negative is not None else [],
            using=store.vector_name, query_filter=self.search_kwargs.get("filter"),
            limit=self.search_kwargs.get("k", 4), score_threshold=self.search_kwargs.get("score_threshold"))
        return [_document(p, p.score) for p in points]

    def _get_relevant_documents(self, query, *, run_manager: CallbackManagerForRetrieverRun) -> List[Document]:
        return self._search(query)

    async def _aget_relevant_documents(self, query, *, run_manager) -> List[Document]:
        return self._search(query)


_corpora: Dict[str, List[Document]] = {}


def set_external_corpus(kb_id, documents: Optional[List[Document]]) -> None:
    """The documents of an outside knowledge base (None removes it)."""
    if documents is None:
        _corpora.pop(str(kb_id), None)
    else:
        _corpora[str(kb_id)] = [Document(page_content=d.page_content, metadata=dict(d.metadata)) for d in documents]


class ExternalRetriever(BaseRetriever):
    """Ranks the knowledge base's corpus by the share of query terms each
    document holds."""

    search_kwargs: Dict[str, Any] = Field(default_factory=dict)

    def _search(self, request) -> List[Document]:
        x = _request(request)
        wanted = set(terms(x.get("query") or ""))
        corpus = _corpora.get(str(self.search_kwargs["kb_id"]), [])
        k = self.search_kwargs.get("k")
        threshold = self.search_kwargs.get("score_threshold")
        scored = []
        for doc in corpus:
            score = len(wanted & set(terms(doc.page_content))) / len(wanted) if wanted else 0.0
            if threshold is None or score >= threshold:
                scored.append((score, doc))
        scored.sort(key=lambda sd: -sd[0])
        if k is not None:
            scored = scored[:k]
        return [Document(page_content=d.page_content, metadata={**d.metadata, "score": s}) for s, d in scored]

    def _get_relevant_documents(self, query, *, run_manager: CallbackManagerForRetrieverRun) -> List[Document]:
        return self._search(query)

    async def _aget_relevant_documents(self, query, *, run_manager) -> List[Document]:
        return self._search(query)
