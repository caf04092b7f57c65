"""corvane.wholepage: a file's plain text as payload segments of the
"<kb>_wholepage" collection of the in-memory vector database."""
import os
import subprocess
import sys
import types
import uuid

import pytest
from langchain_core.documents import Document

from holm_vik_client.http.models import Distance, VectorParams
from utils.connections import holmvik_client, reset_stores


@pytest.fixture
def wholepage(host_log):
    from corvane import wholepage

    reset_stores()
    yield wholepage
    reset_stores()


def stored(name):
    records, _ = holmvik_client.scroll(collection_name=name, limit=1000, with_vectors=True)
    return records


def three_segments():
    # 2048 tokens a segment: 5000 one-token words split into three.
    return " ".join(f"w{i}" for i in range(5000))


def test_split_uses_the_token_splitter_without_overlap(wholepage):
    parts = wholepage.split_wholepage(text=three_segments())
    assert len(parts) == 3
    assert " ".join(p.page_content for p in parts) == three_segments()
    from community.text_splitters import count_tokens

    assert all(count_tokens(p.page_content) <= 2048 for p in parts)


def test_save_creates_the_collection_and_writes_segments_in_order(wholepage, host_log):
    result = wholepage.save_wholepage_as_payload_to_vs("kb1app", "file-1", "a.pdf", three_segments())
    points = stored("kb1app_wholepage")
    assert [p.payload["metadata"] for p in points] == [
        {"chunk_id": str(uuid.UUID(int=i)), "doc_file_id": "file-1", "source": "a.pdf"} for i in range(3)]
    assert [list(p.payload) for p in points] == [["page_content", "metadata"]] * 3
    assert " ".join(p.payload["page_content"] for p in points) == three_segments()
    assert all(p.vector == [0.1] and uuid.UUID(p.id).version == 4 for p in points)
    params = holmvik_client.get_collection("kb1app_wholepage").config.params
    assert params.vectors.size == 1 and params.vectors.distance == Distance.DOT and params.shard_number == 3
    assert result.status == "completed"
    assert host_log == [f"INFO save wholepage to vs result: {result}"]


def test_second_save_adds_new_ids_with_the_same_chunk_ids(wholepage):
    wholepage.save_wholepage_as_payload_to_vs("kb1app", "f", "s", "one short text")
    wholepage.save_wholepage_as_payload_to_vs("kb1app", "f", "s", "one short text")
    points = stored("kb1app_wholepage")
    assert len(points) == 2 and points[0].id != points[1].id
    assert {p.payload["metadata"]["chunk_id"] for p in points} == {str(uuid.UUID(int=0))}


def test_existing_collection_is_used_as_it_is(wholepage):
    holmvik_client.create_collection("7_wholepage", vectors_config=VectorParams(size=1, distance=Distance.COSINE))
    wholepage.save_wholepage_as_payload_to_vs(7, 8, None, "text")
    (point,) = stored("7_wholepage")
    assert point.payload["metadata"] == {"chunk_id": str(uuid.UUID(int=0)), "doc_file_id": 8, "source": None}
    assert holmvik_client.get_collection("7_wholepage").config.params.vectors.distance == Distance.COSINE


def test_empty_text_still_upserts_once(wholepage, host_log):
    result = wholepage.save_wholepage_as_payload_to_vs("k", "f", "s", "")
    assert stored("k_wholepage") == []
    assert result is not None and host_log == [f"INFO save wholepage to vs result: {result}"]


def test_failed_creation_and_failed_upsert_log_two_errors_and_return_none(wholepage, host_log, monkeypatch):
    # Another save made the collection between the test and the creation
    # (with a vector of another size, so the upsert is refused as well).
    holmvik_client.create_collection("race_wholepage", vectors_config=VectorParams(size=3, distance=Distance.DOT))
    monkeypatch.setattr(wholepage, "collection_exists", lambda name: False)
    assert wholepage.save_wholepage_as_payload_to_vs("race", "f", "s", "text") is None
    assert len(host_log) == 2
    assert host_log[0].startswith("ERROR") and "already exists" in host_log[0]
    assert host_log[1].startswith("ERROR") and "Vector dimension error" in host_log[1]
    assert stored("race_wholepage") == []


