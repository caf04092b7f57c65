"""save_to_vs: nodes, then the knowledge base's stores, then the chunks,
stamped with next_hop and the document's access information."""
import uuid

import pytest
from langchain_core.embeddings import Embeddings
from pydantic import BaseModel, SecretStr

from embedding_config import INTERNAL_API_KEY
from embedding_service import EmbeddingHandler
from utils.connections import get_async_holmvik_client, get_holmvik_client, holmvik_client
from vault_fixtures import *  # noqa: F401,F403  (fixtures)
from vault_fixtures import INTERNAL_MODEL, KeyedClient, bind_kb, doc, make_chunk_collection, node_id, register_model


def points_of(name):
    records, _ = holmvik_client.scroll(collection_name=name, limit=10_000)
    return records


@pytest.fixture
def calls():
    """Requests the embedding service receives during the test."""
    EmbeddingHandler.calls.clear()
    return EmbeddingHandler.calls


@pytest.mark.parametrize("metadata, point_ids", [
    ({"node_id": "n"}, ["n"]),
    ({"child_nodes": ["a", "b"]}, ["a", "b"]),
    ({"node_id": "n", "child_nodes": ["a"]}, ["n", "a"]),
    ({}, []),
    ({"node_id": None, "child_nodes": []}, []),
    ({"node_id": "", "child_nodes": ("a", "b")}, [""]),
    ({"node_id": 0, "child_nodes": "ab"}, [0]),
])
def test_next_hop(vault, metadata, point_ids):
    chunk = doc("c", **metadata)
    assert vault.set_next_hop("kb_document_nodes", chunk) is None
    assert chunk.metadata["next_hop"] == [{"collection_name": "kb_document_nodes", "point_ids": point_ids}]
    assert list(chunk.metadata["next_hop"][0]) == ["collection_name", "point_ids"]


def test_save_to_vs_stores_nodes_then_stamped_chunks(vault, calls):
    make_chunk_collection("kb1")
    keyinfo = {"year": "2024"}
    chunks = [doc("first chunk", node_id=node_id(1), child_nodes=[node_id(2)], org=[], tags=[3]),
              doc("second chunk", org=[9])]
    x = {"kb_id": "kb1", "doc_id": "d1", "origin_file_name": "f.pdf", "docs": chunks, "org": [1, 2],
         "custom_tags": [[5]], "keyinfo": keyinfo,
         "loader_result": {"docs": [doc("node one", node_id=node_id(1)), doc("node two", node_id=node_id(2))]}}
    out = vault.save_to_vs.invoke(x)
    assert "vs" not in x and "embedding_id" not in x
    assert out["embedding_id"] == "internal_embedding" and len(out["vs"]) == 1
    assert out["docs"] is chunks
    first, second = (c.metadata for c in chunks)
    assert first["next_hop"] == [{"collection_name": "kb1_document_nodes", "point_ids": [node_id(1), node_id(2)]}]
    assert first["org"] is x["org"] and second["org"] == [9]
    assert first["tags"] == [3] and second["tags"] == [] and second["tags"] is not first.get("custom_tags")
    assert first["custom_tags"] is x["custom_tags"]
    assert first["properties"] is keyinfo and second["properties"] is keyinfo
    assert len(points_of("kb1_document_nodes")) == 2
    stored = sorted(points_of("kb1"), key=lambda p: p.payload["page_content"])
    assert [p.payload["page_content"] for p in stored] == ["first chunk", "second chunk"]
    assert stored[0].payload["metadata"]["next_hop"] == first["next_hop"]
    assert stored[0].payload["metadata"]["properties"] == {"year": "2024"}
    # The chunks are embedded by the knowledge base's model, in one request.
    assert [c["input"] for c in calls if c["model"] == INTERNAL_MODEL] == [["first chunk", "second chunk"]]


def test_inputs_without_tags_or_keyinfo(vault):
    make_chunk_collection("kb1")
    chunks = [doc("a", properties={"kept": 1}), doc("b")]
    vault.save_to_vs.invoke({"kb_id": "kb1", "docs": chunks, "keyinfo": {}})
    assert chunks[0].metadata["properties"] == {"kept": 1} and "properties" not in chunks[1].metadata
    assert chunks[0].metadata["tags"] == [] and chunks[0].metadata["tags"] is not chunks[1].metadata["tags"]


