"""The embedding registry: internal models, registered models refreshed by
the version stamp in Redis, the descriptor runnables embedding over HTTP,
the sparse embedding, the rerankers and the similarity helpers."""
import asyncio
import json
import sys
import threading

import pytest
import redis

from embedding_config import (  # noqa: F401  (fixtures)
    INTERNAL_API_KEY,
    INTERNAL_MODEL,
    EmbeddingHandler,
    embedding_service,
    embeddings_module,
    vector,
)

HASH = "models_register_params"


def registration(model_id, cls="LocalOpenAIEmbeddings", state=True, **settings):
    return {"public_params": {"id": model_id, "state": state, "default": False, "register_params": {}},
            "special_params": {"class": cls, "register_params": settings}}


def local(url, model_id, model_name=None, **extra):
    return registration(model_id, model_name=model_name or f"{model_id}-model", openai_api_base=url + "/v1",
                        openai_api_key=f"sk-{model_id}-secret", **extra)


def publish(redis_db, stamp, *registrations):
    """Replace the stored registrations and set the version stamp."""
    redis_db.delete(HASH)
    for i, reg in enumerate(registrations):
        redis_db.hset(HASH, f"embedding:{i:03d}", json.dumps(reg))
    if stamp is None:
        redis_db.hdel("model_version", "embedding")
    else:
        redis_db.hset("model_version", "embedding", json.dumps(stamp))


def hscan_calls(redis_db):
    return redis_db.info("commandstats").get("cmdstat_hscan", {}).get("calls", 0)


@pytest.fixture
def emb(embeddings_module, redis_db):
    """The module with its registry back to the internal models only."""
    embeddings_module.get_embedding_runnables()  # no stamp in the clean db: registered models go
    EmbeddingHandler.calls.clear()
    yield embeddings_module
    redis_db.flushdb()
    embeddings_module.get_embedding_runnables()


# --- import and the internal models ------------------------------------------


def test_internal_models_after_import(emb, embedding_service):
    registry = emb.get_embedding_runnables()
    assert registry is emb.embedding_runnables
    assert list(registry) == ["internal_embedding", "default_embedding"]
    assert registry["internal_embedding"] is registry["default_embedding"] is emb.internal_embeddings
    (descriptor,) = emb.internal_embeddings
    assert list(descriptor) == ["model_name", "runnable", "embeddings", "dimension", "model_id"]
    assert (descriptor["model_name"], descriptor["dimension"], descriptor["model_id"]) == (
        INTERNAL_MODEL, 16, "internal_embedding")
    client = descriptor["embeddings"]
    assert isinstance(client, emb.LocalOpenAIEmbeddings)
    assert client.openai_api_base == embedding_service + "/v1"
    assert emb.internal_embedding_params == emb.get_configs("configurables")["embeddings"]["LocalOpenAIEmbeddings"]
    assert not emb.version


def test_rerankers_and_sparse_embedding(emb):
    rerankers = emb.rerank_embeddings
    assert list(rerankers) == ["local-rerank", "xinference-rerank"]  # the unknown type is passed over
    assert isinstance(rerankers["local-rerank"], emb.LocalRerankEmbeddings)
    assert isinstance(rerankers["xinference-rerank"], emb.XinferenceReranker)
    assert rerankers["xinference-rerank"].rerank_input_point_num == 4
    assert [t for t, _ in rerankers["local-rerank"].rerank("red apple", ["blue sky", "red apple pie"])] == [1, 0]
    assert list(emb.bm25_embedding) == ["runnable"]
    sparse = asyncio.run(emb.bm25_embedding["runnable"].ainvoke({"query": "apple Apple pie"}))
    assert len(sparse["indices"]) == 2 and sparse["values"] == [1.0, 1.0]


# --- embedding a query ---------------------------------------------------------


async def test_descriptor_runnable_embeds_over_http(emb):
    runnable = emb.internal_embeddings[0]["runnable"]
    assert await runnable.ainvoke({"query": "hello world", "kb_ids": ["kb1"], "history": []}) == pytest.approx(
        vector(INTERNAL_MODEL, "hello world"))
    texts = ["one text", "another text"]
    assert await runnable.ainvoke({"query": texts}) == [pytest.approx(vector(INTERNAL_MODEL, t)) for t in texts]
    assert [c["input"] for c in EmbeddingHandler.calls] == [["hello world"], texts]  # one request per run
    assert {c["api_key"] for c in EmbeddingHandler.calls} == {INTERNAL_API_KEY}


