"""The loader key of a call: an explicit name, a client's records in the
real Redis, or the configured default of the extension."""
import json

import pytest

from ingest_fixtures import ingestors, modules  # noqa: F401


@pytest.mark.parametrize("path, key", [
    ("/data/Report.PDF", "通用pdf解析器"),
    ("archive.tar.gz", "通用md(txt)解析器 extra"),
    ("notes.md", "通用md(txt)解析器"),
    ("README", None),
    ("notes.", None),
    ("/srv/img.set/readme", None),
])
def test_auto_routes_by_the_lower_cased_extension(ingestors, path, key):
    assert ingestors.route({"loader_name": "auto", "file_path": path}) == key


def test_an_explicit_name_is_returned_unread(ingestors):
    assert ingestors.route({"loader_name": "通用pdf解析器"}) == "通用pdf解析器"
    assert ingestors.route({"loader_name": "Auto", "file_path": "a.md"}) == "Auto"


def test_route_errors(ingestors):
    with pytest.raises(KeyError, match="loader_name"):
        ingestors.route({"file_path": "a.md"})
    with pytest.raises(KeyError, match="file_path"):
        ingestors.route({"loader_name": "auto"})
    with pytest.raises(AttributeError, match="split"):
        ingestors.route({"loader_name": "auto", "file_path": None})


def record(name, status=1, suffix=(), default=(), **extra):
    return json.dumps({"name": name, "status": status,
                       "config": {"suffix": list(suffix), "defaultSuffix": list(default)}, **extra})


A = record("loader-a", status=True, suffix=["PDF", "docx"], default=["docx"])
B = record("loader-b", status=1, suffix=["pdf"], default=["pdf"])


@pytest.mark.parametrize("records, ext, chosen", [
    ({"a": A, "b": B}, "pdf", "loader-b"),  # a default suffix beats an earlier plain match
    ({"a": A}, "pdf", "loader-a"),  # suffixes compared lower-cased
    ({"a": A, "b": B}, "PDF", "loader-b"),  # the extension too
    ({"c": record("loader-c", suffix=["pdf"], default=[])}, "pdf", None),  # no default suffix: never chosen
    ({"d": record("loader-d", status=0, suffix=["pdf"], default=["pdf"])}, "pdf", None),
    ({"d": record("loader-d", status=None, suffix=["pdf"], default=["pdf"])}, "pdf", None),
    ({"d": json.dumps({"name": "loader-d", "config": {"suffix": ["pdf"], "defaultSuffix": ["pdf"]}})}, "pdf", None),
    ({"e": record("loader-e", status="false", suffix=["pdf"], default=["pdf"])}, "pdf", "loader-e"),
    ({"x": "{not json", "b": B}, "pdf", "loader-b"),
])
def test_client_records_in_redis(ingestors, redis_db, host_log, records, ext, chosen):
    redis_db.hset("document_parser:client-7", mapping=records)
    found = ingestors.get_client_loader_config("client-7", ext)
    assert (found and found["name"]) == chosen
    if found:  # the stored record itself
        assert json.dumps(found) in records.values()
    if "x" in records:
        assert "WARNING Failed to parse loader data for field x" in host_log
    if chosen is None:
        assert host_log[-1] == f"DEBUG No matching loader found for extension '{ext}' for client_id: client-7"


def test_among_equal_matches_the_first_the_host_yields_wins(ingestors, redis_db):
    from utils.dbs import getall_redis_data

    records = {"c": record("loader-c", suffix=["pdf"], default=["PDF"]), "a": A}  # both plain matches
    redis_db.hset("document_parser:client-7", mapping=records)
    first = next(iter(getall_redis_data("document_parser:client-7")))
    assert ingestors.get_client_loader_config("client-7", "pdf") == json.loads(records[first])


def test_a_record_that_is_not_a_mapping_fails_the_lookup(ingestors, redis_db):
    redis_db.hset("document_parser:7", mapping={"b": B, "z": json.dumps(["a", "list"])})
    with pytest.raises(AttributeError):
        ingestors.get_client_loader_config(7, "pdf")


def test_a_client_without_records_has_no_loader_configuration(ingestors, redis_db, host_log):
    assert ingestors.get_client_loader_config(7, "pdf") is None
    assert host_log[-1] == "DEBUG No loader configuration found for client_id: 7"


def test_route_takes_the_client_record_before_the_extension_default(ingestors, redis_db):
    redis_db.hset("document_parser:42", mapping={"b": B})
    request = {"loader_name": "auto", "file_path": "/x/report.pdf", "client_id": 42}
    assert ingestors.route(request) == "loader-b"
    assert ingestors.route(dict(request, client_id=None)) == "通用pdf解析器"
    assert ingestors.route(dict(request, client_id=43)) == "通用pdf解析器"  # no hash: the default


def test_a_redis_error_reaches_the_caller(ingestors, redis_db):
    import redis

    redis_db.set("document_parser:9", "a plain value, not a hash")
    with pytest.raises(redis.exceptions.ResponseError):
        ingestors.route({"loader_name": "auto", "file_path": "a.pdf", "client_id": 9})
