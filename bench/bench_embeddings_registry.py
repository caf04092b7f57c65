"""corvane.embeddings: cost of get_embedding_runnables in the steady state
(one Redis read of the version stamp per call, as every vector-store factory
call pays it) and of a rebuild after a stamp change, for 10 and 100
registrations, single-threaded and with 8 threads calling at once.

Uses a real redis-server on a loopback port and the test embedding service
(no embedding happens here; the clients are only built). Run with the
package installed:

    .venv/bin/python bench/bench_embeddings_registry.py [--calls 2000]
"""
import argparse
import json
import pathlib
import statistics
import sys
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path[:0] = [str(ROOT / "host"), str(ROOT / "tests")]

import redis  # noqa: E402

from services import redis_server, use_redis  # noqa: E402


def registration(url, i):
    return {"public_params": {"id": f"m{i}", "state": True, "default": False, "register_params": {}},
            "special_params": {"class": "LocalOpenAIEmbeddings", "register_params": {
                "model_name": f"model-{i}", "openai_api_base": url + "/v1", "openai_api_key": "k"}}}


def timed(fn, n):
    start = time.perf_counter()
    for _ in range(n):
        fn()
    return (time.perf_counter() - start) / n


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--calls", type=int, default=2000)
    args = parser.parse_args()
    with redis_server() as url:
        use_redis(url)
        from embedding_config import install_configs, service_url

        install_configs()
        from corvane import embeddings

        db = redis.Redis.from_url(url)
        get = embeddings.get_embedding_runnables
        print(f"steady state, no stamp:   {timed(get, args.calls) * 1e6:8.1f} us/call")
        for count in (10, 100):
            db.delete("models_register_params")
            for i in range(count):
                db.hset("models_register_params", f"embedding:{i:04d}", json.dumps(registration(service_url(), i)))
            rebuilds = []
            for round_ in range(5):
                db.hset("model_version", "embedding", json.dumps(f"{count}-{round_}"))
                start = time.perf_counter()
                get()
                rebuilds.append(time.perf_counter() - start)
            assert len(embeddings.embedding_runnables) == count + 2
            print(f"rebuild, {count:3d} registrations: {statistics.median(rebuilds) * 1e3:8.2f} ms (median of 5)")
            print(f"steady state, {count:3d} models:  {timed(get, args.calls) * 1e6:8.1f} us/call")

        per_thread = args.calls // 8
        barrier = threading.Barrier(8)

        def worker():
            barrier.wait()
            for _ in range(per_thread):
                get()

        threads = [threading.Thread(target=worker) for _ in range(8)]
        start = time.perf_counter()
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        elapsed = time.perf_counter() - start
        print(f"8 threads, steady state:  {elapsed / (per_thread * 8) * 1e6:8.1f} us/call (wall time per call)")


if __name__ == "__main__":
    main()
