"""The loader chain's metadata stage and its branch condition."""
import pytest
from langchain_core.documents import Document

from ingest_fixtures import ingestors, modules  # noqa: F401


def test_three_documents_get_position_ids_and_defaults(ingestors):
    docs = [Document(page_content=t, metadata={}) for t in "abc"]
    result = ingestors.insert_metadata(docs)
    assert result == {"docs": docs} and result["docs"] is docs
    for i, doc in enumerate(docs):
        assert doc.metadata == {"chunk_id": f"00000000-0000-0000-0000-00000000000{i}",
                                "groupby_id": f"00000000-0000-0000-0000-00000000000{i}", "data_type": "doc-chunk",
                                "show_content": "", "doc_content_type": "text", "source": "", "summary": ""}
    assert list(docs[0].metadata) == ["chunk_id", "groupby_id", "data_type", "show_content", "doc_content_type",
                                      "source", "summary"]


def test_ids_are_lower_case_hex_and_restart_each_call(ingestors):
    docs = [Document(page_content="x") for _ in range(27)]
    ingestors.insert_metadata(docs)
    assert docs[10].metadata["chunk_id"] == "00000000-0000-0000-0000-00000000000a"
    assert docs[26].metadata["groupby_id"] == "00000000-0000-0000-0000-00000000001a"
    again = [Document(page_content="y")]
    ingestors.insert_metadata(again)
    assert again[0].metadata["chunk_id"] == "00000000-0000-0000-0000-000000000000"
    assert ingestors.insert_metadata([]) == {"docs": []}


@pytest.mark.parametrize("given, kept", [
    ({"chunk_id": "old", "data_type": "image", "page": 3}, {"data_type": "doc-chunk", "page": 3}),
    ({"show_content": None, "source": ""}, {"show_content": None, "source": ""}),
    ({"show_content": "shown", "source": "a.pdf"}, {"show_content": "shown", "source": "a.pdf"}),
    ({"doc_content_type": None, "summary": None}, {"doc_content_type": "text", "summary": ""}),
    ({"doc_content_type": "", "summary": ""}, {"doc_content_type": "text", "summary": ""}),
    ({"doc_content_type": "table", "summary": "short"}, {"doc_content_type": "table", "summary": "short"}),
])
def test_existing_metadata_is_replaced_or_kept(ingestors, given, kept):
    doc = Document(page_content="x", metadata=dict(given))
    ingestors.insert_metadata([doc])
    assert doc.metadata["chunk_id"] == "00000000-0000-0000-0000-000000000000"
    assert {k: doc.metadata[k] for k in kept} == kept


def test_a_document_without_metadata_fails_after_the_earlier_ones_are_stamped(ingestors):
    class Bare:
        pass

    first = Document(page_content="x")
    with pytest.raises(AttributeError):
        ingestors.insert_metadata([first, Bare()])
    assert first.metadata["chunk_id"] == "00000000-0000-0000-0000-000000000000"


@pytest.mark.parametrize("config, external", [
    ({"configurable": {"loader_type": "external"}}, True),
    ({"configurable": {"loader_type": "External"}}, False),
    ({"configurable": {"loader_type": ""}}, False),
    ({"configurable": {"loader_type": 1}}, False),
    ({"configurable": {}}, False),
    ({}, False),
])
def test_check_loader_type(ingestors, config, external):
    assert ingestors.check_loader_type({"file_path": "x"}, config) is external
