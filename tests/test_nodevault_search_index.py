"""save_to_os, update_opensearch_index_document and save_summary: the plain
text of a file into its search-index document, the "_wholepage" fallback
of application knowledge bases, and the host's summary chain."""
import uuid

import pytest
from opensearchpy.exceptions import NotFoundError, TransportError

from chains import conversation_chain
from utils.connections import config, holmvik_client, opensearch_client
from utils.exceptions import OpenSearchUpdateException
from vault_fixtures import *  # noqa: F401,F403  (fixtures)
from vault_fixtures import doc

INDEX = config["opensearch_index"]


@pytest.fixture
def indexed(vault):
    """The search index with the documents of files f1 and 42."""
    for doc_id in ("document_f1", "document_42"):
        opensearch_client.index(index=INDEX, id=doc_id, body={"title": doc_id, "document_plaintext": ""})
    return vault


def ingestion(**extra):
    return {"kb_id": "kb1", "doc_id": "f1", "to_opensearch": True,
            "loader_result": {"docs": [doc("ab", source="a.pdf"), doc("cd")]}, **extra}


def searchable(doc_id):
    hits = opensearch_client.search(index=INDEX, body={"query": {"ids": {"values": [doc_id]}}})["hits"]["hits"]
    return hits[0]["_source"] if hits else None


@pytest.mark.parametrize("flag", [None, False, 0, "", "missing"])
def test_not_asked_returns_the_input_and_calls_nothing(indexed, flag):
    x = ingestion(to_opensearch=flag)
    if flag == "missing":
        del x["to_opensearch"]
    assert indexed.save_to_os.invoke(x) is x
    assert opensearch_client.refresh_count(INDEX) == 0


@pytest.mark.parametrize("flag", [True, "false"])
def test_update_then_refresh(indexed, flag):
    assert indexed.save_to_os.invoke(ingestion(to_opensearch=flag)) is None
    assert searchable("document_f1") == {"title": "document_f1", "document_plaintext": "abcd"}
    assert opensearch_client.refresh_count(INDEX) == 1


def test_integer_doc_id(indexed):
    indexed.update_opensearch_index_document.invoke({"_id": 42, "kb_id": "kb1", "loader_result": {"docs": [doc("x")]}})
    assert searchable("document_42")["document_plaintext"] == "x"


def test_missing_document_of_an_app_knowledge_base_goes_to_wholepage(indexed, host_log):
    assert indexed.save_to_os.invoke(ingestion(kb_id="app_7", doc_id="f2")) is None
    assert host_log == ["WARNING opensearch not found, save wholepage to vs:document_f2",
                        host_log[1]]
    assert host_log[1].startswith("INFO save wholepage to vs result: ")
    (point,) = holmvik_client.scroll(collection_name="app_7_wholepage", limit=10)[0]
    assert point.payload == {"page_content": "abcd", "metadata": {
        "chunk_id": str(uuid.UUID(int=0)), "doc_file_id": "f2", "source": "a.pdf"}}
    assert opensearch_client.refresh_count(INDEX) == 1


@pytest.mark.parametrize("kb_id, doc_id, tail", [
    ("kb_app", "f2", "kb_app or file id f2"),
    ("App7", "f2", "App7 or file id f2"),
    ("app_7", None, "app_7 or file id None"),
    (None, "f2", "None or file id f2"),
])
def test_missing_document_without_fallback(indexed, host_log, kb_id, doc_id, tail):
    x = ingestion(kb_id=kb_id, doc_id=doc_id)
    assert indexed.save_to_os.invoke(x) is None
    assert host_log == [f"WARNING invalid kb_id {tail}"]
    assert opensearch_client.refresh_count(INDEX) == 0
    assert not holmvik_client.collection_exists(f"{kb_id}_wholepage")