def test_errors_before_the_upsert_reach_the_caller(wholepage):
    with pytest.raises(TypeError):
        wholepage.save_wholepage_as_payload_to_vs("k", "f", "s", None)
    with pytest.raises(TypeError):
        wholepage.save_wholepage_as_payload_to_vs("k", "f", "s")


def test_replaced_names_are_heard_at_the_next_call(wholepage, monkeypatch):
    lines, splitters, params = [], [], []

    class Logger:
        def info(self, message):
            lines.append(("info", message))

        def error(self, message):
            lines.append(("error", message))

    class Splitter:
        def __init__(self, **kwargs):
            splitters.append(kwargs)

        def create_documents(self, texts):
            return [Document(page_content=text) for text in texts]

    def vector_params(**kwargs):
        params.append(kwargs)
        return VectorParams(**kwargs)

    fixed = uuid.UUID("12345678-1234-4234-8234-123456789abc")
    monkeypatch.setattr(wholepage, "logger", Logger())
    monkeypatch.setattr(wholepage, "RecursiveCharacterTextSplitterByToken", Splitter)
    monkeypatch.setattr(wholepage, "uuid", types.SimpleNamespace(uuid4=lambda: fixed))
    monkeypatch.setattr(wholepage, "VectorParams", vector_params)
    result = wholepage.save_wholepage_as_payload_to_vs("kb", "f", "s", "one text")
    assert splitters == [{"chunk_size": 2048, "chunk_overlap": 0}]
    assert params == [{"size": 1, "distance": Distance.DOT}]
    assert [p.id for p in stored("kb_wholepage")] == [str(fixed)]
    assert lines == [("info", f"save wholepage to vs result: {result}")]


def test_a_database_error_is_logged_without_the_password_in_its_address(wholepage, host_log, monkeypatch):
    class Unreachable:
        def create_collection(self, **kwargs):
            raise ConnectionError("cannot reach http://admin:dbpass@db:6333/collections (refused)")

        def upsert(self, name, points):
            raise ConnectionError("cannot reach http://admin:dbpass@db:6333/collections/k_wholepage")

    monkeypatch.setattr(wholepage, "holmvik_client", Unreachable())
    assert wholepage.save_wholepage_as_payload_to_vs("k", "f", "s", "text") is None
    assert host_log == ["ERROR cannot reach http://***@db:6333/collections (refused)",
                        "ERROR cannot reach http://***@db:6333/collections/k_wholepage"]


UNLOADED = """
import gc, sys, weakref
import corvane
import corvane.wholepage as module
ref = weakref.ref(module)
del sys.modules["corvane.wholepage"], corvane.wholepage, module
gc.collect()
print(ref() is None)
"""


def test_a_module_the_host_drops_is_collected():
    host = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "host")
    env = dict(os.environ, PYTHONPATH=os.path.abspath(host))
    proc = subprocess.run([sys.executable, "-c", UNLOADED], env=env, capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "True"


def test_the_clients_key_and_free_form_credentials_are_masked(wholepage, host_log, monkeypatch):
    class KeyedUnreachable:
        api_key = "vk-wholepage-31c4"

        def create_collection(self, **kwargs):
            raise ConnectionError(f"refused api-key {self.api_key}; dsn host=db password=hunter22 user=bob")

        def upsert(self, name, points):
            raise PermissionError("401: Authorization: Bearer tok-9z refused")

    monkeypatch.setattr(wholepage, "holmvik_client", KeyedUnreachable())
    assert wholepage.save_wholepage_as_payload_to_vs("k", "f", "s", "text") is None
    assert host_log == ["ERROR refused api-key ***; dsn host=db password=*** user=bob",
                        "ERROR 401: Authorization: Bearer *** refused"]


def test_an_error_with_nothing_to_mask_is_logged_as_the_object_itself(wholepage, monkeypatch):
    error = ConnectionError("database down")
    lines = []

    class Down:
        def create_collection(self, **kwargs):
            raise error

        def upsert(self, name, points):
            raise error

    monkeypatch.setattr(wholepage, "holmvik_client", Down())
    monkeypatch.setattr(wholepage, "logger", types.SimpleNamespace(error=lines.append, info=lines.append))
    wholepage.save_wholepage_as_payload_to_vs("k", "f", "s", "text")
    assert lines == [error, error]
