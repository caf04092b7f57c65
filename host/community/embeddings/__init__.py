"""Host embedding clients and rerankers.

- `LocalOpenAIEmbeddings`: a client of an OpenAI-compatible embeddings
  service (POST {openai_api_base}/embeddings), with `compute_similarity`.
- `LocalRerankEmbeddings`, `XinferenceReranker`: clients of a rerank service
  (POST {base}/rerank).
- `SparseEmbedding`: the local BM25-style sparse embedding; a sparse vector is
  a mapping {"indices": [int, ...], "values": [float, ...]}, indices ascending.

The API keys are kept as pydantic SecretStr, so no client's text form shows
one.
"""
from community.embeddings.openai_compatible import LocalOpenAIEmbeddings
from community.embeddings.rerankers import LocalRerankEmbeddings, XinferenceReranker
from community.embeddings.sparse import SparseEmbedding

__all__ = ["LocalOpenAIEmbeddings", "LocalRerankEmbeddings", "XinferenceReranker", "SparseEmbedding"]
