"""Storing one file of N nodes and N chunks with corvane.nodevault into the
stand-in stores, at N = 10,000 and N = 40,000.

Reports the package's own (processor) time per node (check_and_store_nodes: building the
node points and batching them) and per chunk (_save_to_vs: next_hop and
access stamping, batch-size lookup), i.e. the wall time of the step minus
the time spent inside the host's storage calls (the vector database's
upserts, the store's add_documents with its embedding, Redis reads). The
embedding is a trivial constant one, so the store's own work stays small.

The cyclic garbage collector is paused during the timed steps (and run
before each): its full passes walk every object of the process, here
including the in-memory vector database that holds all stored points (a
real database keeps them out of process), so with it running the figures
measure the stand-in's heap rather than the package. --with-gc shows them
anyway.

The cost must grow linearly: the 40,000-item run may take at most 4.5 times
the 10,000-item run. Exit status 1 when it does not.

Each size runs --repeat times (default 9), each time in a fresh process; the
least time counts, as the machine's other work only ever adds to it.

--wire replaces the stand-in stores by a sink that serialises each request
as a database client puts it on the wire and keeps nothing. The stand-in
database keeps every stored point in this process, so its heap grows with
the run, and the page faults of that growth land partly in the package's
own allocations; the sink shows the package's cost without them.

Run: .venv/bin/python bench/bench_nodevault_store.py [--repeat 9] [--verbose] [--with-gc] [--wire]
"""
import argparse
import gc
import json
import pathlib
import subprocess
import sys
import time
import uuid

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path[:0] = [str(ROOT / "host"), str(ROOT / "tests")]

from langchain_core.documents import Document  # noqa: E402
from langchain_core.embeddings import Embeddings  # noqa: E402

SIZES = (10_000, 40_000)
DIMENSION = 4
LIMIT = 4.5


class ConstantEmbeddings(Embeddings):
    def embed_documents(self, texts):
        return [[1.0, 0.0, 0.0, 0.0] for _ in texts]

    def embed_query(self, text):
        return [1.0, 0.0, 0.0, 0.0]


class HostClock:
    """Time spent inside wrapped host calls."""

    def __init__(self):
        self.spent = 0.0

    def wrap(self, fn):
        def timed(*args, **kwargs):
            start = time.process_time()
            try:
                return fn(*args, **kwargs)
            finally:
                self.spent += time.process_time() - start

        return timed


