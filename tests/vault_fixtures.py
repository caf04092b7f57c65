"""Fixtures of the storing tests (corvane.nodevault, corvane.wholepage).

Use them from a test module with
    from vault_fixtures import *  # noqa: F401,F403  (fixtures)

- `upload_service`: the loopback image upload service (tests/upload_service.py).
- `nodevault`: the module, imported once with a "vectorstores" entry of one
  `Holmvik` and the upload settings of `upload_service`.
- `vault`: the module for one test, with empty stand-in stores, a clean Redis
  database, a fresh upload script and the host log cleared; the module's
  settings point at this session's services whoever imported it first.
"""
import json
import sys
import uuid

import pytest
from langchain_core.documents import Document

from embedding_config import DIMENSION, INTERNAL_MODEL, embedding_service, install_configs  # noqa: F401
from services import http_server
from upload_service import UploadService

UPLOAD_KEY = "upload-key-3c1d"


def qor_settings(url, **extra):
    return {"qor_host": url, "extractor-files-upload": "/api/files/upload", "default_token": UPLOAD_KEY,
            "connect_timeout": 2, "read_timeout": 2, **extra}


@pytest.fixture(scope="session")
def upload_service():
    service = UploadService(api_key=UPLOAD_KEY)
    with http_server(service.handler()) as url:
        service.url = url
        yield service


@pytest.fixture(scope="session")
def nodevault(redis_url, embedding_service, upload_service):
    if "corvane.nodevault" not in sys.modules:
        install_configs(configurables={"vectorstores": {"Holmvik": {}}},
                        service={"qor_service": qor_settings(upload_service.url)})
    from corvane import nodevault

    return nodevault


@pytest.fixture
def vault(nodevault, upload_service, redis_db, monkeypatch, host_log):
    from utils.connections import reset_stores

    reset_stores()
    upload_service.reset()
    monkeypatch.setattr(nodevault, "qor_service_config", qor_settings(upload_service.url))
    monkeypatch.setattr(nodevault, "vs_configs", {"Holmvik": {}})
    yield nodevault
    reset_stores()


def doc(text="", **metadata):
    return Document(page_content=text, metadata=metadata)


def node_id(n: int) -> str:
    return str(uuid.UUID(int=n))


def make_chunk_collection(kb_id, vector_names=(INTERNAL_MODEL,), sparse=True, dimension=DIMENSION):
    """The chunk collection of a knowledge base (made outside the package)."""
    from holm_vik_client.http.models import Distance, SparseVectorParams, VectorParams
    from utils.connections import holmvik_client

    holmvik_client.create_collection(
        str(kb_id), vectors_config={n: VectorParams(size=dimension, distance=Distance.COSINE) for n in vector_names},
        sparse_vectors_config={"bm25": SparseVectorParams()} if sparse else None)


def register_model(redis_db, model_id, url, model_name, max_chunks=None, field=None):
    """A registered embedding model (on the loopback embedding service) and a
    new version stamp, so the registry picks it up at its next read."""
    model_params = {"model_name": model_name, "content_length": 512}
    if max_chunks is not None:
        model_params["model_properties"] = {"max_chunks": max_chunks}
    registration = {
        "public_params": {"id": model_id, "state": True, "default": False, "register_params": {}},
        "special_params": {"class": "LocalOpenAIEmbeddings",
                           "register_params": {"model_name": model_name, "openai_api_base": url + "/v1",
                                               "openai_api_key": "sk-registered-9d2e"}},
        "model_params": model_params,
    }
    redis_db.hset("models_register_params", field or f"embedding:{model_id}", json.dumps(registration))
    redis_db.hset("model_version", "embedding", json.dumps(uuid.uuid4().hex))


def bind_kb(redis_db, kb_id, embedding_id):
    redis_db.hset(f"knowledge_base:{kb_id}", "embedding_model", json.dumps({"embedding_id": embedding_id}))


class KeyedClient:
    """A vector-database client holding its own API key (read through its
    `api_key` property, as a remote client keeps it) whose server quotes
    the key back when it refuses a write."""

    def __init__(self, key):
        from utils.connections import get_holmvik_client
        self._inner, self._held = get_holmvik_client(), key

    @property
    def api_key(self):
        return self._held

    def __getattr__(self, name):
        return getattr(self._inner, name)

    def refusal(self):
        return PermissionError(f"403 Forbidden: api-key {self._held} may not write")

    def create_collection(self, **kwargs):
        raise self.refusal()

    def upsert(self, *args, **kwargs):
        raise self.refusal()
