"""Web search through the host's search wrappers.

A wrapper is made from a search-tool record as Redis holds it, `type`
included: `type`, `api_key`, and `endpoint` (the service's address). It
searches with one POST of {"query": ..., **parameters} to the endpoint and
expects {"results": [{"title", "url", "snippet"}, ...]}. The key travels
only in the service's own header: no text form of a wrapper, and no error
it raises, shows it (pydantic's error texts leave the given values out).
"""
from typing import Any, Dict, List, Optional

import requests
from langchain_core.callbacks import CallbackManagerForRetrieverRun
from langchain_core.documents import Document
from langchain_core.retrievers import BaseRetriever
from pydantic import BaseModel, ConfigDict, Field, SecretStr


class SearchError(RuntimeError):
    pass


class _SearchAPIWrapper(BaseModel):
    model_config = ConfigDict(extra="forbid", hide_input_in_errors=True)

    type: str
    api_key: SecretStr
    endpoint: Optional[str] = None
    timeout: float = 10.0

    def _headers(self) -> Dict[str, str]:
        return {"Authorization": f"Bearer {self.api_key.get_secret_value()}"}

    def results(self, query: str, **parameters) -> List[Dict[str, Any]]:
        if not self.endpoint:
            raise SearchError(f"{self.type} search has no endpoint")
        # requests names the address in its texts, and an address may carry
        # a key (user-info, query string): say only what failed, raised
        # outside the handler so that no chained error keeps the address.
        failure = None
        try:
            reply = requests.post(self.endpoint, json={"query": query, **parameters}, headers=self._headers(),
                                  timeout=self.timeout)
        except requests.RequestException as exc:
            failure = type(exc).__name__
        if failure is not None:
            raise SearchError(f"{self.type} search failed: {failure}")
        if reply.status_code != 200:
            raise SearchError(f"{self.type} search answered {reply.status_code}")
        return list(reply.json().get("results") or [])


class BingSearchAPIWrapper(_SearchAPIWrapper):
    def _headers(self) -> Dict[str, str]:
        return {"Ocp-Apim-Subscription-Key": self.api_key.get_secret_value()}


class TavilySearchAPIWrapper(_SearchAPIWrapper):
    pass


class AliSearchAPIWrapper(_SearchAPIWrapper):
    pass


class SearchToolRetriever(BaseRetriever):
    """Runs each wrapper with the request's query and the parameters paired
    with it, in order; a result becomes a document (the snippet as text)."""

    model_config = ConfigDict(arbitrary_types_allowed=True)

    search_tools: List[Any] = Field(default_factory=list)
    search_kwargs: List[Any] = Field(default_factory=list)

    def _search(self, request) -> List[Document]:
        query = request["query"] if isinstance(request, dict) else request.query
        docs = []
        for tool, parameters in zip(self.search_tools, self.search_kwargs):
            for hit in tool.results(query, **(parameters or {})):
                docs.append(Document(page_content=hit.get("snippet") or "",
                                     metadata={"title": hit.get("title"), "url": hit.get("url"),
                                               "search_tool": tool.type}))
        return docs

    def _get_relevant_documents(self, query, *, run_manager: CallbackManagerForRetrieverRun) -> List[Document]:
        return self._search(query)