def a_file(n):
    ids = [str(uuid.UUID(int=i + 1)) for i in range(n)]
    loader = [Document(page_content=f"node {i} text", metadata={
        "node_id": ids[i], "child_nodes": ids[i + 1:i + 3], "parent_node": ids[i - 1] if i else None,
        "doc_content_type": "table" if i % 10 == 0 else "text", "table_description": "t", "html_content": "<td/>",
        "path": ["a", "b"], "page_number": i // 40}) for i in range(n)]
    chunks = [Document(page_content=f"chunk {i}", metadata={
        "node_id": ids[i], "child_nodes": ids[i + 1:i + 3], "org": [] if i % 2 else [3],
        "chunk_id": str(uuid.UUID(int=i))})
        for i in range(n)]
    return {"kb_id": "bench_kb", "doc_id": "bench-file", "origin_file_name": "bench.pdf", "org": [1], "tags": [[2]],
            "custom_tags": [], "keyinfo": {"year": "2024"}, "loader_result": {"docs": loader}, "docs": chunks}


class Wire:
    """Stands in for the stores: serialises what they are sent, keeps nothing."""

    def __init__(self):
        self.points = 0
        self.chunks = 0

    def upsert(self, name, points):
        json.dumps(points, ensure_ascii=False, default=str)
        self.points += len(points)

    def add_documents(self, store, documents, batch_size=64, **kwargs):
        for doc in documents:
            json.dumps({"text": doc.page_content, "metadata": doc.metadata}, ensure_ascii=False, default=str)
        self.chunks += len(documents)


def measure(nodevault, n, clock, pause_collector, wire=None):
    from holm_vik_client.http.models import Distance, VectorParams
    from utils.connections import get_async_holmvik_client, get_holmvik_client, holmvik_client, reset_stores

    reset_stores()
    holmvik_client.create_collection("bench_kb", vectors_config={"fast": VectorParams(size=DIMENSION,
                                                                                       distance=Distance.DOT)})
    x = a_file(n)
    gc.collect()
    if pause_collector:
        gc.disable()
    clock.spent = 0.0
    start = time.process_time()
    nodevault.check_and_store_nodes.invoke(x)
    nodes = time.process_time() - start - clock.spent

    store = nodevault.Holmvik(client=get_holmvik_client(), async_client=get_async_holmvik_client(),
                              embeddings=ConstantEmbeddings(), vector_name="fast", sparse_vector_name=None,
                              collection_name="bench_kb", trace=None)
    clock.spent = 0.0
    start = time.process_time()
    nodevault._save_to_vs({**x, "vs": [store]})
    chunks = time.process_time() - start - clock.spent
    gc.enable()
    if wire:
        assert (wire.points, wire.chunks) == (n, n)
    else:
        assert holmvik_client.count("bench_kb").count == n
        assert holmvik_client.count("bench_kb_document_nodes").count == n
    return nodes, chunks


def run_one(n, url, with_gc, to_wire=False):
    """One measurement of one size, in this (fresh) process."""
    from services import use_redis

    use_redis(url)
    from embedding_config import install_configs

    install_configs(configurables={"vectorstores": {"Holmvik": {}}}, service={})
    import utils.dbs
    from corvane import embeddings
    from utils.logger import logger

    logger.disabled = True  # the per-call log lines are the host's cost, not ours
    clock = HostClock()
    utils.dbs.get_redis_data = clock.wrap(utils.dbs.get_redis_data)
    from corvane import nodevault

    wire = Wire() if to_wire else None
    nodevault.upsert_sparse_vecotr = clock.wrap(wire.upsert if wire else nodevault.upsert_sparse_vecotr)
    nodevault.get_redis_data = clock.wrap(nodevault.get_redis_data)
    nodevault.Holmvik.add_documents = clock.wrap(wire.add_documents if wire else nodevault.Holmvik.add_documents)
    nodevault.get_embedding_runnables = clock.wrap(nodevault.get_embedding_runnables)
    embeddings.get_embedding_runnables()["fast"] = [{"model_name": "fast", "embeddings": ConstantEmbeddings(),
                                                     "runnable": None, "dimension": DIMENSION, "model_id": "fast",
                                                     "batch_size": 1024}]
    return measure(nodevault, n, clock, not with_gc, wire)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=9)
    parser.add_argument("--with-gc", action="store_true",
                        help="leave the cyclic collector running during the timed steps")
    parser.add_argument("--verbose", action="store_true")
    parser.add_argument("--wire", action="store_true",
                        help="send to a serialising sink instead of the in-process stand-in stores")
    parser.add_argument("--one", type=int, help=argparse.SUPPRESS)
    parser.add_argument("--redis", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.one:
        print(json.dumps(run_one(args.one, args.redis, args.with_gc, args.wire)))
        return 0

    from services import redis_server

    with redis_server() as url:
        import redis

        redis.Redis.from_url(url).hset("knowledge_base:bench_kb", "embedding_model", '{"embedding_id": "fast"}')
        # Every measurement runs in a process of its own, so no size inherits
        # the allocator's state of another; the sizes take turns, so both
        # meet the machine in the same state.
        runs = {n: [] for n in SIZES}
        for _ in range(args.repeat):
            for n in SIZES:
                command = [sys.executable, __file__, "--one", str(n), "--redis", url]
                if args.with_gc:
                    command.append("--with-gc")
                if args.wire:
                    command.append("--wire")
                out = subprocess.run(command, capture_output=True, text=True, check=True).stdout
                runs[n].append(json.loads(out.strip().splitlines()[-1]))
        results = {}
        for n in SIZES:
            results[n] = (min(r[0] for r in runs[n]), min(r[1] for r in runs[n]))
            if args.verbose:
                print("   runs:", ", ".join(f"{a * 1e3:.0f}/{b * 1e3:.0f} ms" for a, b in runs[n]))
            print(f"{n:>6} items: nodes {results[n][0] * 1e3:8.1f} ms ({results[n][0] / n * 1e6:5.2f} us/node), "
                  f"chunks {results[n][1] * 1e3:8.1f} ms ({results[n][1] / n * 1e6:5.2f} us/chunk)")
        small, large = SIZES
        failed = False
        for i, what in enumerate(("nodes", "chunks")):
            ratio = results[large][i] / results[small][i]
            ok = ratio <= LIMIT
            failed |= not ok
            print(f"{what}: {large:,} items took {ratio:.2f} times {small:,} items (limit {LIMIT}): "
                  f"{'ok' if ok else 'TOO SLOW'}")
        return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
