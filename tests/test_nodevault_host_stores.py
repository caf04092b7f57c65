"""The stand-in host's storage: the in-memory vector database (payload
filters, named dense and sparse "bm25" search, scroll), the vector store
`Holmvik`, the search index and the token splitter."""
import pytest
from pydantic import ValidationError

import holm_vik_client
from holm_vik_client import AsyncHolmvikClient, HolmvikClient, UnexpectedResponse
from holm_vik_client.http.models import (
    Distance,
    FieldCondition,
    Filter,
    MatchAny,
    MatchExcept,
    MatchText,
    NamedSparseVector,
    SparseVectorParams,
    VectorParams,
)


@pytest.fixture
def db():
    holm_vik_client.reset()
    client = HolmvikClient()
    client.create_collection("kb", vectors_config={"dense": VectorParams(size=2, distance=Distance.COSINE)},
                             sparse_vectors_config={"bm25": SparseVectorParams()})
    client.upsert("kb", [
        {"id": 1, "vector": {"dense": [1, 0], "bm25": {"indices": [1, 2], "values": [1.0, 1.0]}},
         "payload": {"page_content": "red apple", "metadata": {"tags": [1, 2], "org": [5], "enabled": True,
                                                              "data_type": "doc", "ancestors": ["a", "b"],
                                                              "properties": {"year": "fiscal 2024"}}}},
        {"id": 2, "vector": {"dense": [0, 1], "bm25": {"indices": [2, 3], "values": [2.0, 1.0]}},
         "payload": {"page_content": "green pear", "metadata": {"tags": [], "org": [-1], "enabled": False,
                                                               "data_type": "qa", "ancestors": ["c"]}}},
        {"id": 3, "vector": {"dense": [1, 1]},
         "payload": {"page_content": "plain", "metadata": {"tags": None, "org": ["5"], "data_type": "doc"}}},
    ])
    yield client
    holm_vik_client.reset()


def ids(client, flt):
    return [p.id for p in client.scroll("kb", scroll_filter=flt, limit=100)[0]]


@pytest.mark.parametrize("flt, expected", [
    (None, [1, 2, 3]),
    ({"must": [{"key": "metadata.tags[]", "match": {"any": [2]}}]}, [1]),
    ({"must": [{"key": "metadata.org", "match": {"any": [5]}}]}, [1]),
    ({"must": [{"key": "metadata.org[]", "match": {"any": ["5"]}}]}, [3]),
    ({"must": [{"key": "metadata.enabled", "match": {"value": False}}]}, [2]),
    ({"must_not": [{"key": "metadata.enabled", "match": {"value": False}}]}, [1, 3]),
    ({"must": [{"should": []}]}, [1, 2, 3]),
    ({"should": []}, [1, 2, 3]),
    ({"should": [{"is_null": {"key": "metadata.tags"}},
                 {"key": "metadata.tags", "values_count": {"gte": 0, "lte": 0}}]}, [2, 3]),
    ({"must": [{"key": "metadata.tags", "values_count": {"gte": 2, "lte": 2}}]}, [1]),
    ({"must": [{"key": "metadata.properties.year", "match": {"text": "2024"}}]}, [1]),
    ({"must": [{"key": "metadata.ancestors[]", "match": {"except": ["c"]}}]}, [1, 3]),
    ({"must": [{"key": "metadata.ancestors[]", "match": {"except": []}}]}, [1, 2, 3]),
    ({"must": [{"has_id": [2, 3]}], "must_not": [{"is_empty": {"key": "metadata.tags"}}]}, []),
    ({"must": [{"must_not": [{"key": "metadata.data_type", "match": {"any": ["qa"]}}],
                "should": [{"key": "metadata.org", "match": {"any": [5]}}]}]}, [1]),
])
def test_payload_filter(db, flt, expected):
    assert ids(db, flt) == expected
    if flt is not None:
        assert ids(db, Filter(**flt)) == expected


def test_filter_models_and_rejected_conditions(db):
    flt = Filter(must=[FieldCondition(key="metadata.tags[]", match=MatchAny(any=[1]))],
                 must_not=[FieldCondition(key="page_content", match=MatchText(text="pear")),
                           FieldCondition(key="metadata.ancestors[]", match=MatchExcept(**{"except": ["a", "b"]}))])
    assert ids(db, flt) == [1]
    flt.must.append({"key": "metadata.org", "match": {"any": [6]}})
    assert ids(db, flt) == []
    for bad in ({"key": "x"}, {"key": "x", "match": {"any": 1}}, {"unknown": 1}, "text"):
        with pytest.raises(ValidationError):
            Filter(must=[bad])


