"""The loader and splitter sections the ingestion tests import
`corvane.ingestors` and `corvane.splitters` with, and the one way they do.

Both modules read their configuration once, when first imported, so every
test file goes through `load_ingestion()`: the first caller puts these
sections into the host configuration (next to whatever is there) and
imports the modules; later callers get the same modules.
"""
import importlib
import json
import sys

# Loader display names routed by the tests; most have no items.
PLAIN_LOADERS = [
    "通用md(txt)解析器", "pdf解析器(图片、表格增强版)", "表格识别pdf解析器", "Quorvalpdf解析器", "通用docx(doc)解析器",
    "docx(doc)增强解析器", "通用csv解析器", "xlsx解析器表格增强版", "通用html解析器", "通用json解析器",
    "通用conllu解析器",
    "AsyncChromiumLoader", "AsyncHtmlLoader", "通用图片解析器", "通用pptx(ppt)解析器", "通用xlsx(xls)解析器",
    "通用eml解析器", "nobody's loader",
]

LOADERS = {
    "configurables": {
        # Two items, a value and an option: the chain adds both entries.
        "通用pdf解析器": {"configs": [
            {"type": "value", "name": "ocr_dpi", "default": "300", "cast_fn": "int"},
            {"type": "single-option", "name": "pdf_mode", "default": "fast",
             "options": {"fast": "fast-text", "exact": "exact-layout"}, "cast_fn": "str"},
        ]},
        # Null and empty items add no stage.
        "通用md(txt)解析器": {"configs": [None, {}]},
        **{name: {"configs": []} for name in PLAIN_LOADERS[1:]},
        "通用md(txt)解析器 extra": {"configs": [
            {"type": "multiple-option", "name": "md_extras", "default": ["toc"],
             "options": {"toc": {"toc": True}, "math": {"math": True, "toc": False}}, "cast_fn": "dict"},
        ]},
    },
    "defaults": {
        "md": "通用md(txt)解析器", "txt": "通用md(txt)解析器", "pdf": "通用pdf解析器", "docx": "通用docx(doc)解析器",
        "csv": "通用csv解析器", "xlsx": "xlsx解析器表格增强版", "html": "通用html解析器", "json": "通用json解析器",
        "conllu": "通用conllu解析器", "png": "通用图片解析器", "pptx": "通用pptx(ppt)解析器",
        "gz": "通用md(txt)解析器 extra",
    },
    # Short bounds: the tests stage hung and slow parsers.
    "loader_api_connect_timeout": 2,
    "loader_api_read_timeout": 1,
}

SEPARATORS = json.dumps(["\\n\\n", "\\n", "。", "\\u3002"])

SPLITTERS = {
    "configurables": {
        "RecursiveCharacterTextSplitterByToken": {"configs": [
            {"type": "value", "name": "separators", "default": SEPARATORS, "cast_fn": "str"},
            {"type": "value", "name": "chunk_size", "default": 30, "cast_fn": "int"},
            {"type": "value", "name": "chunk_overlap", "default": 5, "cast_fn": "int"},
            None,
            {"type": "single-option", "name": "keep_separator", "default": "end",
             "options": {"end": "end", "start": "start"}, "cast_fn": "str"},
        ]},
        # Configured, but no splitter class of that name is known.
        "CharacterTextSplitter": {"configs": []},
    },
    "defaults": {"default": "RecursiveCharacterTextSplitterByToken"},
}


def load_ingestion():
    """(`corvane.ingestors`, `corvane.splitters`), imported with the sections above."""
    if "corvane.ingestors" not in sys.modules or "corvane.splitters" not in sys.modules:
        import configs

        merged = {**configs._configs}
        merged["configurables"] = {**(merged.get("configurables") or {}), "loaders": LOADERS, "splitters": SPLITTERS}
        configs.set_configs(merged)
    ingestors = importlib.import_module("corvane.ingestors")
    splitters = importlib.import_module("corvane.splitters")
    if list(ingestors.loader_config) != list(LOADERS["configurables"]):
        raise RuntimeError("corvane.ingestors was imported with another configuration; "
                           "import it through tests/ingest_config.load_ingestion()")
    return ingestors, splitters
