"""PDF loaders over pypdf."""
from typing import List

from langchain_core.document_loaders import BaseLoader
from langchain_core.documents import Document
from pypdf import PdfReader


class TessalyGeneralPDFLoader(BaseLoader):
    """One document per page."""

    def __init__(self, file_path: str):
        self.file_path = file_path

    def load(self) -> List[Document]:
        pages = PdfReader(self.file_path).pages
        return [Document(page_content=page.extract_text(), metadata={"source": self.file_path, "page": i})
                for i, page in enumerate(pages)]


class TessalyPDFLoader(TessalyGeneralPDFLoader):
    """One document per page, its tables kept as the page's text."""


class QuorvalPdfLoader(TessalyGeneralPDFLoader):
    """The whole file as one document, pages joined by a line feed."""

    def load(self) -> List[Document]:
        pages = super().load()
        return [Document(page_content="\n".join(p.page_content for p in pages), metadata={"source": self.file_path})]
