"""The host's vector store over one collection of the vector database.

A store fills one named dense vector (`vector_name`) with its embedding
client and, when `sparse_vector_name` is set, the sparse vector of that name
with the host's local sparse embedding. A chunk is stored as a point whose
payload is {"page_content": text, "metadata": metadata}.
"""
import uuid
from typing import Any, Iterable, List, Optional, Sequence, Tuple

from langchain_core.documents import Document
from langchain_core.embeddings import Embeddings
from langchain_core.vectorstores import VectorStore

CONTENT_KEY = "page_content"
METADATA_KEY = "metadata"


def _sparse_embedding():
    from community.embeddings import SparseEmbedding

    return SparseEmbedding()


class Holmvik(VectorStore):
    def __init__(self, client, async_client=None, embeddings: Optional[Embeddings] = None,
                 vector_name: Optional[str] = None, sparse_vector_name: Optional[str] = None,
                 collection_name: str = "", trace: Any = None, sparse_embeddings: Any = None):
        if client is None:
            raise ValueError("Holmvik needs a vector-database client")
        if not collection_name:
            raise ValueError("Holmvik needs a collection name")
        self.client = client
        self.async_client = async_client
        self._embeddings = embeddings
        self.vector_name = vector_name
        self.sparse_vector_name = sparse_vector_name
        self.collection_name = collection_name
        self.trace = trace
        self.sparse_embeddings = sparse_embeddings
        if sparse_vector_name and sparse_embeddings is None:
            self.sparse_embeddings = _sparse_embedding()

    @property
    def embeddings(self) -> Optional[Embeddings]:
        return self._embeddings

    def __repr__(self):
        # The embedding client may carry a credential: only its class shows.
        return (f"Holmvik(collection_name={self.collection_name!r}, vector_name={self.vector_name!r}, "
                f"sparse_vector_name={self.sparse_vector_name!r}, embeddings={type(self._embeddings).__name__})")

    # writing

    def _vectors(self, texts: List[str]) -> List[Any]:
        dense = self._embeddings.embed_documents(texts)
        if len(dense) != len(texts):
            raise ValueError(f"embedding client returned {len(dense)} vectors for {len(texts)} texts")
        sparse = self.sparse_embeddings.embed_documents(texts) if self.sparse_vector_name else None
        out = []
        for i, vector in enumerate(dense):
            if self.vector_name:
                entry = {self.vector_name: vector}
                if sparse is not None:
                    entry[self.sparse_vector_name] = sparse[i]
                out.append(entry)
            else:
                out.append(vector)
        return out

    def add_texts(self, texts: Iterable[str], metadatas: Optional[List[dict]] = None,
                  ids: Optional[Sequence[str]] = None, batch_size: int = 64, **kwargs) -> List[str]:
        """Embed and store the texts, `batch_size` per request to the
        embedding service and to the database."""
        if not isinstance(batch_size, int) or isinstance(batch_size, bool) or batch_size < 1:
            raise ValueError(f"batch_size must be a positive integer, not {batch_size!r}")
        texts = list(texts)
        metadatas = list(metadatas) if metadatas is not None else [{} for _ in texts]
        ids = list(ids) if ids is not None else [str(uuid.uuid4()) for _ in texts]
        for start in range(0, len(texts), batch_size):
            batch = texts[start:start + batch_size]
            vectors = self._vectors(batch)
            points = [{"id": ids[start + i],
                       "vector": vectors[i],
                       "payload": {CONTENT_KEY: text, METADATA_KEY: metadatas[start + i]}}
                      for i, text in enumerate(batch)]
            self.client.upsert(self.collection_name, points=points)
        return ids

    def add_documents(self, documents: List[Document], batch_size: int = 64, **kwargs) -> List[str]:
        return self.add_texts([d.page_content for d in documents], [d.metadata for d in documents],
                              batch_size=batch_size, **kwargs)

    # searching

    @staticmethod
    def _document(point) -> Document:
        payload = point.payload or {}
        return Document(page_content=payload.get(CONTENT_KEY) or "", metadata=payload.get(METADATA_KEY) or {})

    def similarity_search_with_score_by_vector(self, embedding: List[float], k: int = 4, filter: Any = None,
                                               score_threshold: Optional[float] = None, **kwargs
                                               ) -> List[Tuple[Document, float]]:
        query = (self.vector_name, embedding) if self.vector_name else embedding
        points = self.client.search(self.collection_name, query_vector=query, query_filter=filter, limit=k,
                                    score_threshold=score_threshold)
        return [(self._document(p), p.score) for p in points]

    def sparse_search_with_score(self, sparse_vector: Any, k: int = 4, filter: Any = None,
                                 score_threshold: Optional[float] = None, **kwargs) -> List[Tuple[Document, float]]:
        if not self.sparse_vector_name:
            raise ValueError(f"collection {self.collection_name} has no sparse vector for this store")
        points = self.client.search(self.collection_name, query_vector=(self.sparse_vector_name, sparse_vector),
                                    query_filter=filter, limit=k, score_threshold=score_threshold)
        return [(self._document(p), p.score) for p in points]

    def similarity_search_by_vector(self, embedding: List[float], k: int = 4, **kwargs) -> List[Document]:
        return [d for d, _ in self.similarity_search_with_score_by_vector(embedding, k=k, **kwargs)]

    def similarity_search_with_score(self, query: str, k: int = 4, **kwargs) -> List[Tuple[Document, float]]:
        return self.similarity_search_with_score_by_vector(self._embeddings.embed_query(query), k=k, **kwargs)

    def similarity_search(self, query: str, k: int = 4, **kwargs) -> List[Document]:
        return [d for d, _ in self.similarity_search_with_score(query, k=k, **kwargs)]

    async def asimilarity_search_with_score_by_vector(self, embedding: List[float], k: int = 4, filter: Any = None,
                                                      score_threshold: Optional[float] = None, **kwargs
                                                      ) -> List[Tuple[Document, float]]:
        client = self.async_client
        if client is None:
            return self.similarity_search_with_score_by_vector(embedding, k, filter, score_threshold)
        query = (self.vector_name, embedding) if self.vector_name else embedding
        points = await client.search(self.collection_name, query_vector=query, query_filter=filter, limit=k,
                                     score_threshold=score_threshold)
        return [(self._document(p), p.score) for p in points]

    @classmethod
    def from_texts(cls, texts: List[str], embedding: Embeddings, metadatas: Optional[List[dict]] = None,
                   *, client=None, collection_name: str = "", vector_name: Optional[str] = None, **kwargs):
        store = cls(client=client, embeddings=embedding, collection_name=collection_name,
                    vector_name=vector_name, **kwargs)
        store.add_texts(texts, metadatas)
        return store
