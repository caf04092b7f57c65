"""`loader` and `document_loader` on the project's sample files, with the
real loader classes, the external parser and web pages on 127.0.0.1."""
import json

import pytest

from ingest_fixtures import ingestors, modules, pages, samples  # noqa: F401
from sample_files import CHINESE_TEXT, DOCX_PARAGRAPHS, JSON_RECORD, PDF_LINES, SHEET_ROWS


def load(ingestors, path, **config):
    request = {"file_path": path, "urls": None}
    return ingestors.document_loader.invoke(request, {"configurable": config})["docs"]


def test_each_sample_is_routed_by_its_extension_and_stamped(ingestors, samples, host_log):
    texts = {}
    for kind in ("md", "txt", "html", "csv", "json", "conllu", "pdf", "docx", "xlsx"):
        docs = load(ingestors, samples[kind])
        assert docs and [d.metadata["chunk_id"][-1] for d in docs] == [str(i) for i in range(len(docs))]
        assert all(d.metadata["data_type"] == "doc-chunk" for d in docs)
        texts[kind] = [d.page_content for d in docs]
    assert "Corvane loads files" in texts["md"][0]
    assert texts["txt"] == [CHINESE_TEXT]  # not UTF-8: the detected encoding
    assert "Only the text stays." in texts["html"][0] and "ignored" not in texts["html"][0]
    assert texts["csv"] == ["city: Tessaly\npopulation: 120000", "city: Quorval\npopulation: 87000"]
    assert json.loads(texts["json"][0]) == JSON_RECORD
    assert texts["conllu"] == ["Corvane splits documents."]
    assert texts["pdf"][0].splitlines() == PDF_LINES
    assert texts["docx"] == ["\n\n".join(DOCX_PARAGRAPHS)]
    assert texts["xlsx"][0].split("\n\n\n")[0] == " | ".join(SHEET_ROWS[0])
    assert "INFO file loading, loader name is 通用pdf解析器" in host_log


@pytest.mark.parametrize("name, expect", [
    ("pdf解析器(图片、表格增强版)", "pages"),
    ("表格识别pdf解析器", "pages"),
    ("Quorvalpdf解析器", "whole"),
])
def test_a_loader_name_in_the_run_configuration_wins_over_the_extension(ingestors, samples, name, expect):
    docs = load(ingestors, samples["pdf"], loader_name=name)
    assert len(docs) == 1 and docs[0].page_content.splitlines() == PDF_LINES
    assert ("page" in docs[0].metadata) == (expect == "pages")


def test_docx_enhanced_loader_gives_paragraphs(ingestors, samples):
    docs = load(ingestors, samples["docx"], loader_name="docx(doc)增强解析器")
    assert [d.page_content for d in docs] == DOCX_PARAGRAPHS


def test_the_display_name_comes_from_the_second_argument(ingestors, samples):
    docs = ingestors.loader({"loader_name": "auto", "file_path": samples["md"], "urls": ["ignored"]},
                            "通用md(txt)解析器")
    assert docs[0].metadata["source"] == samples["md"]


@pytest.mark.parametrize("name, error, text", [
    ("通用图片解析器", NotImplementedError, "error loader type for TessalyImageLoader"),
    ("通用pptx(ppt)解析器", NotImplementedError, "error loader type for TessalyPPTLoader"),
    ("nobody's loader", KeyError, "nobody's loader"),
])
def test_names_without_a_class(ingestors, samples, host_log, name, error, text):
    with pytest.raises(error, match=text):
        ingestors.loader({"loader_name": "auto", "file_path": samples["md"], "urls": None}, name)
    assert host_log[-1] == f"INFO file loading, loader name is {name}"


def test_missing_entries_fail_before_the_log_line(ingestors, host_log):
    for request in ({"file_path": "a.md"}, {"loader_name": "auto"}):
        with pytest.raises(KeyError):
            ingestors.loader(request, "通用md(txt)解析器")
    assert host_log == []


@pytest.mark.parametrize("name, cls", [
    ("通用xlsx(xls)解析器", "UnstructuredExcelLoader"),
    ("通用eml解析器", "UnstructuredEmailLoader"),
])
def test_unstructured_loaders_are_reached_and_their_import_error_passes(ingestors, samples, name, cls):
    # The host installs `unstructured` for these; without it the class's
    # own ImportError reaches the caller unchanged.
    with pytest.raises(ImportError, match="unstructured"):
        ingestors.loader({"loader_name": name, "file_path": samples["xlsx"], "urls": None}, name)


def test_a_host_export_wins_over_the_module_namespace_with_the_same_rule(ingestors, samples, monkeypatch):
    made = {}

    class HostJSONLoader:
        def __init__(self, **kwargs):
            made.update(kwargs)

        def load(self):
            return ["host"]

    import community.ingestors as host

    monkeypatch.setattr(host, "JSONLoader", HostJSONLoader, raising=False)
    monkeypatch.setattr(ingestors, "loader_types", host.__all__ + ["JSONLoader"])
    assert ingestors.loader({"loader_name": "x", "file_path": "f.json", "urls": None}, "通用json解析器") == ["host"]
    assert made == {"file_path": "f.json", "jq_schema": ".", "text_content": False}