def test_missing_doc_id_tries_document_none(indexed, host_log):
    x = ingestion(kb_id="app_1")
    del x["doc_id"]
    opensearch_client.index(index=INDEX, id="document_None", body={})
    # An existing "document_None" is updated like any other.
    indexed.save_to_os.invoke(x)
    assert searchable("document_None") == {"document_plaintext": "abcd"}


def test_missing_source_and_empty_file(indexed):
    indexed.save_to_os.invoke(ingestion(kb_id="app_1", doc_id="f3",
                                        loader_result={"docs": [doc("only text")]}))
    indexed.save_to_os.invoke(ingestion(kb_id="app_2", doc_id="f4", loader_result={"docs": []}))
    (first,) = holmvik_client.scroll(collection_name="app_1_wholepage", limit=10)[0]
    assert first.payload["metadata"]["source"] == ""
    # A file without documents has no source: "" too, and no text to store.
    assert holmvik_client.scroll(collection_name="app_2_wholepage", limit=10)[0] == []


def test_search_index_failures_become_the_hosts_exception(indexed, host_log):
    opensearch_client.indices.put_settings(index=INDEX, body={"index": {"blocks.write": True}})
    with pytest.raises(OpenSearchUpdateException) as caught:
        indexed.save_to_os.invoke(ingestion())
    assert "cluster_block_exception" in caught.value.message
    assert host_log == []


def test_not_found_from_the_refresh_is_the_hosts_exception_too(vault, host_log):
    # No index at all: the update misses the document, the fallback stores
    # the text, and the refresh of the missing index fails.
    with pytest.raises(OpenSearchUpdateException) as caught:
        vault.save_to_os.invoke(ingestion(kb_id="app_1"))
    assert isinstance(caught.value.__context__, NotFoundError)
    assert "index_not_found_exception" in str(caught.value)
    assert holmvik_client.collection_exists("app_1_wholepage")


@pytest.mark.parametrize("request_, error", [
    ({"kb_id": "k", "loader_result": {"docs": []}}, KeyError),
    ({"_id": "f", "kb_id": "k"}, KeyError),
    ({"_id": "f", "kb_id": "k", "loader_result": {}}, KeyError),
    ({"_id": "f", "kb_id": "k", "loader_result": None}, TypeError),
    ({"_id": "f", "loader_result": {"docs": [doc("x")]}}, KeyError),
])
def test_bad_update_requests(vault, request_, error):
    with pytest.raises(error):
        vault.update_opensearch_index_document.invoke(request_)


def test_save_summary(vault):
    out = vault.save_summary.invoke(ingestion(kb_id=7))
    assert out == {"doc_id": "f1", "col_name": "7", "summary": "abcd"}
    assert conversation_chain.summaries[("7", "f1")] == "abcd"
    x = ingestion()
    del x["doc_id"]
    x["loader_result"] = {"docs": []}
    assert vault.save_summary.invoke(x) == {"doc_id": None, "col_name": "kb1", "summary": ""}


def test_save_summary_needs_its_keys(vault):
    for key in ("kb_id", "loader_result"):
        x = ingestion()
        del x[key]
        with pytest.raises(KeyError, match=key):
            vault.save_summary.invoke(x)


def test_runnable_names(vault):
    assert vault.save_summary.name == "save_summary"
    assert vault.update_opensearch_index_document.name == "update_opensearch_index_document"
    assert vault.check_and_store_nodes.name == "check_and_store_nodes"
    assert vault.save_to_minio.name == "_save_to_minio"


def test_the_hosts_exception_carries_the_masked_text(indexed, monkeypatch):
    def refusing(**kwargs):
        raise TransportError(500, "refused at https://admin:os-pass-77@search:9200 with Authorization: Basic YWRtaW4=")

    monkeypatch.setattr(opensearch_client, "update", refusing)
    with pytest.raises(OpenSearchUpdateException) as caught:
        indexed.save_to_os.invoke(ingestion())
    assert "os-pass-77" not in caught.value.message and "YWRtaW4" not in caught.value.message
    assert "https://***@search:9200 with Authorization: Basic ***" in caught.value.message