def test_internal_model_stores_with_batch_size_16_and_logs_no_key(vault, host_log, calls):
    make_chunk_collection("kb1")
    vault.save_to_vs.invoke({"kb_id": "kb1", "docs": [doc(f"chunk {i}") for i in range(20)]})
    assert [len(c["input"]) for c in calls if c["model"] == INTERNAL_MODEL] == [16, 4]
    warnings = [line for line in host_log if line.startswith("WARNING")]
    assert len(warnings) == 1
    assert warnings[0].startswith("WARNING get batchsize from embedding failed.[{'model_name': "
                                  f"'{INTERNAL_MODEL}', 'runnable': <")
    assert "'embeddings': <LocalOpenAIEmbeddings>" in warnings[0]
    assert len(points_of("kb1")) == 20
    assert not any(INTERNAL_API_KEY in line for line in host_log)


def test_registered_model_batch_size(vault, redis_db, embedding_service, host_log, calls):
    register_model(redis_db, "reg", embedding_service, "registered-model", max_chunks=5)
    bind_kb(redis_db, "kb2", "reg")
    make_chunk_collection("kb2", vector_names=("registered-model",))
    vault.save_to_vs.invoke({"kb_id": "kb2", "docs": [doc(f"chunk {i}") for i in range(12)]})
    assert [len(c["input"]) for c in calls if c["model"] == "registered-model"] == [5, 5, 2]
    assert not any(line.startswith("WARNING") for line in host_log)
    assert not any("sk-registered" in line for line in host_log)


class Recording:
    """A store that keeps what it was asked to add (and the point ids)."""

    def __init__(self):
        self.calls = []
        self.ids = []

    def add_documents(self, docs, batch_size, ids=None):
        self.calls.append((docs, batch_size))
        self.ids.append(ids)


def test_unknown_embedding_id_warns_with_the_literal_alone(vault, redis_db, host_log):
    bind_kb(redis_db, "kb3", "nowhere")
    store = Recording()
    chunks = [doc("a")]
    vault._save_to_vs({"kb_id": "kb3", "vs": [store], "docs": chunks})
    assert store.calls == [(chunks, 16)]
    assert host_log == ["WARNING get batchsize from embedding failed."]


def test_every_store_gets_the_whole_list(vault, host_log):
    stores = [Recording(), Recording()]
    chunks = [doc("a"), doc("b")]
    x = {"kb_id": "kb1", "vs": stores, "docs": chunks}
    assert vault._save_to_vs(x) is x
    assert [call[0] for s in stores for call in s.calls] == [chunks, chunks]
    assert len([line for line in host_log if line.startswith("WARNING")]) == 2
    assert chunks[0].metadata["next_hop"] == [{"collection_name": "kb1_document_nodes", "point_ids": []}]
    empty = {"kb_id": "kb1", "vs": [Recording()], "docs": []}
    vault._save_to_vs(empty)
    assert empty["vs"][0].calls == [([], 16)]


def test_no_store_touches_nothing(vault, host_log):
    chunks = [doc("a")]
    x = {"kb_id": "kb1", "vs": [], "docs": chunks}
    assert vault._save_to_vs(x) is x
    assert chunks[0].metadata == {} and "embedding_id" not in x and host_log == []


class Chunk:
    """A chunk document whose metadata is any mapping, not only a dict."""

    def __init__(self, metadata):
        self.metadata = metadata


def test_mappings_other_than_dicts_tell_absent_from_none(vault, host_log):
    # Metadata and input read through the mapping's own get: a key held as
    # None is present (kept as None), a missing key takes the fallback.
    from collections import UserDict

    chunk = Chunk(UserDict({"node_id": None, "child_nodes": ["a"], "tags": [], "custom_tags": [7]}))
    store = Recording()
    x = UserDict({"kb_id": "kb1", "vs": [store], "docs": [chunk], "tags": None, "keyinfo": {"k": 1}})
    assert vault._save_to_vs(x) is x
    metadata = chunk.metadata
    assert metadata["next_hop"] == [{"collection_name": "kb1_document_nodes", "point_ids": ["a"]}]
    assert metadata["org"] == [] and metadata["tags"] is None and metadata["custom_tags"] == [7]
    assert metadata["properties"] is x["keyinfo"] and x["embedding_id"] == "internal_embedding"
    assert store.calls == [([chunk], 16)]


