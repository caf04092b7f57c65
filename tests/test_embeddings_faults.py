"""The embedding registry under faults: garbage registrations in Redis,
records that cannot be built, a caller that asks for the registry again while
it is being rebuilt, a hung Redis, and credentials that must stay out of log
lines."""
import json
import os
import signal
import subprocess
import sys
import threading
import time

import pytest
import redis

from embedding_config import (  # noqa: F401  (fixtures)
    INTERNAL_API_KEY,
    RERANK_API_KEY,
    EmbeddingHandler,
    embedding_service,
    embeddings_module,
)
from embedding_service import REFUSED_KEY_PREFIX

HASH = "models_register_params"
TESTS = os.path.dirname(os.path.abspath(__file__))
HOST = os.path.join(TESTS, "..", "host")


def registration(model_id, url, cls="LocalOpenAIEmbeddings", **settings):
    settings = {"model_name": f"{model_id}-model", "openai_api_base": url + "/v1",
                "openai_api_key": f"sk-{model_id}-secret", **settings}
    return {"public_params": {"id": model_id, "state": True, "default": False, "register_params": {}},
            "special_params": {"class": cls, "register_params": settings}}


def store(redis_db, field, value, raw=False):
    redis_db.hset(HASH, field, value if raw else json.dumps(value))


@pytest.fixture
def emb(embeddings_module, redis_db):
    embeddings_module.get_embedding_runnables()  # no stamp in the clean db: back to the internal models
    yield embeddings_module
    redis_db.flushdb()
    embeddings_module.get_embedding_runnables()


def _garbage(url):
    def changed(change):
        reg = registration("bad", url, openai_api_key="sk-bad-secret")
        change(reg)
        return json.dumps(reg)

    deep = "[" * 100_000 + "]" * 100_000
    return [
        # (stored text, the field at fault as the log line names it)
        ("{not json sk-bad-secret", "the registration: not a mapping (str)"),
        (json.dumps(["sk-bad-secret", 1]), "the registration: not a mapping (list)"),
        ("42", "the registration: not a mapping (int)"),
        (deep, "the registration: not a mapping (str)"),
        (changed(lambda r: r["special_params"].pop("class")), "special_params.class: missing"),
        (changed(lambda r: r.pop("public_params")), "public_params: missing"),
        (changed(lambda r: r["public_params"].pop("state")), "public_params.state: missing"),
        (changed(lambda r: r.update(public_params="on")), "public_params: not a mapping (str)"),
        (changed(lambda r: r["special_params"].update(register_params=["sk-bad-secret"])),
         "special_params.register_params: not a mapping (list)"),
        (changed(lambda r: r["public_params"]["register_params"].update(dimension="7.5")),
         "public_params.register_params.dimension: ValueError"),
        (changed(lambda r: r.update(model_params={"model_name": "n"})), "model_params.content_length: missing"),
        (changed(lambda r: r.update(model_params={"content_length": 1, "model_name": "n", "model_properties": 5})),
         "model_params.model_properties: not a mapping (int)"),
        (changed(lambda r: r["special_params"].update(
            {"class": "Xinference", "register_params": {"xinference_host": 9997, "model_uid": "u"}})),
         "special_params.register_params.xinference_host: not text (int)"),
        (changed(lambda r: r["special_params"].update(
            {"class": "Xinference", "register_params": {"model_uid": "u"}})),
         "special_params.register_params.xinference_host: missing"),
    ]


@pytest.mark.parametrize("case", range(len(_garbage("u"))))
def test_a_garbage_registration_is_left_out_and_named_by_its_field(emb, redis_db, embedding_service, host_log, case):
    text, fault = _garbage(embedding_service)[case]
    store(redis_db, "embedding:a", registration("m1", embedding_service))
    store(redis_db, "embedding:bad", text, raw=True)
    store(redis_db, "embedding:c", registration("m2", embedding_service))

    assert [r["model_id"] for r in emb.fetch_embedding_params()] == ["m1", "m2"]
    lines = [line for line in host_log if "embedding:bad" in line]
    assert len(lines) == 1 and lines[0].startswith("WARNING embedding registration embedding:bad")
    assert fault in lines[0]
    assert not any("sk-bad-secret" in line or "{not json" in line for line in host_log)

    # The registry keeps the good registrations and the internal models.
    redis_db.hset("model_version", "embedding", json.dumps("v1"))
    registry = emb.get_embedding_runnables()
    assert list(registry) == ["internal_embedding", "default_embedding", "m1", "m2"]
    assert registry["internal_embedding"] is emb.internal_embeddings