def test_unstructured_html_rule(ingestors, monkeypatch):
    made = {}

    class Spy:
        def __init__(self, **kwargs):
            made.update(kwargs)

        def load(self):
            return []

    monkeypatch.setitem(ingestors.loader_name_mapping, "html elements", "UnstructuredHTMLLoader")
    monkeypatch.setattr(ingestors, "UnstructuredHTMLLoader", Spy)
    ingestors.loader({"loader_name": "x", "file_path": "p.html"}, "html elements")
    assert made == {"file_path": "p.html", "mode": "elements", "strategy": "fast"}


@pytest.mark.parametrize("name", ["AsyncChromiumLoader", "AsyncHtmlLoader"])
def test_web_pages_are_fetched_and_cleaned(ingestors, pages, name):
    urls = [pages + "/news.html", pages + "/about.html"]
    request = {"file_path": "", "urls": urls, "client_id": "dropped"}
    docs = ingestors.document_loader.invoke(request, {"configurable": {"loader_name": name}})["docs"]
    assert [d.metadata["source"] for d in docs] == urls
    assert "Corvane reads pages." in docs[0].page_content and "x = 1" not in docs[0].page_content
    assert "<p>" not in docs[0].page_content and docs[1].page_content.strip() == "About the loaders."
    assert request == {"file_path": "", "urls": urls, "client_id": "dropped"}


def test_web_loaders_need_file_path_and_urls(ingestors):
    with pytest.raises(KeyError, match="file_path"):
        ingestors.loader({"loader_name": "x", "urls": []}, "AsyncHtmlLoader")
    with pytest.raises(KeyError, match="urls"):
        ingestors.loader({"loader_name": "x", "file_path": ""}, "AsyncHtmlLoader")


def test_the_chain_mapping_carries_the_items_in_order(ingestors, samples, monkeypatch):
    seen = []

    def spy(inputs, loader_name):
        seen.append((dict(inputs), loader_name))
        return []

    monkeypatch.setattr(ingestors, "loader", spy)
    request = {"file_path": samples["pdf"], "urls": None, "client_id": "c"}
    ingestors.document_loader.invoke(request)
    ingestors.document_loader.invoke(request, {"configurable": {"pdf_mode": "exact", "ocr_dpi": "600"}})
    ingestors.document_loader.invoke({"file_path": "a.gz", "urls": None},
                                     {"configurable": {"md_extras": ["toc", "math"]}})
    first, second, third = seen
    assert list(first[0].items()) == [("file_path", samples["pdf"]), ("urls", None), ("loader_name", "auto"),
                                      ("ocr_dpi", 300), ("pdf_mode", "fast-text")]
    assert first[1] == "通用pdf解析器"
    assert (second[0]["ocr_dpi"], second[0]["pdf_mode"]) == (600, "exact-layout")
    assert third == ({"file_path": "a.gz", "urls": None, "loader_name": "auto",
                      "md_extras": {"toc": False, "math": True}},
                     "通用md(txt)解析器 extra")
    assert request == {"file_path": samples["pdf"], "urls": None, "client_id": "c"}


def test_loader_chains_and_alternatives(ingestors):
    from corvane.protocol import Document, LoaderInputModel

    assert list(ingestors.loader_chains) == list(ingestors.loader_config.keys())
    for name in ("通用csv解析器", "通用md(txt)解析器"):  # no items; only null and empty ones
        bare = ingestors.loader_chains[name]
        assert (bare.InputType, bare.OutputType) == (LoaderInputModel, Document)
    assert len(ingestors.loader_name_mapping) == 21


@pytest.mark.parametrize("request_, config, error", [
    ({"urls": None}, {}, KeyError),
    ({"file_path": "a.md"}, {}, KeyError),
    ({"file_path": "a.md", "urls": None}, {"loader_name": "not configured"}, ValueError),
    ({"file_path": "a.unknown", "urls": None}, {}, ValueError),
])
def test_request_faults(ingestors, request_, config, error):
    with pytest.raises(error):
        ingestors.document_loader.invoke(request_, {"configurable": config})


def test_a_corrupt_pdf_fails_and_the_next_call_works(ingestors, samples, tmp_path):
    bad = tmp_path / "broken.pdf"
    bad.write_bytes(b"%PDF-1.4\nthis is not a pdf")
    request = {"file_path": str(bad), "urls": None}
    with pytest.raises(Exception) as caught:
        ingestors.document_loader.invoke(request)
    assert type(caught.value).__module__.startswith("pypdf")
    assert request == {"file_path": str(bad), "urls": None}
    assert load(ingestors, samples["pdf"])[0].page_content.splitlines() == PDF_LINES
