"""Clients of rerank services: POST {base}/rerank with the query and the
candidate texts; the answer ranks candidates by relevance."""
from typing import List, Sequence, Tuple

import httpx
from pydantic import BaseModel, ConfigDict, SecretStr


class _Reranker(BaseModel):
    # Unknown settings (such as a configuration entry's "type") are refused.
    model_config = ConfigDict(extra="forbid")

    model_name: str
    rerank_input_point_num: int
    request_timeout: float = 30.0

    def _endpoint(self) -> Tuple[str, str]:
        raise NotImplementedError

    def rerank(self, query: str, documents: Sequence[str], top_n: int = None) -> List[Tuple[int, float]]:
        """(position, score) of the best candidates, best first; at most
        `rerank_input_point_num` candidates are sent."""
        documents = list(documents)[: self.rerank_input_point_num]
        if not documents:
            return []
        base, key = self._endpoint()
        response = httpx.post(
            base.rstrip("/") + "/rerank",
            json={"model": self.model_name, "query": query, "documents": documents,
                  "top_n": top_n or len(documents)},
            headers={"Authorization": f"Bearer {key}"},
            timeout=self.request_timeout,
        )
        response.raise_for_status()
        results = response.json()["results"]
        return [(item["index"], item["relevance_score"]) for item in results]


class LocalRerankEmbeddings(_Reranker):
    openai_api_base: str
    openai_api_key: SecretStr

    def _endpoint(self):
        return self.openai_api_base, self.openai_api_key.get_secret_value()


class XinferenceReranker(_Reranker):
    xinference_api_base: str
    xinference_api_key: SecretStr

    def _endpoint(self):
        return self.xinference_api_base, self.xinference_api_key.get_secret_value()
