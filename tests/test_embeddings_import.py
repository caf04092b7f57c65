"""What importing corvane.embeddings builds from the configuration and
Redis. Each case imports the module in a new interpreter, since a process
imports it once."""
import copy
import json
import os
import subprocess
import sys

import pytest

from embedding_config import INTERNAL_MODEL, embedding_service, embeddings_section, vector  # noqa: F401

HOST = os.path.join(os.path.dirname(__file__), "..", "host")

REPORT = """
import json
from corvane import embeddings as e
r = e.embedding_runnables
print(json.dumps({
    "keys": list(r),
    "shared": r["internal_embedding"] is r["default_embedding"] is e.internal_embeddings,
    "internal": [d["model_name"] for d in e.internal_embeddings],
    "registered": {k: [d["model_name"] for d in v] for k, v in list(r.items())[2:]},
    "version": e.version,
    "rerankers": {k: type(v).__name__ + ":" + v.model_name for k, v in e.rerank_embeddings.items()},
    "similarity": e.compute_similarity("red apple", ["blue sky", "red apple"]) if e.internal_embeddings else None,
}))
"""


def run_import(tmp_path, redis_url, section, configurables_extra=None, report=REPORT):
    config = {"configurables": {} if section is None else {"embeddings": section}}
    config["configurables"].update(configurables_extra or {})
    path = tmp_path / "config.json"
    path.write_text(json.dumps(config))
    env = {k: v for k, v in os.environ.items() if not k.startswith(("OPENAI_", "PYTHON"))}
    env.update(CORVANE_HOST_CONFIG=str(path), CORVANE_REDIS_URL=redis_url, PYTHONPATH=os.path.abspath(HOST))
    proc = subprocess.run([sys.executable, "-W", "ignore", "-c", report], env=env, capture_output=True, text=True,
                          timeout=120)
    if proc.returncode:
        return None, proc.stderr.strip().splitlines()[-1]
    return json.loads(proc.stdout), None


@pytest.fixture
def section(embedding_service):
    return copy.deepcopy(embeddings_section(embedding_service))


def test_stamp_at_import_registers_models_and_first_internal_model_serves_similarity(
        tmp_path, redis_url, redis_db, section, embedding_service):
    second = dict(section["LocalOpenAIEmbeddings"][0], model_name="second-internal")
    section["LocalOpenAIEmbeddings"] = [dict(section["LocalOpenAIEmbeddings"][0], model_name="first-internal"), second]
    section["reranker"].append(dict(section["reranker"][1], model_name="local-rerank"))  # same name: the later wins
    registration = {"public_params": {"id": "m1", "state": 1, "default": 0, "register_params": {}},
                    "special_params": {"class": "LocalOpenAIEmbeddings", "register_params": {
                        "model_name": "m1-model", "openai_api_base": embedding_service, "openai_api_key": "k"}}}
    redis_db.hset("models_register_params", "embedding:m1", json.dumps(registration))
    redis_db.hset("model_version", "embedding", json.dumps("2024-05-01"))

    report, error = run_import(tmp_path, redis_url, section)
    assert error is None
    assert report["keys"] == ["internal_embedding", "default_embedding", "m1"] and report["shared"]
    assert report["internal"] == ["first-internal", "second-internal"]
    assert report["registered"] == {"m1": ["m1-model"]} and report["version"] == "2024-05-01"
    assert report["rerankers"] == {"local-rerank": "XinferenceReranker:local-rerank",
                                   "xinference-rerank": "XinferenceReranker:xinference-rerank"}
    q, s = vector("first-internal", "red apple"), vector("first-internal", "red apple")
    assert report["similarity"][1] == pytest.approx(sum(a * b for a, b in zip(q, s)))


def test_xinference_placeholder_key_is_a_setting(tmp_path, redis_url, redis_db, section):
    section["xinference_placeholder_key"] = "qorxinfa"  # the default is tested in-process
    registration = {"public_params": {"id": "x", "state": 1, "default": 0, "register_params": {}},
                    "special_params": {"class": "Xinference", "register_params": {
                        "xinference_host": "http://127.0.0.1:9997", "model_uid": "u", "model_name": "bge"}}}
    redis_db.hset("models_register_params", "embedding:x", json.dumps(registration))
    report = "import json\nfrom corvane import embeddings as e\n" \
             "print(json.dumps([r['openai_api_key'] for r in e.fetch_embedding_params()]))"
    keys, error = run_import(tmp_path, redis_url, section, report=report)
    assert error is None and keys == ["qorxinfa"]