def test_missing_docs_with_a_store_fails(vault):
    with pytest.raises(KeyError, match="docs"):
        vault._save_to_vs({"kb_id": "kb1", "vs": [Recording()]})


class OneTextAtATime(Embeddings):
    """An embedding client whose service takes one text per request."""

    def __init__(self, always_fail=False):
        self.always_fail = always_fail

    def embed_documents(self, texts):
        if self.always_fail or len(texts) > 1:
            raise ValueError(f"request too large: {len(texts)} texts")
        return [[1.0] + [0.0] * 15 for _ in texts]

    def embed_query(self, text):
        return self.embed_documents([text])[0]


def holmvik(vault, embeddings):
    return vault.Holmvik(client=get_holmvik_client(), async_client=get_async_holmvik_client(), embeddings=embeddings,
                         vector_name=INTERNAL_MODEL, sparse_vector_name=None, collection_name="kb1", trace=None)


def test_failed_add_is_retried_one_chunk_at_a_time(vault, host_log):
    make_chunk_collection("kb1", sparse=False)
    chunks = [doc("a"), doc("b"), doc("c")]
    vault._save_to_vs({"kb_id": "kb1", "docs": chunks,
                       "vs": [holmvik(vault, OneTextAtATime()), holmvik(vault, OneTextAtATime())]})
    errors = [line for line in host_log if line.startswith("ERROR")]
    assert errors == ["ERROR add documents to vs failed: request too large: 3 texts"] * 2
    assert len(points_of("kb1")) == 6


def test_failed_retry_propagates_and_later_stores_are_not_written(vault, host_log):
    make_chunk_collection("kb1", sparse=False)
    later = Recording()
    with pytest.raises(ValueError, match="request too large: 1 texts"):
        vault._save_to_vs({"kb_id": "kb1", "docs": [doc("a"), doc("b")],
                           "vs": [holmvik(vault, OneTextAtATime(always_fail=True)), later]})
    assert later.calls == [] and points_of("kb1") == []
    assert [line for line in host_log if line.startswith("ERROR")] == [
        "ERROR add documents to vs failed: request too large: 2 texts"]


def test_missing_chunk_collection_fails_after_the_nodes_are_stored(vault):
    x = {"kb_id": "kb9", "doc_id": "d", "docs": [doc("a")], "loader_result": {"docs": [doc("n", node_id=1)]}}
    with pytest.raises(ValueError, match="^kb not exists:kb9$"):
        vault.save_to_vs.invoke(x)
    assert len(points_of("kb9_document_nodes")) == 1


class FailsOnce(Embeddings):
    """An embedding client whose service fails its `nth` request only."""

    def __init__(self, nth):
        self.nth = nth
        self.requests = 0

    def embed_documents(self, texts):
        self.requests += 1
        if self.requests == self.nth:
            raise ConnectionError("embedding service went away")
        return [[1.0] + [0.0] * 15 for _ in texts]

    def embed_query(self, text):
        return self.embed_documents([text])[0]


def test_a_failure_on_the_second_batch_leaves_one_point_per_chunk(vault, host_log):
    # 20 chunks go in batches of 16; the second batch fails, and the retry
    # sends every chunk again, one per request, under the same point ids.
    make_chunk_collection("kb1", sparse=False)
    chunks = [doc(f"chunk {i}") for i in range(20)]
    vault._save_to_vs({"kb_id": "kb1", "docs": chunks, "vs": [holmvik(vault, FailsOnce(nth=2))]})
    assert [line for line in host_log if line.startswith("ERROR")] == [
        "ERROR add documents to vs failed: embedding service went away"]
    stored = points_of("kb1")
    assert sorted(p.payload["page_content"] for p in stored) == sorted(c.page_content for c in chunks)


