"""Retrieval on the stand-in host: two users, one knowledge base.

Documents of two users (different tags, organisations and allowed paths)
are stored through corvane.nodevault; then each user asks the same
question through the "vs_retriever" chain of corvane.retrievers, and
through the external route. Each sees only their own documents, with the
chunk text rebuilt from the node tree (title and paragraphs).

Run it after `bash scripts/setup.sh`: `.venv/bin/python examples/demo_retrieval.py`.
"""
import asyncio
import contextlib
import pathlib
import sys
import uuid
import warnings

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "host"))
warnings.filterwarnings("ignore", category=DeprecationWarning)

import configs  # noqa: E402
from embedding_service import EmbeddingHandler  # noqa: E402
from services import http_server, redis_server, use_redis  # noqa: E402

KB_ID = "kb_demo"
MODEL = "Tessaly_Text_Embedding_Model"

RETRIEVERS = {
    "variables": [{"name": "filter", "type": "class", "class": "Filter",
                   "kwargs": [{"type": "mapping", "value": "base_filter"}]}],
    "configurables": [],
    "mappings": {
        "retriever": {"type": "dict", "value": {}, "search_type": "similarity",
                      "search_kwargs": {"k": 5, "score_threshold": 0.0},
                      "post_process_kwargs": {"dense_weight": 1.0, "sparse_weight": 0.3}},
        "QA": {"type": "str", "value": "qa"}, "Q": {"type": "str", "value": "q"},
        "Q_E": {"type": "str", "value": "q_e"}, "DOC": {"type": "str", "value": "doc"},
        "WEBSITE": {"type": "str", "value": "website"},
        "exclude": {"type": "list", "value": ["draft"]},
        "base_filter": {"type": "dict", "value": {"must_not": [{"key": "metadata.data_type",
                                                                "match": {"value": "archived"}}]}},
    },
}

USERS = {
    "Ann": {"tags": [[1]], "org": [10], "allow": ["/kb_demo/ann_space"]},
    "Bob": {"tags": [[2]], "org": [20], "allow": ["/kb_demo/bob_space"]},
}

# doc id -> (access metadata of its chunks, title, paragraphs)
DOCUMENTS = {
    "ann-guide": ({"data_type": "doc", "ancestors": ["kb_demo", "ann_space"], "tags": [1]},
                  "Ann's storage guide", ["Vector storage keeps one chunk per paragraph.",
                                          "Each chunk links to its node tree."]),
    "bob-guide": ({"data_type": "doc", "ancestors": ["kb_demo", "bob_space"], "tags": [2]},
                  "Bob's storage guide", ["Vector storage in Bob's team runs nightly.",
                                          "Bob's chunks are rebuilt from nodes too."]),
    "ann-team-note": ({"data_type": "note", "org": [10], "tags": [1]},
                      "Team note for organisation 10", ["Storage quota raised for vector data."]),
    "bob-team-note": ({"data_type": "note", "org": [20], "tags": [2]},
                      "Team note for organisation 20", ["Vector storage migration planned."]),
}


def host_config(embedding_url):
    return {
        "configurables": {
            "embeddings": {"LocalOpenAIEmbeddings": [{"model_name": MODEL, "openai_api_base": embedding_url + "/v1",
                                                      "openai_api_key": "demo-key", "length": 16}],
                           "reranker": []},
            "vectorstores": {"Holmvik": {}},
            "retrievers": RETRIEVERS,
        },
        "service": {"qor_service": {"qor_host": "http://127.0.0.1:9", "extractor-files-upload": "/upload",
                                    "default_token": None}},
    }


def ingest():
    print(f"== ingestion: {len(DOCUMENTS)} documents into {KB_ID}")
    from langchain_core.documents import Document

    from corvane import nodevault
    from holm_vik_client.http.models import Distance, SparseVectorParams, VectorParams
    from utils.connections import holmvik_client

    holmvik_client.create_collection(KB_ID, vectors_config={MODEL: VectorParams(size=16, distance=Distance.COSINE)},
                                     sparse_vectors_config={"bm25": SparseVectorParams()})
    for doc_id, (access, title, paragraphs) in DOCUMENTS.items():
        ids = [str(uuid.uuid5(uuid.NAMESPACE_URL, f"{doc_id}/{i}")) for i in range(len(paragraphs) + 1)]
        nodes = [Document(page_content=title, metadata={"node_id": ids[0], "child_nodes": ids[1:]})]
        nodes += [Document(page_content=p, metadata={"node_id": i}) for i, p in zip(ids[1:], paragraphs)]
        # One chunk per document: the title, pointing at the title node and its paragraphs.
        chunk = Document(page_content=title, metadata={"node_id": ids[0], "child_nodes": ids[1:], "doc_id": doc_id,
                                                       **access})
        nodevault.save_to_vs.invoke({"kb_id": KB_ID, "doc_id": doc_id, "origin_file_name": f"{doc_id}.txt",
                                     "loader_result": {"docs": nodes}, "docs": [chunk]})
        print(f"    {doc_id}: {access}")


async def embedded(question):
    from corvane import embeddings

    (descriptor,) = embeddings.get_embedding_runnables()["internal_embedding"]
    return {"query": question, MODEL: await descriptor["runnable"].ainvoke({"query": question}),
            "bm25": await embeddings.bm25_embedding["runnable"].ainvoke({"query": question})}


async def retrieve(question):
    from langchain_core.documents import Document

    from community.retrievers.qor import set_external_corpus
    from corvane import retrievers

    set_external_corpus(KB_ID, [Document(page_content="External archive: vector storage history.")])
    query = await embedded(question)
    for user, rights in USERS.items():
        request = {"kb_id": KB_ID, **query, **rights}
        docs = await retrievers.retrievers["vs_retriever"].ainvoke(request)
        print(f"== {user} asks {question!r} through vs_retriever: {len(docs)} documents")
        for doc in docs:
            print(f"    {doc.metadata['doc_id']} (score {doc.metadata['score']:.2f}):")
            for line in doc.page_content.splitlines():
                print(f"        {line}")
        external = await retrievers.retrievers["external_retriever"].ainvoke(request)
        print(f"    external route ({KB_ID} {'in' if external else 'not in'} {user}'s allow list): "
              f"{[d.page_content for d in external]}")
    allowed = {"kb_id": KB_ID, **query, **USERS["Ann"], "allow": [f"/archives/{KB_ID}"]}
    external = await retrievers.retrievers["external_retriever"].ainvoke(allowed)
    print(f"== with /archives/{KB_ID} allowed, the external route answers: {[d.page_content for d in external]}")


def main():
    # The stand-in host's services, for as long as the demo runs.
    with contextlib.ExitStack() as services:
        use_redis(services.enter_context(redis_server()))
        configs.set_configs(host_config(services.enter_context(http_server(EmbeddingHandler))))
        ingest()
        asyncio.run(retrieve("vector storage"))


if __name__ == "__main__":
    main()