class Recorder:
    """Records which coroutine embed_query awaited, and with what."""

    def __init__(self):
        self.calls = []

    async def aembed_query(self, text):
        self.calls.append(("aembed_query", text))
        return "query-result"

    async def aembed_documents(self, texts):
        self.calls.append(("aembed_documents", texts))
        return "documents-result"


class TextList(list):
    pass


@pytest.mark.parametrize(
    "query, method",
    [
        ("a text", "aembed_query"),
        (["a", "b"], "aembed_documents"),
        ([], "aembed_documents"),
        (("a", "b"), "aembed_query"),
        (TextList(["a"]), "aembed_query"),
    ],
)
async def test_embed_query_dispatch(emb, query, method):
    client = Recorder()
    result = await emb.embed_query.ainvoke({"query": query, "model": client, "history": ["x"]})
    assert result == method.split("_")[1] + "-result"
    assert len(client.calls) == 1 and client.calls[0][0] == method and client.calls[0][1] is query


@pytest.mark.parametrize("request_, missing", [({"model": Recorder()}, "query"), ({"query": "q"}, "model")])
async def test_embed_query_needs_query_and_model(emb, request_, missing):
    with pytest.raises(KeyError, match=missing):
        await emb.embed_query.ainvoke(request_)


async def test_unreachable_service_error_reaches_the_caller(emb, embedding_service):
    import httpx

    from services import free_port

    client = emb.get_embedding_instance_by_class("LocalOpenAIEmbeddings", {
        "model_name": "m", "openai_api_base": f"http://127.0.0.1:{free_port()}/v1", "openai_api_key": "k"})
    with pytest.raises(httpx.ConnectError):
        await emb.embed_query.ainvoke({"query": "q", "model": client})


# --- registered models ----------------------------------------------------------


def test_registrations_are_read_only_with_a_stamp(emb, redis_db, embedding_service):
    publish(redis_db, None, local(embedding_service, "m1"))
    assert list(emb.get_embedding_runnables()) == ["internal_embedding", "default_embedding"]
    assert not emb.version

    publish(redis_db, "v1", local(embedding_service, "m1"), local(embedding_service, "m2"))
    registry = emb.get_embedding_runnables()
    assert list(registry) == ["internal_embedding", "default_embedding", "m1", "m2"]
    assert emb.version == "v1"
    (d,) = registry["m1"]
    assert list(d) == ["model_name", "runnable", "embeddings", "dimension", "model_id", "batch_size"]
    assert (d["model_name"], d["dimension"], d["model_id"], d["batch_size"]) == ("m1-model", -1, "m1", 16)

    # Same stamp: the registrations are not read again, whatever is stored.
    before = hscan_calls(redis_db)
    publish(redis_db, "v1", local(embedding_service, "m3"))
    assert emb.get_embedding_runnables() is registry and list(registry)[2:] == ["m1", "m2"]
    assert hscan_calls(redis_db) == before


def test_new_stamp_refills_in_place_with_new_clients(emb, redis_db, embedding_service):
    registry = emb.get_embedding_runnables()
    internal = registry["internal_embedding"]
    publish(redis_db, "v1", local(embedding_service, "m1"), local(embedding_service, "m2"))
    old_client = emb.get_embedding_runnables()["m1"][0]["embeddings"]

    publish(redis_db, "v2", local(embedding_service, "m1"))
    assert emb.get_embedding_runnables() is registry
    assert list(registry) == ["internal_embedding", "default_embedding", "m1"]
    assert registry["internal_embedding"] is internal is emb.internal_embeddings
    assert registry["m1"][0]["embeddings"] is not old_client


def test_stamp_that_disappears_counts_as_a_change(emb, redis_db, embedding_service):
    publish(redis_db, 7, local(embedding_service, "m1"))
    assert "m1" in emb.get_embedding_runnables() and emb.version == 7
    # The registrations are read once more, then no longer while there is no stamp.
    publish(redis_db, None, local(embedding_service, "m2"))
    assert list(emb.get_embedding_runnables())[2:] == ["m2"]
    assert emb.version is None
    before = hscan_calls(redis_db)
    publish(redis_db, None, local(embedding_service, "m3"))
    assert list(emb.get_embedding_runnables())[2:] == ["m2"]
    assert hscan_calls(redis_db) == before