@pytest.mark.parametrize(
    "change, at",
    [
        (lambda r: r.update(model_params={"content_length": 1, "model_name": "m9-model",
                                          "model_properties": {"max_chunks": "abc"}}), "batch_size: ValueError"),
        (lambda r: r["special_params"]["register_params"].pop("model_name"), "model_name: KeyError"),
        (lambda r: r["special_params"].update({"class": "NoSuchEmbeddings"}), "class: ApplicationError"),
        (lambda r: r["special_params"]["register_params"].pop("openai_api_base"), "openai_api_base: KeyError"),
        (lambda r: r["public_params"].update(id=["m9"]), "model_id: TypeError"),
        # the client refuses its settings, and its error quotes the key
        (lambda r: r["special_params"]["register_params"].update(openai_api_key=["sk-m9-secret"]),
         "the client's settings: ValidationError"),
    ],
)
def test_a_record_that_cannot_be_built_is_named_with_the_field_at_fault(
        emb, redis_db, embedding_service, host_log, change, at):
    bad = registration("m9", embedding_service)
    change(bad)
    store(redis_db, "embedding:good", registration("m1", embedding_service))
    store(redis_db, "embedding:m9", bad)
    redis_db.hset("model_version", "embedding", json.dumps("v1"))
    registry = emb.get_embedding_runnables()
    assert list(registry) == ["internal_embedding", "default_embedding", "m1"]
    assert "INFO error when update embedding model:" + str(bad["public_params"]["id"]) in host_log
    (line,) = [line for line in host_log if line.startswith("WARNING")]
    assert line.startswith("WARNING embedding registration embedding:m9 (model ") and at in line
    assert not any("sk-m9-secret" in line for line in host_log)


def test_unsupported_class_raises_the_hosts_application_error(emb, host_log):
    from utils.exceptions import ApplicationError

    with pytest.raises(ApplicationError) as raised:
        emb.get_embedding_instance_by_class("NoSuchEmbeddings", {})
    assert str(raised.value) == "not support embedding model type: NoSuchEmbeddings"


async def test_no_configured_secret_reaches_a_log_line(emb, redis_db, embedding_service, host_log):
    """A service that echoes a refused key, and client errors that quote
    settings: neither the configuration's nor the registrations' credentials
    appear in any line the module logs or in the error a caller gets."""
    url = embedding_service
    refused = REFUSED_KEY_PREFIX + "7c1e"
    password_url = "http://user:pw-9d2f@127.0.0.1:1/v1"
    store(redis_db, "embedding:a", registration("refused", url, openai_api_key=refused))
    store(redis_db, "embedding:b", registration("echo", url, openai_api_key=["sk-echo-secret"]))
    store(redis_db, "embedding:c", registration("pw", password_url, model_name=[password_url]))
    store(redis_db, "embedding:d", registration("int", url, openai_api_key=[INTERNAL_API_KEY, RERANK_API_KEY]))
    redis_db.hset("model_version", "embedding", json.dumps("v1"))
    registry = emb.get_embedding_runnables()
    assert list(registry)[2:] == ["refused"]

    with pytest.raises(Exception) as raised:
        await registry["refused"][0]["runnable"].ainvoke({"query": "q"})
    assert refused not in str(raised.value)
    assert EmbeddingHandler.calls[-1]["api_key"] == refused  # the service did refuse it

    secrets = [refused, "sk-echo-secret", "pw-9d2f", INTERNAL_API_KEY, RERANK_API_KEY]
    warnings = [line for line in host_log if line.startswith("WARNING")]
    assert len(warnings) == 3
    # Keys are masked; an address is named without its user-info.
    assert all("***" in line or "input_value=['http://127.0.0.1:1/v1']" in line for line in warnings)
    assert not [line for line in host_log if any(secret in line for secret in secrets)]


