"""Embedding registrations read from Redis and the clients made from them."""
import json

import pytest
from langchain_community.embeddings import BaichuanTextEmbeddings, MiniMaxEmbeddings, OpenAIEmbeddings

from embedding_config import embedding_service, embeddings_module  # noqa: F401  (fixtures)

HASH = "models_register_params"


def registration(model_id, settings=None, *, cls="LocalOpenAIEmbeddings", state=True, dimension=None,
                 model_params=None, default=False):
    public = {"id": model_id, "state": state, "default": default, "register_params": {}}
    if dimension is not None:
        public["register_params"]["dimension"] = dimension
    reg = {"public_params": public,
           "special_params": {"class": cls, "register_params": dict(settings or {"model_name": model_id})}}
    if model_params is not None:
        reg["model_params"] = model_params
    return reg


def store(redis_db, **fields):
    for field, value in fields.items():
        redis_db.hset(HASH, field.replace("__", ":"), json.dumps(value))


@pytest.fixture
def fetch(embeddings_module, redis_db):
    return embeddings_module.fetch_embedding_params


def test_internal_field_and_other_fields_are_never_read(fetch, redis_db):
    store(redis_db, embedding__internal_embedding=registration("internal"), llm__chat=registration("chat"))
    assert fetch() == []


def test_records_keep_field_order_and_settings(fetch, redis_db):
    store(redis_db,
          embedding__b=registration("b", {"model_name": "B", "openai_api_base": "http://h/v1", "openai_api_key": "k"},
                                    dimension="768", default=True),
          embedding__a=registration("a", dimension=0),
          embedding__off=registration("off", state=False),
          embedding__noclass=registration("noclass", cls=""))
    records = fetch()
    assert records == [  # in field order, whatever the order of writing
        {"model_name": "a", "class": "LocalOpenAIEmbeddings", "model_id": "a", "default": False, "dimension": -1,
         "batch_size": 16},
        {"model_name": "B", "openai_api_base": "http://h/v1", "openai_api_key": "k", "class": "LocalOpenAIEmbeddings",
         "model_id": "b", "default": True, "dimension": 768, "batch_size": 16},
    ]
    assert type(records[1]["dimension"]) is int


@pytest.mark.parametrize(
    "dimension, expected",
    [(" 1024 ", 1024), (512.9, 512), ("", -1), (None, -1), (0, -1)],
)
def test_dimension_is_an_integer_or_minus_one(fetch, redis_db, dimension, expected):
    store(redis_db, embedding__m=registration("m", dimension=dimension))
    assert fetch()[0]["dimension"] == expected


@pytest.mark.parametrize(
    "model_params, expected",
    [
        ({"content_length": 512, "model_name": "mp-name", "model_properties": {"max_chunks": 32}},
         {"content_length": 512, "model_name": "mp-name", "dimension": -1, "batch_size": 32}),
        ({"content_length": 256, "model_name": "mp-name"},
         {"content_length": 256, "model_name": "mp-name", "dimension": -1, "batch_size": 16}),
        ({"content_length": 256, "model_name": "mp-name", "model_properties": {}},
         {"content_length": 256, "model_name": "mp-name", "dimension": -1, "batch_size": 16}),
        ({}, {"model_name": "registered", "dimension": 768, "batch_size": 16}),  # empty counts as absent
    ],
)
def test_model_params_override_name_dimension_and_batch(fetch, redis_db, model_params, expected):
    store(redis_db, embedding__m=registration("m", {"model_name": "registered"}, dimension=768,
                                              model_params=model_params))
    (record,) = fetch()
    assert {k: record.get(k) for k in expected} == expected
    assert ("content_length" in record) == ("content_length" in expected)


