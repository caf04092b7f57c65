"""The external parser branch against the loopback parser service."""
import gc
import json
import time
import warnings

import pytest
import requests

from ingest_fixtures import ingestors, modules, opened, parser, parser_server, samples  # noqa: F401
from utils.exceptions import ApplicationError


def external(address, **more):
    return {"configurable": {"loader_type": "external", "loader_api_server": address, **more}}


def test_the_file_is_sent_as_its_only_part_and_the_reply_becomes_stamped_documents(ingestors, parser, samples,
                                                                                      host_log):
    service, address = parser
    request = {"file_path": samples["md"], "urls": None, "client_id": "x"}
    docs = ingestors.document_loader.invoke(request, external(address, loader_name="not even configured"))["docs"]
    (sent,) = service.requests
    assert sent["path"] == "/parse" and "qor-api-key" not in sent["headers"]
    assert [(p["name"], p["filename"]) for p in sent["parts"]] == [("file", "notes.md")]
    assert sent["parts"][0]["data"] == open(samples["md"], "rb").read()
    assert docs[0].page_content == "# Corvane ingestion"
    assert docs[1].metadata == {"source": "notes.md", "line": 1, "chunk_id": "00000000-0000-0000-0000-000000000001",
                                "groupby_id": "00000000-0000-0000-0000-000000000001", "data_type": "doc-chunk",
                                "show_content": "", "doc_content_type": "text", "summary": ""}
    from corvane.protocol import Document
    assert all(type(d) is Document for d in docs)
    assert "INFO call external parser API success! " in host_log


def test_a_pdf_goes_through_the_parser(ingestors, parser, samples):
    docs = ingestors.call_api({"file_path": samples["pdf"]}, external(parser[1]))
    assert [d.page_content for d in docs][:1] == ["Corvane sample PDF"]


@pytest.mark.parametrize("status", [201, 204, 400, 500])
def test_a_status_other_than_200_is_an_application_error(ingestors, parser, samples, host_log, opened, status):
    service, address = parser
    service.script.append(("status", status))
    with pytest.raises(ApplicationError, match=f"^Error: Received response code {status}$"):
        ingestors.call_api({"file_path": samples["md"]}, external(address))
    assert host_log[-1] == f"ERROR call external parser API failed! api server: {address}"
    assert opened and all(f.closed for f in opened)


def test_the_failure_line_reaches_the_logger_finished(ingestors, parser, samples, host_records):
    service, address = parser
    service.script.append(("status", 500))
    with pytest.raises(ApplicationError):
        ingestors.call_api({"file_path": samples["md"]}, external(address))
    last = host_records[-1]
    assert (last.levelname, last.msg, last.args) == (
        "ERROR", f"call external parser API failed! api server: {address}", ())


@pytest.mark.parametrize("given, shown", [
    (lambda a: a.replace("http://", "http://parser:s3cret@"), lambda a: a.replace("http://", "http://***@")),
    (lambda a: a + "?api_key=k-parse-1&mode=fast", lambda a: a + "?api_key=***&mode=fast"),
], ids=["user-info", "key in the query"])
def test_the_failure_line_shows_no_credentials(ingestors, parser, samples, host_log, given, shown):
    service, address = parser
    service.script.append(("status", 503))
    with pytest.raises(ApplicationError):
        ingestors.call_api({"file_path": samples["md"]}, external(given(address)))
    assert host_log[-1] == f"ERROR call external parser API failed! api server: {shown(address)}"


@pytest.mark.parametrize("action, error, text", [
    ("not-json", json.JSONDecodeError, None),
    (("json", {"docs": []}), ApplicationError, "Error: external parser reply is not a JSON array"),
    (("json", [{"page_content": "a", "metadata": {}}, {"page_content": "b"}]), KeyError, "metadata"),
    (("json", [{"page_content": "a", "metadata": {}}, "text"]), TypeError, None),
    ("drop", requests.ConnectionError, None),
    ("hang", requests.ReadTimeout, None),
    (("sleep", 1.5), requests.ReadTimeout, None),
])
def test_bad_replies_fail_with_no_partial_list_and_close_the_file(ingestors, parser, samples, host_log, opened,
                                                                   action, error, text):
    service, address = parser
    service.script.append(action)
    with pytest.raises(error) as caught:
        ingestors.call_api({"file_path": samples["md"]}, external(address))
    if text:
        assert str(caught.value).strip("'") == text
    assert len(opened) == 1 and opened[0].closed
    assert ("INFO call external parser API success! " in host_log) == (action not in ("drop", "hang")
                                                                       and action[0] != "sleep")


# The parser's time-outs here are 2 s to connect and 1 s to read: each byte
# comes well within them, the whole reply would take far longer than both.
@pytest.mark.parametrize("part", ["head", "body"])
def test_a_trickling_reply_ends_at_the_time_out(ingestors, parser, samples, host_log, opened, part):
    service, address = parser
    service.script.append(("trickle", 0.1, part))
    start = time.monotonic()
    with pytest.raises(requests.ReadTimeout, match="deadline of 3 s"):
        ingestors.call_api({"file_path": samples["md"]}, external(address))
    assert time.monotonic() - start < 6
    assert len(service.requests) == 1 and opened[0].closed
    assert "INFO call external parser API success! " not in host_log


def test_an_empty_array_is_no_documents(ingestors, parser, samples):
    parser[0].script.append(("json", []))
    assert ingestors.document_loader.invoke({"file_path": samples["md"], "urls": None},
                                            external(parser[1])) == {"docs": []}


def test_a_refused_connection_closes_the_file(ingestors, samples, opened):
    from services import free_port

    with pytest.raises(requests.ConnectionError):
        ingestors.call_api({"file_path": samples["md"]}, external(f"http://127.0.0.1:{free_port()}/parse"))
    assert opened[0].closed


@pytest.mark.parametrize("config", [{}, {"configurable": {}}, external(None), external("")])
def test_without_an_address_nothing_is_opened(ingestors, opened, config):
    with pytest.raises(ApplicationError, match="^no external parser address: set loader_api_server in the run "
                                               "configuration$"):
        ingestors.call_api({"file_path": "/no/such/file.pdf"}, config)
    assert opened == []


def test_a_missing_file_sends_nothing(ingestors, parser):
    with pytest.raises(FileNotFoundError):
        ingestors.call_api({"file_path": "/no/such/file.pdf"}, external(parser[1]))
    with pytest.raises(TypeError):
        ingestors.call_api({}, external(parser[1]))
    assert parser[0].requests == []


# A ResourceWarning from a file's finalizer cannot propagate; the interpreter
# reports it as unraisable, and pytest turns that into this warning.
@pytest.mark.filterwarnings("error::pytest.PytestUnraisableExceptionWarning")
def test_no_file_is_left_open(ingestors, parser, samples):
    parser[0].script.extend(["not-json", ("status", 500)])
    with warnings.catch_warnings():
        warnings.simplefilter("error", ResourceWarning)
        for _ in range(2):
            with pytest.raises(Exception):  # noqa: B017 - any failure will do; the point is no file left open
                ingestors.call_api({"file_path": samples["md"]}, external(parser[1]))
        gc.collect()