def test_dense_and_sparse_search(db):
    dense = db.search("kb", query_vector=("dense", [1, 0]), limit=2)
    assert [p.id for p in dense] == [1, 3] and dense[0].score == pytest.approx(1.0)
    assert [p.id for p in db.search("kb", ("dense", [1, 0]), score_threshold=0.8)] == [1]
    flt = Filter(must_not=[{"key": "metadata.enabled", "match": {"value": False}}])
    sparse = db.search("kb", NamedSparseVector(name="bm25", vector={"indices": [2, 3], "values": [1.0, 1.0]}),
                       query_filter=flt)
    assert [(p.id, p.score) for p in sparse] == [(1, 1.0)]
    both = db.query_points("kb", query={"indices": [2], "values": [1.0]}, using="bm25").points
    assert [p.id for p in both] == [2, 1]
    with pytest.raises(UnexpectedResponse, match="Not existing vector name"):
        db.search("kb", ("other", [1, 0]))
    with pytest.raises(UnexpectedResponse, match="expected dim: 2, got 3"):
        db.search("kb", ("dense", [1, 0, 0]))


def test_scroll_pages_and_copies(db):
    page, following = db.scroll("kb", limit=2)
    assert [p.id for p in page] == [1, 2] and following == 3
    assert [p.id for p in db.scroll("kb", limit=2, offset=following)[0]] == [3]
    page[0].payload["metadata"]["tags"].append(99)
    assert db.retrieve("kb", [1])[0].payload["metadata"]["tags"] == [1, 2]


def test_upsert_rules(db):
    with pytest.raises(UnexpectedResponse, match="Unable to parse UUID: n1"):
        db.upsert("kb", [{"id": 7, "vector": {"dense": [1, 0]}}, {"id": "n1", "vector": {"dense": [1, 0]}}])
    assert db.count("kb").count == 3  # nothing of a refused request is written
    db.upsert("kb", [{"id": "0000000000000000000000000000000A", "vector": {"dense": [1, 0]}, "payload": {"a": 1}}])
    assert db.retrieve("kb", ["00000000-0000-0000-0000-00000000000a"])[0].payload == {"a": 1}
    with pytest.raises(UnexpectedResponse, match="already exists"):
        db.create_collection("kb", vectors_config=VectorParams(size=1, distance=Distance.DOT))
    with pytest.raises(UnexpectedResponse, match="doesn't exist"):
        db.scroll("nothing")


async def test_async_client_shares_the_database(db):
    client = AsyncHolmvikClient()
    assert await client.collection_exists("kb")
    records, _ = await client.scroll(collection_name="kb", limit=1)
    assert records[0].id == 1


def test_holmvik_adds_and_searches(db):
    from langchain_core.documents import Document
    from langchain_core.embeddings import FakeEmbeddings

    from community.vectorstores.holmvik import Holmvik

    store = Holmvik(client=HolmvikClient(), embeddings=FakeEmbeddings(size=2), vector_name="dense",
                    sparse_vector_name="bm25", collection_name="kb")
    metadata = {"tags": [7]}
    store.add_documents([Document(page_content="yellow banana", metadata=metadata)] * 3, batch_size=2)
    metadata["tags"].append(8)  # stored as it stood at the call
    hits = store.client.scroll("kb", scroll_filter={"must": [{"key": "metadata.tags[]", "match": {"any": [7]}}]})[0]
    assert len(hits) == 3 and all(h.payload["metadata"] == {"tags": [7]} for h in hits)
    from community.embeddings import SparseEmbedding

    found = store.sparse_search_with_score(SparseEmbedding().embed_query("banana"), k=5)
    assert [d.page_content for d, _ in found] == ["yellow banana"] * 3
    assert "key" not in repr(store).lower()


def test_search_index_errors_are_opensearch_py_classes():
    from opensearchpy.exceptions import AuthorizationException, NotFoundError, OpenSearchException

    from utils.search_index import SearchIndexClient

    index = SearchIndexClient()
    with pytest.raises(NotFoundError):
        index.update(index="i", id="d", body={"doc": {}})
    index.index(index="i", id="d", body={"a": 1})
    with pytest.raises(NotFoundError) as missing:
        index.update(index="i", id="other", body={"doc": {"a": 2}})
    assert isinstance(missing.value, OpenSearchException) and missing.value.status_code == 404
    index.indices.put_settings(index="i", body={"index.blocks.write": "true"})
    with pytest.raises(AuthorizationException):
        index.update(index="i", id="d", body={"doc": {"a": 2}})
    with pytest.raises(ValueError, match="Empty value passed"):
        index.update(index=None, id="d", body={"doc": {}})


def test_token_splitter_counts_tokens():
    from community.text_splitters import RecursiveCharacterTextSplitterByToken, count_tokens

    assert count_tokens("知识库 has 3 words, ok") == 3 + 3 + 1 + 1
    parts = RecursiveCharacterTextSplitterByToken(chunk_size=4, chunk_overlap=0).split_text("一二三四五六七八九")
    assert parts == ["一二三四", "五六七八", "九"]
