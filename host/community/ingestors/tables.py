"""Table loaders: CSV through langchain-community, spreadsheets over openpyxl."""
from typing import List

from langchain_community.document_loaders import CSVLoader
from langchain_core.document_loaders import BaseLoader
from langchain_core.documents import Document
from openpyxl import load_workbook


class TessalyCSVLoader(CSVLoader):
    """One document per row ("column: value" lines)."""

    def __init__(self, file_path: str):
        super().__init__(file_path=file_path, encoding="utf-8")


def _line(row) -> str:
    return " | ".join("" if cell is None else str(cell) for cell in row)


class TessalyXlsxLoader(BaseLoader):
    """One document per sheet: the header row, three line feeds, the rows."""

    def __init__(self, file_path: str):
        self.file_path = file_path

    def load(self) -> List[Document]:
        book = load_workbook(self.file_path, read_only=True, data_only=True)
        try:
            docs = []
            for sheet in book.worksheets:
                rows = [_line(row) for row in sheet.iter_rows(values_only=True)]
                if not rows:
                    continue
                text = rows[0] + "\n\n\n" + "\n".join(rows[1:])
                docs.append(Document(page_content=text, metadata={"source": self.file_path, "sheet": sheet.title}))
            return docs
        finally:
            book.close()
