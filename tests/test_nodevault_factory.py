"""create_vs: the vector stores of a knowledge base, from its embedding
binding in Redis, its collection and the embedding registry."""
import json

import pytest

from vault_fixtures import *  # noqa: F401,F403  (fixtures)
from vault_fixtures import INTERNAL_MODEL, bind_kb, make_chunk_collection, register_model


@pytest.mark.parametrize("kb_id, binding, expected, logged", [
    ("API_summary_collection", {"embedding_id": "m1"}, "internal_embedding", False),
    ("kb1", {"embedding_id": "m1"}, "m1", False),
    ("app_7", None, "default_embedding", False),
    ("app_7", {"embedding_id": ""}, "", False),
    ("kb1", {"embedding_id": ""}, "internal_embedding", True),
    ("kb1", None, "internal_embedding", True),
    ("kb_app", None, "internal_embedding", True),
])
def test_embedding_id_of_a_knowledge_base(vault, redis_db, host_log, kb_id, binding, expected, logged):
    if binding is not None:
        redis_db.hset(f"knowledge_base:{kb_id}", "embedding_model", json.dumps(binding))
    x = {"kb_id": kb_id}
    assert vault.get_embedding_by_kb(x) is x
    assert x == {"kb_id": kb_id, "embedding_id": expected}
    line = f"INFO no binding embedding for kb:{kb_id} in redis, so use internal_embedding"
    assert host_log == ([line] if logged else [])


def test_stores_for_the_internal_model(vault, redis_db):
    make_chunk_collection("kb1")
    request = {"kb_id": "kb1", "docs": ["untouched"], "extra": 1}
    before = dict(request)
    trace = object()
    stores = vault.create_vs.invoke(request, {"metadata": {"langfuse_trace": trace}})
    assert request == before
    (store,) = stores
    assert type(store) is vault.Holmvik
    assert (store.collection_name, store.vector_name, store.sparse_vector_name) == ("kb1", INTERNAL_MODEL, "bm25")
    assert store.trace is trace
    from community.embeddings import LocalOpenAIEmbeddings

    assert isinstance(store.embeddings, LocalOpenAIEmbeddings)
    assert vault.create_vs.name == "configurable_create_vs"


def test_two_descriptors_give_two_stores_with_their_own_clients(vault, redis_db, embedding_service):
    # Two registrations under one model id: one store per descriptor, in order.
    register_model(redis_db, "pair", embedding_service, "first-model", field="embedding:pair-1")
    register_model(redis_db, "pair", embedding_service, "second-model", field="embedding:pair-2")
    make_chunk_collection(12, vector_names=("first-model", "second-model"), sparse=False)
    bind_kb(redis_db, 12, "pair")
    first, second = vault.create_vs.invoke({"kb_id": 12})
    assert [s.vector_name for s in (first, second)] == ["first-model", "second-model"]
    assert (first.collection_name, first.sparse_vector_name) == ("12", None)
    assert first.client is not second.client and first.async_client is not second.async_client
    assert first.trace is None and second.trace is None


def test_unknown_collection(vault, host_log):
    with pytest.raises(ValueError, match="^kb not exists:missing$"):
        vault.create_vs.invoke({"kb_id": "missing"})
    assert host_log[-1] == "ERROR kb not exists:missing"
    assert [line for line in host_log if line.startswith("ERROR")] == ["ERROR kb not exists:missing"]
    with pytest.raises(ValueError, match="^kb not exists:None$"):
        vault.create_vs.invoke({"kb_id": None})
    with pytest.raises(KeyError, match="kb_id"):
        vault.create_vs.invoke({"id": "kb1"})


def test_sparse_vector_only_when_the_collection_has_bm25(vault):
    from holm_vik_client.http.models import Distance, SparseVectorParams, VectorParams
    from utils.connections import holmvik_client

    holmvik_client.create_collection("other_sparse",
                                     vectors_config={INTERNAL_MODEL: VectorParams(size=16, distance=Distance.DOT)},
                                     sparse_vectors_config={"splade": SparseVectorParams()})
    (store,) = vault.create_vs.invoke({"kb_id": "other_sparse"})
    assert store.sparse_vector_name is None


def test_settings_edge_cases(vault, monkeypatch, redis_db):
    make_chunk_collection("kb1")
    monkeypatch.setattr(vault, "vs_configs", {})
    bind_kb(redis_db, "kb1", "not-registered")
    assert vault.create_vs.invoke({"kb_id": "kb1"}) == []
    monkeypatch.setattr(vault, "vs_configs", {"Holmvik": {}})
    with pytest.raises(KeyError, match="not-registered"):
        vault.create_vs.invoke({"kb_id": "kb1"})
    redis_db.delete("knowledge_base:kb1")
    monkeypatch.setattr(vault, "vs_configs", {"Chroma": {}})
    with pytest.raises(KeyError, match="Chroma"):
        vault.create_vs.invoke({"kb_id": "kb1"})
    monkeypatch.setattr(vault, "vs_configs", None)
    with pytest.raises(AttributeError):
        vault.create_vs.invoke({"kb_id": "kb1"})


def test_collection_information_without_params(vault, monkeypatch):
    monkeypatch.setattr(vault, "get_collection", lambda name: {"config": {}})
    with pytest.raises(KeyError, match="params"):
        vault.create_vs_by_yaml({"kb_id": "kb1", "embedding_id": "internal_embedding"}, {})