@pytest.mark.parametrize("model_name", [["http://admin:regpw@models.example:8080/m"],
                                        {"at": "see http://admin:regpw@models.example now"},
                                        ["https://admin:regpw%40x@models.example"]],
                         ids=["in-a-list", "inside-a-text", "percent-encoded"])
def test_an_address_in_a_refused_setting_is_logged_without_its_password(
        emb, redis_db, embedding_service, host_log, model_name):
    store(redis_db, "embedding:a", registration("named", embedding_service, model_name=model_name))
    redis_db.hset("model_version", "embedding", json.dumps("v1"))
    assert list(emb.get_embedding_runnables())[2:] == []
    (line,) = [line for line in host_log if line.startswith("WARNING")]
    assert "models.example" in line and "admin" not in line
    assert not [line for line in host_log if "regpw" in line]


def test_a_one_letter_key_leaves_the_names_the_line_gives_whole(emb, redis_db, embedding_service, host_log):
    """The module's own names (Redis field, model id, field at fault) stay
    readable; a held value this short is not looked for at all, so it
    cannot eat into them or into the rest of the peer's text."""
    store(redis_db, "embedding:m1", registration("m1", embedding_service, openai_api_key=["m"]))
    redis_db.hset("model_version", "embedding", json.dumps("v1"))
    assert list(emb.get_embedding_runnables())[2:] == []
    (line,) = [line for line in host_log if line.startswith("WARNING")]
    assert line.startswith("WARNING embedding registration embedding:m1 (model m1) left out, the client's settings: ")
    assert "input_value=['m']" in line


def test_a_failing_read_still_reaches_the_caller_and_is_retried(emb, redis_db, embedding_service):
    store(redis_db, "embedding:a", registration("m1", embedding_service))
    redis_db.hset("model_version", "embedding", json.dumps("v1"))
    registry = emb.get_embedding_runnables()
    redis_db.delete(HASH)
    redis_db.set(HASH, "not a hash")  # the scan itself fails
    redis_db.hset("model_version", "embedding", json.dumps("v2"))
    with pytest.raises(redis.ResponseError):
        emb.get_embedding_runnables()
    assert list(registry)[2:] == ["m1"] and emb.version == "v1"


REENTRY = """
import json, os, sys
sys.path[:0] = [os.environ["CORVANE_TESTS"], os.environ["CORVANE_HOST"]]
from embedding_config import install_configs
install_configs()
from corvane import embeddings as e
import redis
import utils.redis_store as store

db = redis.Redis.from_url(os.environ["CORVANE_REDIS_URL"])
db.hset("models_register_params", "embedding:m1", json.dumps({
    "public_params": {"id": "m1", "state": True, "default": False, "register_params": {}},
    "special_params": {"class": "LocalOpenAIEmbeddings", "register_params": {
        "model_name": "m1-model", "openai_api_base": "http://127.0.0.1:1/v1", "openai_api_key": "k"}}}))
db.hset("model_version", "embedding", json.dumps("v1"))

original, calls, nested = store.get_redis_client, [], []

def reentrant():
    calls.append(1)
    if len(calls) == 2:  # the registrations' scan, in the middle of the rebuild
        registry = e.get_embedding_runnables()
        nested.append([registry is e.embedding_runnables, list(registry)])
    return original()

store.get_redis_client = reentrant
outer = e.get_embedding_runnables()
print(json.dumps({"nested": nested, "outer": list(outer), "version": e.version, "redis_calls": len(calls)}))
"""


def test_a_nested_call_during_a_rebuild_gets_the_registry_as_it_stands(redis_url, redis_db, embedding_service):
    env = dict(os.environ, CORVANE_REDIS_URL=redis_url, CORVANE_TESTS=TESTS, CORVANE_HOST=os.path.abspath(HOST))
    try:
        proc = subprocess.run([sys.executable, "-W", "ignore", "-c", REENTRY], env=env, capture_output=True,
                              text=True, timeout=60)
    except subprocess.TimeoutExpired:
        pytest.fail("get_embedding_runnables deadlocked on a nested call")
    assert proc.returncode == 0, proc.stderr
    report = json.loads(proc.stdout.strip().splitlines()[-1])
    assert report["nested"] == [[True, ["internal_embedding", "default_embedding"]]]  # no nested rebuild
    assert report["outer"] == ["internal_embedding", "default_embedding", "m1"] and report["version"] == "v1"
    assert report["redis_calls"] == 2


