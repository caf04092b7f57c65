"""Shared pieces of the kvminer tests: the module, the stand-in chat model
reset around a test, and the field definitions written to the real Redis
server."""
import json

import pytest


@pytest.fixture(scope="module")
def kv(prompts_module):
    import corvane.kvminer as module

    return module


@pytest.fixture
def model():
    from corvane.models import models

    yield models["output_llm"].script("{}")
    models["output_llm"].script("{}")


@pytest.fixture
def define(redis_db):
    """Writes extractors, the knowledge bases listing them and an app."""

    def put(extractors, kbs, app=None):
        for ext_id, records in extractors.items():
            redis_db.hset("extractors", str(ext_id), json.dumps(records, ensure_ascii=False))
        for kb_id, documents in kbs.items():
            for doc_id, ext_ids in documents.items():
                redis_db.hset(f"kb:{kb_id}", doc_id, json.dumps(ext_ids))
        if app:
            app_id, kb_ids = app
            redis_db.hset(f"app:{app_id}", "kb_ids", json.dumps(kb_ids))

    return put
