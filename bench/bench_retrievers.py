"""The "vs_retriever" chain of corvane.retrievers, end to end over the
stand-in stores (Redis, the in-memory vector database, the host retriever).

1. Paragraph rebuilding. 50 chunks, each pointing at a subtree of 50 nodes
   (a document of 2,500 nodes), against 4x the chunks (200 chunks of 50
   nodes) and 4x the nodes (50 chunks of 200 nodes; documents of 10,000
   nodes). Reported: the package's own time, i.e. the wall time of the
   chain minus the time spent inside host calls (Redis commands, the vector
   database's client, the host retriever and store, the host logger). Goal:
   each larger run within 4.5x the smaller one.

2. A plain vector-store route: one store, dense only, no node tree, 5,000
   chunks, k 50, against LangChain's own VectorStoreRetriever.invoke over the
   same store with the same k and filter (the filter the route merged) and
   an instant embedding, which is what a host would write instead. Runs are
   interleaved, the least time of each counts, and the two must return the
   same documents. Goal: at most 1.25x LangChain's time.

The node reads go to the stand-in database through a host client that
looks node ids up by point id (`retrieve`) instead of scanning the node
collection with the filter: the same points, in a time a benchmark can
wait for (a scan per read of 50 ids over 10,000 nodes takes the stand-in
a fifth of a second). Either way they are host time.

Exit status 1 when a goal is missed.

Run: .venv/bin/python bench/bench_retrievers.py [--repeat 9]
"""
import argparse
import asyncio
import gc
import logging
import pathlib
import sys
import time
import uuid

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path[:0] = [str(ROOT / "host"), str(ROOT / "tests")]

from langchain_core.embeddings import Embeddings  # noqa: E402

SCALE_LIMIT = 4.5
PEER_LIMIT = 1.25
KB = "bench_kb"


class HostClock:
    """Wall time inside host calls; a host call made by another host call
    counts once."""

    def __init__(self):
        self.spent = 0.0
        self.depth = 0

    def wrap(self, fn):
        def timed(*args, **kwargs):
            self.depth += 1
            start = time.perf_counter()
            try:
                return fn(*args, **kwargs)
            finally:
                self.depth -= 1
                if self.depth == 0:
                    self.spent += time.perf_counter() - start

        return timed

    def patch(self, owner, *names):
        for name in names:
            setattr(owner, name, self.wrap(getattr(owner, name)))


def time_host_calls(clock, nodevault):
    import redis

    from community.retrievers.qor import VectorStoreRetriever
    from community.vectorstores.holmvik import Holmvik
    from holm_vik_client import AsyncHolmvikClient, HolmvikClient
    from utils.logger import logger

    clock.patch(redis.Redis, "execute_command")
    clock.patch(HolmvikClient, "__init__", "scroll", "search", "get_collection", "retrieve")
    clock.patch(AsyncHolmvikClient, "__init__")
    clock.patch(VectorStoreRetriever, "_search")
    clock.patch(Holmvik, "__init__")
    clock.patch(logger, "debug", "info", "warning", "error")
    clock.patch(nodevault, "get_langfuse_trace")


class NodeIndex:
    """The module's shared client for node reads, answering a read of node
    ids with the stand-in's points of those ids (node ids are point ids)."""

    def __init__(self, client):
        self.client = client

    def scroll(self, collection_name, limit, scroll_filter):
        (condition,) = scroll_filter["must"]
        match = condition["match"]
        ids = match["any"] if "any" in match else [match["value"]]
        records = [r for r in self.client.retrieve(collection_name, ids)
                   if r.payload["metadata"].get("node_id") in ids]
        return records[:limit], None


def install():
    from services import redis_server, use_redis

    url_context = redis_server()
    use_redis(url_context.__enter__())
    from embedding_config import install_configs
    from retriever_fixtures import RETRIEVERS

    install_configs(configurables={"vectorstores": {"Holmvik": {}}, "retrievers": RETRIEVERS},
                    service={"qor_service": {}})
    from corvane import nodevault, retrievers

    logging.getLogger("host").setLevel(logging.DEBUG)
    return url_context, nodevault, retrievers


def node(n):
    return str(uuid.UUID(int=n))


def stored_chunks(chunks, subtree, with_tree=True):
    """`chunks` chunks in KB, each pointing at its own subtree of `subtree`
    nodes (a section and its paragraphs) in the node collection."""
    from embedding_config import INTERNAL_MODEL, vector
    from holm_vik_client.http.models import Distance, VectorParams
    from utils.connections import holmvik_client, reset_stores

    reset_stores()
    holmvik_client.create_collection(KB, vectors_config={
        INTERNAL_MODEL: VectorParams(size=len(vector(INTERNAL_MODEL, "x")), distance=Distance.COSINE)})
    nodes_name = KB + "_document_nodes"
    holmvik_client.create_collection(nodes_name, vectors_config=VectorParams(size=1, distance=Distance.DOT))
    points, nodes = [], []
    for c in range(chunks):
        section = c * subtree + 1
        paragraphs = [node(section + i) for i in range(1, subtree)]
        text = f"section {c} about apples and pears"
        if with_tree:
            nodes.append({"id": node(section), "vector": [1.0], "payload": {
                "page_content": f"Section {c}",
                "metadata": {"node_id": node(section), "child_nodes": paragraphs, "image_url": []}}})
            for i, pid in enumerate(paragraphs):
                body = f"paragraph {i} of section {c}" + (" <图片>figure</图片>" if i % 10 == 0 else "")
                nodes.append({"id": pid, "vector": [1.0], "payload": {"page_content": body, "metadata": {
                    "node_id": pid, "child_nodes": [], "image_url": [f"img-{c}-{i}"] if i % 10 == 0 else []}}})
        hop = [node(section)] + paragraphs if with_tree else []
        points.append({"id": node(10_000_000 + c), "vector": {INTERNAL_MODEL: vector(INTERNAL_MODEL, text)},
                       "payload": {"page_content": text, "metadata": {
                           "doc_id": f"doc-{c}", "data_type": "doc-chunk", "tags": [-1], "org": [-1],
                           "next_hop": [{"collection_name": nodes_name, "point_ids": hop}]}}})
    for start in range(0, len(points), 1000):
        holmvik_client.upsert(KB, points=points[start:start + 1000])
    for start in range(0, len(nodes), 1000):
        holmvik_client.upsert(nodes_name, points=nodes[start:start + 1000])


