"""The image step under faults: a second run after a later failure, images
that decode to nothing, a service that trickles or hangs, bad or missing
upload settings, and secrets that must stay out of the log."""
import base64
import time

import pytest

from vault_fixtures import *  # noqa: F401,F403  (fixtures)
from vault_fixtures import UPLOAD_KEY, doc, qor_settings

PNG = b"\x89PNG\r\n\x1a\n" + bytes(range(256))


def b64(data: bytes) -> str:
    return base64.b64encode(data).decode()


def image_chunk(*images, **metadata):
    return doc("<图片></图片>", doc_content_type="image", image=list(images), **metadata)


def warnings(host_log):
    return [line for line in host_log if line.startswith("WARNING")]


def test_running_the_step_again_keeps_the_recorded_ids(vault, upload_service):
    chunk, node = image_chunk(b64(PNG), node_id="n1"), doc("node", node_id="n1")
    x = {"kb_id": "k", "docs": [chunk], "loader_result": {"docs": [node]}}
    vault.save_to_minio.invoke(x)
    # A later step failed; the host runs the whole path again.
    vault.save_to_minio.invoke(x)
    assert chunk.metadata["image_url"] == ["img-1"] and node.metadata["image_url"] == ["img-1"]
    assert len(upload_service.requests) == 1


def test_chunks_without_image_data_keep_what_they_and_their_nodes_hold(vault, upload_service):
    recorded = doc("x", doc_content_type="image", image_url=["old-1"], node_id="a")
    bare = doc("y", doc_content_type="image", node_id="b")
    fresh_node, filled_node = doc("node a", node_id="a"), doc("node b", node_id="b", image_url=["old-2"])
    vault.save_to_minio.invoke({"kb_id": "k", "docs": [recorded, bare],
                                "loader_result": {"docs": [fresh_node, filled_node]}})
    assert recorded.metadata["image_url"] == ["old-1"] and fresh_node.metadata["image_url"] == ["old-1"]
    assert bare.metadata["image_url"] == [] and filled_node.metadata["image_url"] == ["old-2"]
    assert upload_service.requests == []


@pytest.mark.parametrize("bad, error", [("@@@", ValueError), ("", ValueError), (None, TypeError),
                                        ("abc", ValueError), (7, TypeError)],
                         ids=["no-base64-characters", "empty", "none", "bad-padding", "not-text"])
def test_images_that_do_not_decode_stop_the_run_naming_the_document(vault, upload_service, bad, error):
    good, broken = image_chunk(b64(PNG), doc_file_id="f1"), image_chunk(b64(PNG), bad, doc_file_id="f7")
    with pytest.raises(error, match="f7"):
        vault.save_to_minio.invoke({"kb_id": "k", "docs": [good, broken]})
    assert good.metadata["image_url"] == ["img-1"]
    assert broken.metadata["image"] == [b64(PNG), bad] and "image_url" not in broken.metadata
    assert [r["files"][0]["data"] for r in upload_service.requests] == [PNG, PNG]


@pytest.mark.parametrize("image, error", [(b"", ValueError), (None, TypeError), ("text", TypeError)])
def test_nothing_is_uploaded_as_an_empty_file(vault, upload_service, host_log, image, error):
    with pytest.raises(error, match="image_bytes"):
        vault._upload_image_via_api(image, "kb1", "f")
    assert upload_service.requests == [] and host_log == []


@pytest.mark.parametrize("part", [(), ("body",)], ids=["head", "body"])
def test_a_trickling_service_is_cut_off_at_the_try_deadline(vault, upload_service, host_log, monkeypatch, part):
    # A whole, valid reply, but one byte every 100 ms (from its status line,
    # or from its body once the headers are in): no single wait reaches the
    # read timeout, yet the reply takes seconds.
    monkeypatch.setattr(vault, "qor_service_config", qor_settings(upload_service.url, connect_timeout=0.5,
                                                                  read_timeout=0.5))
    upload_service.script = [("trickle", 0.1, *part), "ok"]
    start = time.monotonic()
    assert vault._upload_image_via_api(PNG, "kb1", "f", 2) == "img-2"
    assert time.monotonic() - start < 4
    first = warnings(host_log)[0]
    assert first.startswith("WARNING 图片上传失败，第 1 次尝试，错误: ") and "deadline of 1 s" in first
    assert "INFO 图片上传成功，uuid: img-2" in host_log