def test_record_shapes(emb, redis_db, embedding_service):
    url = embedding_service
    shared = local(url, "m1", model_name="first")
    second = local(url, "m1", model_name="second")
    with_length = local(url, "m2", length=1024)
    with_length["public_params"]["register_params"]["dimension"] = "0"  # a true text that converts to 0
    chunks = local(url, "m3")
    chunks["model_params"] = {"content_length": 512, "model_name": "m3-model", "model_properties": {"max_chunks": "32"}}
    publish(redis_db, "v1", shared, with_length, second, chunks)
    registry = emb.get_embedding_runnables()
    assert [d["model_name"] for d in registry["m1"]] == ["first", "second"]
    assert registry["m2"][0]["dimension"] == 1024
    assert registry["m3"][0]["batch_size"] == 32


def test_internal_model_name_maps_to_the_internal_list_which_never_grows(emb, redis_db, embedding_service, host_log):
    url = embedding_service
    internal = emb.internal_embeddings
    size = len(internal)
    publish(redis_db, "v1", local(url, "m7", model_name=INTERNAL_MODEL), local(url, "m8", model_name=INTERNAL_MODEL),
            local(url, "m8", model_name="extra"), local(url, "internal_embedding"), local(url, "default_embedding"))
    registry = emb.get_embedding_runnables()
    assert registry["m7"] is internal
    assert registry["m8"] is not internal and registry["m8"][:size] == internal
    assert [d["model_name"] for d in registry["m8"][size:]] == ["extra"]
    assert registry["internal_embedding"] is registry["default_embedding"] is internal
    assert len(internal) == size
    assert [line for line in host_log if line.startswith("INFO")] == [
        "INFO error when update embedding model:internal_embedding",
        "INFO error when update embedding model:default_embedding"]

    publish(redis_db, "v2", local(url, "m8", model_name=INTERNAL_MODEL), local(url, "m8", model_name="extra"))
    emb.get_embedding_runnables()  # a second rebuild does not grow it either
    assert len(internal) == size and len(registry["m8"]) == size + 1


@pytest.mark.parametrize(
    "broken",
    [
        {"max_chunks": "abc"},
        {"no_model_name": True},
        {"class": "NoSuchEmbeddings"},
        {"missing_setting": "openai_api_base"},
    ],
)
def test_a_record_that_cannot_be_built_is_left_out(emb, redis_db, embedding_service, host_log, broken):
    bad = local(embedding_service, "m9")
    settings = bad["special_params"]["register_params"]
    if "max_chunks" in broken:
        bad["model_params"] = {"content_length": 1, "model_name": "m9-model", "model_properties": broken}
    if "no_model_name" in broken:
        del settings["model_name"]
    if "class" in broken:
        bad["special_params"]["class"] = broken["class"]
    if "missing_setting" in broken:
        del settings[broken["missing_setting"]]
    publish(redis_db, "v1", local(embedding_service, "m1"), bad, local(embedding_service, "m2"))
    registry = emb.get_embedding_runnables()
    assert list(registry) == ["internal_embedding", "default_embedding", "m1", "m2"]
    assert "INFO error when update embedding model:m9" in host_log
    assert not any("sk-m9-secret" in line for line in host_log)


def test_failed_read_keeps_the_old_models_and_is_retried(emb, redis_db, embedding_service):
    url = embedding_service
    publish(redis_db, "v1", local(url, "m1"))
    registry = emb.get_embedding_runnables()
    publish(redis_db, "v2", local(url, "m2"))
    redis_db.rename(HASH, "saved")
    redis_db.set(HASH, "not a hash")  # the scan of the registrations fails
    with pytest.raises(redis.ResponseError):
        emb.get_embedding_runnables()
    assert list(registry)[2:] == ["m1"] and emb.version == "v1"

    # Once the registrations can be read, the same stamp brings the new models.
    redis_db.rename("saved", HASH)
    assert list(emb.get_embedding_runnables())[2:] == ["m2"] and emb.version == "v2"


