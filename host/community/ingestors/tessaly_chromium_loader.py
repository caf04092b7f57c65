"""The host's web-page loader: each address fetched with requests (no
browser), its HTML as one document."""
from typing import List

import requests
from langchain_core.document_loaders import BaseLoader
from langchain_core.documents import Document


class AsyncChromiumLoader(BaseLoader):
    """`urls`: the addresses; `timeout`: milliseconds per page."""

    def __init__(self, urls: List[str], timeout: int = 30000):
        self.urls = list(urls)
        self.timeout = timeout

    def load(self) -> List[Document]:
        docs = []
        for url in self.urls:
            reply = requests.get(url, timeout=self.timeout / 1000)
            reply.raise_for_status()
            docs.append(Document(page_content=reply.text, metadata={"source": url}))
        return docs