def test_callers_behind_a_hung_redis_share_one_time_out(emb, monkeypatch):
    """Three callers while Redis hangs: the first waits out the client's
    time-out; the two queued behind it get its failure at once instead of
    each waiting again (which took one, two and three time-outs)."""
    from services import redis_server

    timeout = 2.0
    with redis_server() as url:
        pid = redis.Redis.from_url(url).info("server")["process_id"]
        monkeypatch.setenv("CORVANE_REDIS_URL", url)
        monkeypatch.setenv("CORVANE_REDIS_TIMEOUT", str(timeout))
        emb.get_embedding_runnables()  # connected; no stamp
        outcomes, errors = [], []
        barrier = threading.Barrier(3)

        def caller():
            barrier.wait()
            start = time.monotonic()
            try:
                emb.get_embedding_runnables()
                outcomes.append(("returned", time.monotonic() - start))
            except Exception as e:  # noqa: BLE001
                outcomes.append((type(e).__name__, time.monotonic() - start))
                errors.append(e)

        threads = [threading.Thread(target=caller) for _ in range(3)]
        os.kill(pid, signal.SIGSTOP)
        try:
            for t in threads:
                t.start()
            for t in threads:
                t.join(timeout=10 * timeout)
        finally:
            os.kill(pid, signal.SIGCONT)
    assert [name for name, _ in outcomes] == ["TimeoutError"] * 3
    # One time-out for all, with room to spare; queueing took 3.
    assert max(elapsed for _, elapsed in outcomes) < 2 * timeout
    # The callers behind get copies of the first one's error, each with a
    # traceback of its own, caused by the original.
    (first,) = [e for e in errors if e.__cause__ is None]
    queued = [e for e in errors if e is not first]
    assert len(queued) == 2 and queued[0] is not queued[1] and all(e.__cause__ is first for e in queued)


def test_a_credential_nested_100000_levels_deep_is_found_and_masked(
        emb, redis_db, embedding_service, monkeypatch, host_log):
    key = "sk-deep-secret"
    for _ in range(100_000):
        key = [key]
    deep = registration("deep", embedding_service, openai_api_key=key)
    # A fault whose error text quotes the key: only a walk that reaches the
    # bottom of the nesting can mask it.
    deep["public_params"]["register_params"]["dimension"] = "sk-deep-secret"
    scanned = {"embedding:a": registration("m1", embedding_service), "embedding:deep": deep}
    monkeypatch.setattr(emb, "hscan_redis_data", lambda name, pattern: dict(scanned))
    redis_db.hset("model_version", "embedding", json.dumps("v1"))
    assert list(emb.get_embedding_runnables())[2:] == ["m1"]
    (line,) = [line for line in host_log if line.startswith("WARNING")]
    assert line.startswith("WARNING embedding registration embedding:deep (model deep) left out, "
                           "public_params.register_params.dimension: ValueError: ")
    assert "'***'" in line and not any("sk-deep-secret" in line for line in host_log)


def test_credentials_in_a_cyclic_setting_are_found(emb, redis_db, embedding_service, monkeypatch, host_log):
    settings = {"token": "tk-cyclic-secret"}
    settings["self"] = [settings]
    bad = registration("cyc", embedding_service, extra=settings)
    bad["public_params"]["register_params"]["dimension"] = "tk-cyclic-secret"
    monkeypatch.setattr(emb, "hscan_redis_data", lambda name, pattern: {"embedding:cyc": bad})
    redis_db.hset("model_version", "embedding", json.dumps("v1"))
    assert list(emb.get_embedding_runnables())[2:] == []
    (line,) = [line for line in host_log if line.startswith("WARNING")]
    assert "'***'" in line and "tk-cyclic-secret" not in line