def test_the_try_deadline_holds_through_a_proxy(vault, upload_service, host_log, monkeypatch):
    # The host reaches the service through an HTTP proxy (here the stand-in
    # itself answers the proxied request): a trickling reply is still cut off
    # at the try's deadline, not read to its end.
    for name in ("no_proxy", "NO_PROXY", "all_proxy", "ALL_PROXY"):
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("http_proxy", upload_service.url)
    monkeypatch.setenv("HTTP_PROXY", upload_service.url)
    monkeypatch.setattr(vault, "qor_service_config", qor_settings("http://uploads.invalid", connect_timeout=0.5,
                                                                  read_timeout=0.5))
    upload_service.script = [("trickle", 0.05), "ok"]
    assert vault._upload_image_via_api(PNG, "kb1", "f", 2) == "img-2"
    assert upload_service.wait_idle()
    assert upload_service.requests[0]["path"] == "http://uploads.invalid/api/files/upload"  # through the proxy
    assert upload_service.cut_short == 1
    assert "deadline of 1 s" in warnings(host_log)[0]


@pytest.mark.parametrize("setting, value", [("connect_timeout", "abc"), ("read_timeout", -1), ("read_timeout", 0),
                                            ("connect_timeout", None), ("read_timeout", float("nan")),
                                            ("read_timeout", float("inf")), ("connect_timeout", True)])
def test_invalid_timeouts_are_refused_before_the_first_try(vault, upload_service, host_log, monkeypatch,
                                                           setting, value):
    monkeypatch.setattr(vault, "qor_service_config", qor_settings(upload_service.url, **{setting: value}))
    with pytest.raises(ValueError, match=setting):
        vault._upload_image_via_api(PNG, "kb1", "f")
    chunk = image_chunk(b64(PNG))
    with pytest.raises(ValueError, match=setting):
        vault.save_to_minio.invoke({"kb_id": "k", "docs": [chunk]})
    assert chunk.metadata["image"] == [b64(PNG)] and "image_url" not in chunk.metadata
    assert upload_service.requests == [] and not [line for line in host_log if "尝试上传图片" in line]


def test_missing_upload_settings_name_the_section(vault, upload_service, monkeypatch):
    monkeypatch.setattr(vault, "qor_service_config", None)
    with pytest.raises(AttributeError, match='"qor_service"'):
        vault._upload_image_via_api(PNG, "kb1", "f")
    assert upload_service.requests == []


def test_no_configured_secret_reaches_the_log(vault, upload_service, host_log, monkeypatch):
    password = "pw-7e1b%40x"
    address = upload_service.url.replace("http://", f"http://uploader:{password}@")
    monkeypatch.setattr(vault, "qor_service_config", qor_settings(address))
    upload_service.script = [("status", 500), ("json", {"code": 1, "message": f"bad key {UPLOAD_KEY}"}), "drop"]
    assert vault._upload_image_via_api(PNG, "kb1", "f") == "-1"
    secrets = [password, "pw-7e1b@x", UPLOAD_KEY]
    assert host_log and not [line for line in host_log if any(secret in line for secret in secrets)]
    # The address is still named, its user-info masked.
    masked = upload_service.url.replace("http://", "http://***@")
    assert any(f"for url: {masked}/api/files/upload" in line for line in warnings(host_log))
    assert "INFO json_response: {'code': 1, 'message': 'bad key ***'}" in host_log


@pytest.mark.parametrize("action", [("sleep", 0.6), "hang", ("trickle", 0.05)], ids=["sleep", "hang", "trickle"])
def test_the_service_writes_nothing_after_the_client_gave_up(vault, upload_service, monkeypatch, capsys, action):
    monkeypatch.setattr(vault, "qor_service_config", qor_settings(upload_service.url, connect_timeout=0.2,
                                                                  read_timeout=0.2))
    upload_service.script = [action]
    assert vault._upload_image_via_api(PNG, "kb1", "f", 1) == "-1"
    assert upload_service.wait_idle()
    assert "Error" not in capsys.readouterr().err