async def test_registered_clients_embed_over_http(emb, redis_db, embedding_service):
    import tiktoken

    url = embedding_service
    openai = registration("oa", cls="OpenAIEmbeddings", model="text-embedding-3-small", model_name="oa-vector",
                          openai_api_base=url + "/v1", openai_api_key="sk-openai-secret", openai_organization="")
    xinference = registration("xi", cls="Xinference", xinference_host=url + "/", model_uid="u1", model_name="bge-m3")
    publish(redis_db, "v1", openai, xinference)
    registry = emb.get_embedding_runnables()

    got = await registry["oa"][0]["runnable"].ainvoke({"query": "hello world"})
    (call,) = EmbeddingHandler.calls
    tokens = tiktoken.get_encoding("cl100k_base").encode("hello world")
    assert (call["path"], call["model"], call["input"], call["api_key"]) == (
        "/v1/embeddings", "text-embedding-3-small", [tokens], "sk-openai-secret")
    assert got == pytest.approx(vector("text-embedding-3-small", tokens), abs=1e-6)

    EmbeddingHandler.calls.clear()
    got = await registry["xi"][0]["runnable"].ainvoke({"query": ["a b", "c"]})
    assert got == [pytest.approx(vector("bge-m3", "a b")), pytest.approx(vector("bge-m3", "c"))]
    assert [(c["path"], c["api_key"]) for c in EmbeddingHandler.calls] == [("/v1/embeddings", "tilbrune")]


# --- refresh against concurrent readers -------------------------------------------


def test_refresh_never_shows_readers_a_partial_registry(emb, redis_db, embedding_service):
    url = embedding_service
    generations = [[local(url, f"g{g}m{i}") for i in range(6)] for g in range(2)]
    complete = [{"internal_embedding", "default_embedding", *(f"g{g}m{i}" for i in range(6))} for g in range(2)]
    internal = emb.internal_embeddings
    size = len(internal)
    publish(redis_db, "s0", *generations[0])
    registry = emb.get_embedding_runnables()
    stop = threading.Event()
    seen, errors = [], []

    def reader(calls):
        # Some readers go through get_embedding_runnables, others only keep
        # the mapping, as callers may, and read it while rebuilds go on.
        try:
            while not stop.is_set():
                current = emb.get_embedding_runnables() if calls else registry
                snapshot = dict(current)  # one step for the interpreter: a consistent view
                keys = set(snapshot)
                if current is not registry or keys not in complete or snapshot["internal_embedding"] is not internal:
                    errors.append(sorted(keys))
                seen.append(len(keys))
        except Exception as e:  # noqa: BLE001
            errors.append(repr(e))

    threads = [threading.Thread(target=reader, args=(i % 2,)) for i in range(4)]
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)  # let threads take turns inside a rebuild, not only around it
    for t in threads:
        t.start()
    try:
        for round_ in range(1, 21):
            publish(redis_db, f"s{round_}", *generations[round_ % 2])
            emb.get_embedding_runnables()
    finally:
        stop.set()
        for t in threads:
            t.join(timeout=30)
        sys.setswitchinterval(interval)
    assert errors == []
    assert seen and len(internal) == size


def test_simultaneous_callers_rebuild_once(emb, redis_db, embedding_service):
    publish(redis_db, "v1", *[local(embedding_service, f"m{i}") for i in range(8)])
    before = hscan_calls(redis_db)
    barrier = threading.Barrier(8)
    results = []

    def call():
        barrier.wait()
        registry = emb.get_embedding_runnables()
        results.append(len(dict(registry)))

    threads = [threading.Thread(target=call) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=30)
    assert results == [10] * 8
    assert hscan_calls(redis_db) - before == 1


# --- similarity -------------------------------------------------------------------


def test_similarity_uses_the_first_internal_model(emb, redis_db, embedding_service):
    publish(redis_db, "v1", local(embedding_service, "m1", model_name=INTERNAL_MODEL + "-registered"))
    emb.get_embedding_runnables()
    EmbeddingHandler.calls.clear()
    sentences = ["blue sky", "red apple pie", "green tree"]
    scores = emb.compute_similarity("red apple", sentences)
    assert [c["input"] for c in EmbeddingHandler.calls] == [["red apple", *sentences]]
    assert EmbeddingHandler.calls[0]["model"] == INTERNAL_MODEL
    q = vector(INTERNAL_MODEL, "red apple")
    expected = [sum(a * b for a, b in zip(q, vector(INTERNAL_MODEL, s))) for s in sentences]
    assert scores == pytest.approx(expected)
    assert emb.find_max_similarity_item(query="red apple", sentences=sentences) == 1
    assert emb.find_max_similarity_item("red apple", []) == -1
