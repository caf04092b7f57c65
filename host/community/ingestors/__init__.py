"""The host's document loaders, each built with `file_path=` and loaded with
`load()`, over light libraries:

- PDF (pypdf): `TessalyGeneralPDFLoader` and `TessalyPDFLoader` give one
  document per page (`page` counted from 0), `QuorvalPdfLoader` one document
  for the whole file;
- Word (docx2txt): `TessalyDocLoader` one document for the file,
  `TessalyDocxLoader` one per paragraph;
- `TessalyCSVLoader`: langchain-community's CSV loader, one document per row;
- `TessalyXlsxLoader` (openpyxl): one document per sheet, its header row,
  three line feeds, then its rows, one line each with cells joined by " | ".

Every document's metadata holds `source`, the path. The PPT, mixed and
image loaders are not exported. `tessaly_chromium_loader.AsyncChromiumLoader`
fetches web pages.
"""
from community.ingestors.pdf import QuorvalPdfLoader, TessalyGeneralPDFLoader, TessalyPDFLoader
from community.ingestors.tables import TessalyCSVLoader, TessalyXlsxLoader
from community.ingestors.word import TessalyDocLoader, TessalyDocxLoader

__all__ = [
    "TessalyGeneralPDFLoader",
    "TessalyPDFLoader",
    "QuorvalPdfLoader",
    "TessalyDocLoader",
    "TessalyDocxLoader",
    "TessalyCSVLoader",
    "TessalyXlsxLoader",
]
