"""Word loaders over docx2txt."""
from typing import List

import docx2txt
from langchain_core.document_loaders import BaseLoader
from langchain_core.documents import Document


class TessalyDocLoader(BaseLoader):
    """The file's text as one document."""

    def __init__(self, file_path: str):
        self.file_path = file_path

    def load(self) -> List[Document]:
        return [Document(page_content=docx2txt.process(self.file_path).strip(), metadata={"source": self.file_path})]


class TessalyDocxLoader(TessalyDocLoader):
    """One document per non-empty paragraph."""

    def load(self) -> List[Document]:
        text = docx2txt.process(self.file_path)
        return [Document(page_content=p.strip(), metadata={"source": self.file_path, "paragraph": i})
                for i, p in enumerate(p for p in text.split("\n") if p.strip())]
