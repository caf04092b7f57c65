"""The chunk metadata stamped after splitting, and the spreadsheet header
carried onto later chunks."""
import pytest
from langchain_core.documents import Document

from ingest_fixtures import modules, splitters  # noqa: F401

ZERO, ONE = "00000000-0000-0000-0000-000000000000", "00000000-0000-0000-0000-000000000001"


def chunks(*texts, source="book.xlsx", **metadata):
    return [Document(page_content=t, metadata=dict(metadata, source=source) if source is not None else dict(metadata))
            for t in texts]


def test_stamping_in_place(splitters, host_log):
    docs = chunks("a", "b", source=None, doc_content="old", show_content="old", summary="old", data_type="image",
                  doc_content_type="")
    assert splitters.post_processes.invoke(docs) is docs
    assert host_log == ["INFO update metadata after splitter."]
    assert docs[1].metadata == {"doc_content": "", "show_content": "", "summary": "", "data_type": "image",
                                "doc_content_type": "text", "chunk_id": ONE, "groupby_id": ONE, "source": ""}
    fresh = chunks("x", source=None)
    splitters.update_metadata(fresh)
    assert list(fresh[0].metadata) == ["chunk_id", "groupby_id", "data_type", "doc_content", "show_content",
                                       "doc_content_type", "source", "summary"]
    assert fresh[0].metadata["data_type"] == "doc-chunk" and fresh[0].metadata["chunk_id"] == ZERO


@pytest.mark.parametrize("first_source, texts, expected", [
    ("book.xlsx", ["h1 | h2\n\n\nr1", "r2", "r3"], ["h1 | h2\n\n\nr1", "h1 | h2\n\n\nr2", "h1 | h2\n\n\nr3"]),
    ("book.xls", ["no block", "r2"], ["no block", "no block\n\n\nr2"]),
    ("book.xlsx", ["\n\n\nrows", "r2"], ["\n\n\nrows", "r2"]),  # empty header: nothing carried
    ("book.XLSX", ["h\n\n\nr", "r2"], ["h\n\n\nr", "r2"]),
    ("book.xlsm", ["h\n\n\nr", "r2"], ["h\n\n\nr", "r2"]),
    ("notes.csv", ["h\n\n\nr", "r2"], ["h\n\n\nr", "r2"]),
    (None, ["h\n\n\nr", "r2"], ["h\n\n\nr", "r2"]),
    ("book.xlsx", ["only one"], ["only one"]),
])
def test_spreadsheet_header_block(splitters, first_source, texts, expected):
    docs = chunks(*texts, source=first_source)
    splitters.update_metadata(docs)
    assert [d.page_content for d in docs] == expected


def test_the_first_chunk_decides_for_all(splitters):
    docs = chunks("h\n\n\nr", "r2") + chunks("r3", source="other.pdf")
    splitters.update_metadata(docs)
    assert docs[2].page_content == "h\n\n\nr3"
    late = chunks("r1", source="a.pdf") + chunks("h\n\n\nr", "r2")
    splitters.update_metadata(late)
    assert [d.page_content for d in late] == ["r1", "h\n\n\nr", "r2"]


def test_running_twice_prefixes_again_and_ids_restart(splitters):
    docs = chunks("h\n\n\nr", "r2")
    splitters.update_metadata(docs)
    splitters.update_metadata(docs)
    assert docs[1].page_content == "h\n\n\nh\n\n\nr2" and docs[1].metadata["chunk_id"] == ONE
    assert splitters.update_metadata([]) == []


def test_a_source_that_is_not_text_fails_at_the_first_chunk(splitters):
    docs = chunks("a", source=7)
    with pytest.raises(AttributeError):
        splitters.update_metadata(docs)
    assert docs[0].metadata["chunk_id"] == ZERO