@pytest.mark.parametrize("host", ["http://127.0.0.1:9997", "http://127.0.0.1:9997///"])
def test_xinference_becomes_an_openai_compatible_client(fetch, redis_db, host):
    store(redis_db, embedding__x=registration(
        "x", {"xinference_host": host, "model_uid": "uid-1", "model_name": "bge", "extra": 7}, cls="Xinference"))
    assert fetch() == [{"model_name": "bge", "extra": 7, "openai_api_base": "http://127.0.0.1:9997/v1",
                        "openai_api_key": "tilbrune", "class": "LocalOpenAIEmbeddings", "model_id": "x",
                        "default": False, "dimension": -1, "batch_size": 16}]


@pytest.mark.parametrize(
    "value",
    [
        # left out by its state, but the Xinference rewrite runs over every registration
        registration("x", {"model_uid": "u"}, cls="Xinference", state=False),
        {"special_params": {"class": "LocalOpenAIEmbeddings"}},  # no public_params
        {"public_params": {"id": "m"}, "special_params": {}},  # no state
        registration("m", dimension="7.5"),
        registration("m", dimension="abc"),
        "not a mapping",
        registration("x", {"xinference_host": 9997, "model_uid": "u"}, cls="Xinference"),
    ],
)
def test_malformed_registrations_are_left_out(fetch, redis_db, value):
    store(redis_db, embedding__good=registration("good"), embedding__bad=value)
    assert [r["model_id"] for r in fetch()] == ["good"]


# --- clients -----------------------------------------------------------------


def test_openai_client_takes_false_base_and_organisation_as_none(embeddings_module, monkeypatch):
    for name in ("OPENAI_API_BASE", "OPENAI_ORG_ID", "OPENAI_ORGANIZATION"):
        monkeypatch.delenv(name, raising=False)
    client = embeddings_module.get_embedding_instance_by_class(
        "OpenAIEmbeddings", {"model": "text-embedding-3-small", "openai_api_base": "", "openai_api_key": "sk-x",
                             "openai_organization": "", "model_name": "ignored", "class": "OpenAIEmbeddings"})
    assert isinstance(client, OpenAIEmbeddings)
    assert (client.model, client.openai_api_base, client.openai_organization) == ("text-embedding-3-small", None, None)


@pytest.mark.parametrize(
    "class_name, params, expected_type, attrs",
    [
        ("BaichuanTextEmbeddings", {"baichuan_api_key": "sk-b", "model_name": "Baichuan-Text-Embedding",
                                    "model_id": "m", "batch_size": 16, "unknown_setting": 1},
         BaichuanTextEmbeddings, {"model_name": "Baichuan-Text-Embedding"}),
        ("MiniMaxEmbeddings", {"minimax_group_id": "g1", "minimax_api_key": "sk-m", "dimension": 5},
         MiniMaxEmbeddings, {"minimax_group_id": "g1"}),
        ("LocalOpenAIEmbeddings", {"model_name": "n", "openai_api_base": "http://h/v1", "openai_api_key": "sk-l",
                                   "length": 3}, None, {"model_name": "n", "openai_api_base": "http://h/v1"}),
    ],
)
def test_clients_get_only_their_own_settings(embeddings_module, class_name, params, expected_type, attrs):
    client = embeddings_module.get_embedding_instance_by_class(class_name=class_name, params=params)
    assert isinstance(client, expected_type or embeddings_module.LocalOpenAIEmbeddings)
    assert {k: getattr(client, k) for k in attrs} == attrs


def test_missing_setting_fails_before_the_client_is_made(embeddings_module):
    with pytest.raises(KeyError, match="openai_organization"):
        embeddings_module.get_embedding_instance_by_class(
            "OpenAIEmbeddings", {"model": "m", "openai_api_base": "", "openai_api_key": "k"})


@pytest.mark.parametrize("class_name", ["localopenaiembeddings", "Xinference", ""])
def test_unsupported_class_logs_and_raises(embeddings_module, host_log, class_name):
    message = "not support embedding model type: " + class_name
    with pytest.raises(Exception) as raised:
        embeddings_module.get_embedding_instance_by_class(class_name, {"model_name": "n"})
    from utils.exceptions import ApplicationError

    assert type(raised.value) is ApplicationError and str(raised.value) == message
    assert host_log == ["ERROR " + message]