def test_the_retry_uses_the_ids_of_the_first_try(vault):
    class FailsFirst(Recording):
        def add_documents(self, docs, batch_size, ids=None):
            super().add_documents(docs, batch_size, ids)
            if len(self.calls) == 1:
                raise ConnectionError("reset by peer")

    stores = [FailsFirst(), Recording()]
    chunks = [doc("a"), doc("b"), doc("c")]
    vault._save_to_vs({"kb_id": "kb1", "docs": chunks, "vs": stores})
    first, retry = stores[0].ids
    assert first == retry and len(set(first)) == 3
    assert all(uuid.UUID(i).version == 4 for i in first)
    # Each store writes points of its own.
    assert not set(first) & set(stores[1].ids[0])


@pytest.mark.parametrize("kb_id", ["missing", None, ""])
def test_a_missing_kb_id_is_refused_before_any_chunk_is_touched(vault, kb_id):
    store = Recording()
    chunks = [doc("a")]
    x = {"vs": [store], "docs": chunks}
    if kb_id != "missing":
        x["kb_id"] = kb_id
    with pytest.raises(ValueError, match="_save_to_vs needs a kb_id"):
        vault._save_to_vs(x)
    assert store.calls == [] and chunks[0].metadata == {}


class LeakyEmbeddings(BaseModel, Embeddings):
    """An embedding client whose service quotes the API key in its refusal."""

    api_key: SecretStr

    def embed_documents(self, texts):
        raise PermissionError(f"401: invalid key {self.api_key.get_secret_value()}")

    def embed_query(self, text):
        return self.embed_documents([text])[0]


def test_a_peer_error_quoting_the_api_key_is_logged_without_it(vault, redis_db, host_log, monkeypatch):
    secret = "sk-leaky-51f0"
    leaky = LeakyEmbeddings(api_key=secret)
    registry = vault.get_embedding_runnables()
    monkeypatch.setitem(registry, "leaky", [{"model_name": INTERNAL_MODEL, "embeddings": leaky, "runnable": None,
                                             "dimension": 16, "model_id": "leaky", "batch_size": 4}])
    bind_kb(redis_db, "kb1", "leaky")
    make_chunk_collection("kb1", sparse=False)
    with pytest.raises(PermissionError):
        vault._save_to_vs({"kb_id": "kb1", "docs": [doc("a")], "vs": [holmvik(vault, leaky)]})
    assert host_log == ["ERROR add documents to vs failed: 401: invalid key ***"]


class PlainKeyEmbeddings(Embeddings):
    """A client the host built itself (not one of the registry's), keeping
    its key as plain text deep in its own settings."""

    def __init__(self, key):
        self.settings = {"service": {"access_token": key}}

    def embed_documents(self, texts):
        raise PermissionError(f"401: token {self.settings['service']['access_token']} refused")

    def embed_query(self, text):
        return self.embed_documents([text])[0]


def test_the_failing_stores_own_client_gives_the_credentials_to_mask(vault, host_log):
    make_chunk_collection("kb1", sparse=False)
    with pytest.raises(PermissionError):
        vault._save_to_vs({"kb_id": "kb1", "docs": [doc("a")],
                           "vs": [holmvik(vault, PlainKeyEmbeddings("tk-plain-77"))]})
    assert [line for line in host_log if line.startswith("ERROR")] == [
        "ERROR add documents to vs failed: 401: token *** refused"]


class FunctionStore:
    """A store of another class: its embedding client is `embedding_function`
    and it keeps no database client at all."""

    client = None

    def __init__(self, embedding_function):
        self.embedding_function = embedding_function

    def add_documents(self, docs, batch_size, ids):
        raise PermissionError(f"401: token {self.embedding_function.settings['service']['access_token']} refused")


def test_the_stores_database_and_embedding_clients_give_keys_to_mask(vault, host_log):
    make_chunk_collection("kb1", sparse=False)
    keyed = vault.Holmvik(client=KeyedClient("vk-chunks-9f8e7d"), async_client=None, embeddings=OneTextAtATime(),
                          vector_name=INTERNAL_MODEL, sparse_vector_name=None, collection_name="kb1", trace=None)
    for store in (keyed, FunctionStore(PlainKeyEmbeddings("tk-function-55"))):
        with pytest.raises(PermissionError):
            vault._save_to_vs({"kb_id": "kb1", "docs": [doc("a")], "vs": [store]})
    assert [line for line in host_log if line.startswith("ERROR")] == [
        "ERROR add documents to vs failed: 403 Forbidden: api-key *** may not write",
        "ERROR add documents to vs failed: 401: token *** refused"]