def a_request(k):
    from embedding_config import INTERNAL_MODEL, vector

    return {"kb_id": KB, "query": "apples", INTERNAL_MODEL: vector(INTERNAL_MODEL, "apples"),
            "filter": {"must": [{"key": "metadata.data_type", "match": {"value": "doc-chunk"}}]},
            "retriever_settings": {KB: {"recall_topk": k, "recall_threshold_score": -2.0, "dense_vector": ["on"]}}}


async def timed_route(chain, req, clock):
    gc.collect()
    gc.disable()
    try:
        clock.spent = 0.0
        start = time.perf_counter()
        docs = await chain.ainvoke(req)
        wall = time.perf_counter() - start
    finally:
        gc.enable()
    return docs, wall, clock.spent


async def rebuilding(retrievers, clock, repeat):
    chain = retrievers.retrievers["vs_retriever"]
    results = {}
    for label, chunks, subtree in (("50 chunks x 50 nodes", 50, 50), ("200 chunks x 50 nodes", 200, 50),
                                   ("50 chunks x 200 nodes", 50, 200)):
        stored_chunks(chunks, subtree)
        req = a_request(chunks)
        docs, _, _ = await timed_route(chain, req, clock)
        assert len(docs) == chunks and all(d.page_content.count("\n") == subtree - 1 for d in docs)
        own = min([wall - host for _, wall, host in [await timed_route(chain, req, clock) for _ in range(repeat)]])
        results[label] = own
        print(f"  {label:24s} package {own * 1000:8.1f} ms")
    base = results["50 chunks x 50 nodes"]
    ok = True
    for label in ("200 chunks x 50 nodes", "50 chunks x 200 nodes"):
        ratio = results[label] / base
        ok &= ratio <= SCALE_LIMIT
        print(f"  {label} / 50 chunks x 50 nodes: {ratio:.2f}x (goal <= {SCALE_LIMIT}x)")
    return ok


class InstantEmbeddings(Embeddings):
    def __init__(self, query_vector):
        self.query_vector = query_vector

    def embed_documents(self, texts):
        return [self.query_vector for _ in texts]

    def embed_query(self, text):
        return self.query_vector


def comparable(docs):
    return [(d.page_content, {k: v for k, v in d.metadata.items() if k != "score"}) for d in docs]


async def plain_route(retrievers, clock, repeat):
    from langchain_core.vectorstores import VectorStoreRetriever

    from community.retrievers.qor import VectorStoreRetriever as Qor
    from community.vectorstores.holmvik import Holmvik
    from embedding_config import INTERNAL_MODEL
    from utils.connections import get_async_holmvik_client, get_holmvik_client

    stored_chunks(5_000, 1, with_tree=False)
    chain = retrievers.retrievers["vs_retriever"]
    req = a_request(50)
    built = []
    real_search = Qor._search
    Qor._search = lambda self, x: built.append(self) or real_search(self, x)
    ours, _, _ = await timed_route(chain, req, clock)
    Qor._search = real_search
    merged = built[-1].search_kwargs["filter"]

    store = Holmvik(client=get_holmvik_client(), async_client=get_async_holmvik_client(),
                    embeddings=InstantEmbeddings(req[INTERNAL_MODEL]), vector_name=INTERNAL_MODEL, collection_name=KB)
    peer = VectorStoreRetriever(vectorstore=store, search_kwargs={"k": 50, "filter": merged})
    theirs = peer.invoke("apples")
    if comparable(ours) != comparable(theirs):
        print("  the route and LangChain's retriever returned different documents")
        return False
    ours_times, peer_times = [], []
    for _ in range(repeat):
        _, wall, _ = await timed_route(chain, req, clock)
        ours_times.append(wall)
        gc.collect()
        gc.disable()
        start = time.perf_counter()
        peer.invoke("apples")
        peer_times.append(time.perf_counter() - start)
        gc.enable()
    ratio = min(ours_times) / min(peer_times)
    print(f"  vs_retriever {min(ours_times) * 1000:.1f} ms, LangChain VectorStoreRetriever.invoke "
          f"{min(peer_times) * 1000:.1f} ms: {ratio:.2f}x (goal <= {PEER_LIMIT}x)")
    return ratio <= PEER_LIMIT


async def main(repeat):
    url_context, nodevault, retrievers = install()
    try:
        clock = HostClock()
        time_host_calls(clock, nodevault)
        retrievers.client = NodeIndex(retrievers.client)
        print("paragraph rebuilding (package time, host calls excluded):")
        scaling = await rebuilding(retrievers, clock, repeat)
        print("plain vector-store route against LangChain (5,000 chunks, k 50):")
        peer = await plain_route(retrievers, clock, repeat)
    finally:
        url_context.__exit__(None, None, None)
    return scaling and peer


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=9)
    args = parser.parse_args()
    sys.exit(0 if asyncio.run(main(args.repeat)) else 1)
