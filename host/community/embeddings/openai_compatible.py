"""Client of an OpenAI-compatible embeddings service (the host's own models
and Xinference servers speak this protocol)."""
import math
from typing import Dict, List, Sequence

import httpx
from langchain_core.embeddings import Embeddings
from pydantic import BaseModel, ConfigDict, SecretStr


class EmbeddingServiceError(RuntimeError):
    """The service answered, but not with embeddings."""


class LocalOpenAIEmbeddings(BaseModel, Embeddings):
    # An unknown setting is refused rather than dropped, so a caller that
    # hands over a whole settings mapping instead of the client's own finds out.
    model_config = ConfigDict(arbitrary_types_allowed=True, extra="forbid")

    model_name: str
    openai_api_base: str
    openai_api_key: SecretStr
    request_timeout: float = 30.0

    def _request(self, texts: List[str]) -> dict:
        return {
            "url": self.openai_api_base.rstrip("/") + "/embeddings",
            "json": {"model": self.model_name, "input": texts, "encoding_format": "float"},
            "headers": {"Authorization": f"Bearer {self.openai_api_key.get_secret_value()}"},
            "timeout": self.request_timeout,
        }

    @staticmethod
    def _vectors(response: httpx.Response, count: int) -> List[List[float]]:
        if response.status_code != 200:
            # The reply body is not quoted: services echo what they refuse
            # (a wrong API key) and this text ends up in log lines.
            raise EmbeddingServiceError(f"embedding service answered {response.status_code}")
        data = sorted(response.json()["data"], key=lambda item: item["index"])
        if len(data) != count:
            raise EmbeddingServiceError(f"embedding service returned {len(data)} vectors for {count} texts")
        return [list(item["embedding"]) for item in data]

    def embed_documents(self, texts: List[str]) -> List[List[float]]:
        if not texts:
            return []
        with httpx.Client() as client:
            return self._vectors(client.post(**self._request(list(texts))), len(texts))

    def embed_query(self, text: str) -> List[float]:
        return self.embed_documents([text])[0]

    async def aembed_documents(self, texts: List[str]) -> List[List[float]]:
        if not texts:
            return []
        async with httpx.AsyncClient() as client:
            return self._vectors(await client.post(**self._request(list(texts))), len(texts))

    async def aembed_query(self, text: str) -> List[float]:
        return (await self.aembed_documents([text]))[0]

    def compute_similarity(self, queries: Sequence[str], sentences: Sequence[Sequence[str]]) -> Dict[str, list]:
        """Cosine similarity of each query with its own candidate list
        (`sentences[i]` belongs to `queries[i]`): one row of scores per query
        and the position of the best candidate (-1 for an empty list)."""
        matrix, best = [], []
        for query, candidates in zip(queries, sentences):
            candidates = list(candidates)
            vectors = self.embed_documents([query, *candidates])
            row = [_cosine(vectors[0], v) for v in vectors[1:]]
            matrix.append(row)
            best.append(max(range(len(row)), key=row.__getitem__) if row else -1)
        return {"similarity_score_matrix": matrix, "max_sim_index": best}


def _cosine(a: Sequence[float], b: Sequence[float]) -> float:
    na = math.sqrt(sum(x * x for x in a))
    nb = math.sqrt(sum(x * x for x in b))
    if not na or not nb:
        return 0.0
    return sum(x * y for x, y in zip(a, b)) / (na * nb)
