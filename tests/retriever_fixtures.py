"""Fixtures of the retrieval tests (corvane.retrievers).

Use them from a test module with
    from retriever_fixtures import *  # noqa: F401,F403  (fixtures)

- `retrievers`: the module, imported once with the "retrievers" section
  below (after corvane.nodevault, through `vault_fixtures`).
- `rv`: the module for one test, with empty stand-in stores, a clean Redis
  database and the host log cleared.
- `ingest(...)`: a document through the real storing path of nodevault
  (node tree, then chunks into every store of the knowledge base).
- `request(...)`: a retrieval request whose query is embedded as the host
  would (the internal model's vector and the sparse "bm25" vector).
"""
import copy
import sys

import pytest
from langchain_core.documents import Document

from embedding_config import INTERNAL_MODEL, vector
from vault_fixtures import *  # noqa: F401,F403  (fixtures)
from vault_fixtures import make_chunk_collection, node_id  # noqa: F401

BASE_FILTER = {"must_not": [{"key": "metadata.data_type", "match": {"value": "archived"}}]}

RETRIEVERS = {
    "variables": [{"name": "filter", "type": "class", "class": "Filter",
                   "kwargs": [{"type": "mapping", "value": "base_filter"}]}],
    "configurables": [{"type": "value", "name": "mode", "id": "mode", "default": "plain", "cast_fn": "str"}],
    "mappings": {
        "retriever": {"type": "dict", "value": {}, "search_type": "similarity",
                      "search_kwargs": {"k": 10, "score_threshold": -1.0},
                      "post_process_kwargs": {"dense_weight": 1.0, "sparse_weight": 0.5}},
        "QA": {"type": "str", "value": "qa"},
        "Q": {"type": "str", "value": "q"},
        "Q_E": {"type": "str", "value": "q_e"},
        "DOC": {"type": "str", "value": "doc"},
        "WEBSITE": {"type": "str", "value": "website"},
        "exclude": {"type": "list", "value": ["trash"]},
        "base_filter": {"type": "dict", "value": BASE_FILTER},
    },
}


@pytest.fixture(scope="session")
def retrievers(nodevault):
    module = sys.modules.get("corvane.retrievers")
    if module is None:
        import configs

        current = dict(configs._configs)
        current["configurables"] = {**(current.get("configurables") or {}), "retrievers": RETRIEVERS}
        configs.set_configs(current)
        from corvane import retrievers as module
    return module


@pytest.fixture
def rv(retrievers, vault, monkeypatch):
    monkeypatch.setattr(retrievers, "mappings", copy.deepcopy(RETRIEVERS["mappings"]))
    yield retrievers


async def ingest(vault, kb_id, doc_id, nodes, chunks, **access):
    """Store a document: `nodes` are the loader's documents (the node tree),
    `chunks` the split chunks; `access` (tags, org, custom_tags) is stamped
    on chunks that carry none of their own."""
    x = {"kb_id": kb_id, "doc_id": doc_id, "origin_file_name": f"{doc_id}.pdf",
         "loader_result": {"docs": nodes}, "docs": chunks, **access}
    await vault.save_to_vs.ainvoke(x)


def chunk(text, **metadata):
    return Document(page_content=text, metadata=metadata)


def request(kb_id, query, **extra):
    from community.embeddings import SparseEmbedding

    return {"kb_id": kb_id, "query": query, INTERNAL_MODEL: vector(INTERNAL_MODEL, query),
            "bm25": SparseEmbedding().embed_query(query), **extra}