def test_without_stamp_and_internal_models_import_succeeds_empty(tmp_path, redis_url, redis_db, section):
    redis_db.hset("models_register_params", "embedding:m1", json.dumps({"public_params": {}}))  # never read
    section["LocalOpenAIEmbeddings"] = []
    report, error = run_import(tmp_path, redis_url, section)
    assert error is None
    assert report["keys"] == ["internal_embedding", "default_embedding"] and report["shared"]
    assert report["internal"] == [] and report["version"] == ""


def _without(key):
    def change(section):
        del section["LocalOpenAIEmbeddings"][0][key]
    return change


def _drop_list(name):
    def change(section):
        del section[name]
    return change


def _reranker_without(key):
    def change(section):
        del section["reranker"][1][key]
    return change


def _failed(key):
    """The last line of the trace: the error's own class and text, with the module's name."""
    return f"KeyError: \"corvane.embeddings failed to import: '{key}'\""


@pytest.mark.parametrize(
    "change, error",
    [
        (_without("model_name"), _failed("model_name")),
        (_without("length"), _failed("length")),
        (_drop_list("LocalOpenAIEmbeddings"), _failed("LocalOpenAIEmbeddings")),
        (_drop_list("reranker"), _failed("reranker")),
        (_reranker_without("type"), _failed("type")),
        (_reranker_without("xinference_api_key"), _failed("xinference_api_key")),
        (None, "KeyError: \"corvane.embeddings needs the configuration section configurables.embeddings: "
               "'embeddings'; complete the host's configuration (e.g. CORVANE_HOST_CONFIG=host/example_config.json "
               "for the stand-in host)\""),
    ],
)
def test_incomplete_configuration_fails_the_import(tmp_path, redis_url, redis_db, section, change, error):
    if change:
        change(section)
    else:
        section = None
    report, got = run_import(tmp_path, redis_url, section)
    assert report is None and got == error


RERANKERS_READ_AGAIN = """
import copy, json
import configs
original, calls = configs.get_configs, []

def get_configs(section):
    calls.append(section)
    value = copy.deepcopy(original(section))
    if len(calls) > 1:  # the configuration changed while the registry was first filled
        value["embeddings"]["reranker"] = value["embeddings"]["reranker"][:1]
    return value

configs.get_configs = get_configs
from corvane import embeddings as e
print(json.dumps({"calls": calls, "rerankers": [r["model_name"] for r in e.rerank_embedding_models],
                  "built": list(e.rerank_embeddings)}))
"""


def test_the_rerankers_come_from_a_fresh_read_of_the_configuration(tmp_path, redis_url, redis_db, section):
    report, error = run_import(tmp_path, redis_url, section, report=RERANKERS_READ_AGAIN)
    assert error is None
    first = section["reranker"][0]["model_name"]
    assert report == {"calls": ["configurables", "configurables"], "rerankers": [first], "built": [first]}


def test_a_failing_registration_read_fails_the_import(tmp_path, redis_url, redis_db, section):
    redis_db.set("models_register_params", "not a hash")
    redis_db.hset("model_version", "embedding", "1")
    report, error = run_import(tmp_path, redis_url, section)
    assert report is None and error.startswith("redis.exceptions.ResponseError")


def test_a_garbage_registration_is_left_out_at_import(tmp_path, redis_url, redis_db, section, embedding_service):
    good = {"public_params": {"id": "m1", "state": 1, "default": 0, "register_params": {}},
            "special_params": {"class": "LocalOpenAIEmbeddings", "register_params": {
                "model_name": "m1-model", "openai_api_base": embedding_service, "openai_api_key": "k"}}}
    redis_db.hset("models_register_params", "embedding:bad", json.dumps(["not", "a", "mapping"]))
    redis_db.hset("models_register_params", "embedding:m1", json.dumps(good))
    redis_db.hset("model_version", "embedding", "1")
    report, error = run_import(tmp_path, redis_url, section)
    assert error is None and report["keys"] == ["internal_embedding", "default_embedding", "m1"]
