"""save_to_minio and _upload_image_via_api against the loopback image upload
service: the multipart request, the retry and failure matrix, and what the
chunks and loader documents record."""
import base64
import re

import pytest

from utils.connections import minio_client
from vault_fixtures import *  # noqa: F401,F403  (fixtures)
from vault_fixtures import UPLOAD_KEY, doc, qor_settings

PNG = b"\x89PNG\r\n\x1a\n" + bytes(range(256)) * 4


def b64(data: bytes) -> str:
    return base64.b64encode(data).decode()


def failure_lines(host_log):
    return [line for line in host_log if "已重试" in line]


def test_request_shape(vault, upload_service, host_log):
    assert vault._upload_image_via_api(PNG, "kb1", "file-9") == "img-1"
    (request,) = upload_service.requests
    assert request["path"] == "/api/files/upload"
    assert request["headers"]["qor-api-key"] == UPLOAD_KEY
    assert request["headers"]["Content-Type"].startswith("multipart/form-data; boundary=")
    assert request["fields"] == [("knowledgeBaseId", "kb1"), ("documentId", "file-9")]
    assert request["files"] == [{"name": "file", "filename": "image.png", "content_type": "image/png", "data": PNG}]
    assert host_log == [
        "INFO 尝试上传图片，第 1 次，kb_id: kb1, doc_id: file-9",
        "INFO json_response: {'code': 0, 'data': {'uuid': 'img-1'}}",
        "INFO 图片上传成功，uuid: img-1",
    ]


def test_no_document_id_field_and_no_token_header(vault, upload_service, monkeypatch):
    upload_service.api_key = None
    try:
        monkeypatch.setattr(vault, "qor_service_config", {"qor_host": upload_service.url,
                                                          "extractor-files-upload": "/up"})
        assert vault._upload_image_via_api(image_bytes=PNG, kb_id=7, doc_id=None) == "img-1"
    finally:
        upload_service.api_key = UPLOAD_KEY
    (request,) = upload_service.requests
    assert request["fields"] == [("knowledgeBaseId", "7")]
    assert "qor-api-key" not in request["headers"]


@pytest.mark.parametrize("script, result, tries, level", [
    (["drop", "ok"], "img-1", 2, None),
    ([("status", 500), ("status", 503), "ok"], "img-1", 3, None),
    (["no-uuid"] * 3, "-1", 3, "INFO"),
    ([("status", 500)] * 3, "-1", 3, "ERROR"),
    (["not-json"] * 3, "-1", 3, "ERROR"),
    ([("uuid", "")] * 2 + ["drop"], "-1", 3, "ERROR"),
    (["drop", "no-uuid", "no-uuid"], "-1", 3, "INFO"),
    ([("uuid", "-1")], "-1", 1, None),
    ([("uuid", 42)], 42, 1, None),
], ids=["drop-then-ok", "5xx-then-ok", "no-uuid", "all-500", "not-json", "empty-uuid-then-drop",
        "drop-then-no-uuid", "uuid-minus-one", "numeric-uuid"])
def test_retry_matrix(vault, upload_service, host_log, script, result, tries, level):
    upload_service.script = list(script)
    assert vault._upload_image_via_api(PNG, "kb1", "f") == result
    assert len(upload_service.requests) == tries
    # Every try sends the whole image again.
    assert all(r["files"][0]["data"] == PNG for r in upload_service.requests)
    tried = [line for line in host_log if "尝试上传图片" in line]
    assert tried == [f"INFO 尝试上传图片，第 {n} 次，kb_id: kb1, doc_id: f" for n in range(1, tries + 1)]
    final = failure_lines(host_log)
    assert final == ([f"{level} 图片上传失败，已重试 3 次，返回-1"] if level else [])


def test_warnings_per_try(vault, upload_service, host_log):
    upload_service.script = ["no-uuid", ("status", 500), "ok"]
    assert vault._upload_image_via_api(PNG, "kb1", "f") == "img-1"
    warnings = [line for line in host_log if line.startswith("WARNING")]
    assert warnings[0] == "WARNING API响应中未找到uuid，第 1 次尝试"
    assert re.match(r"WARNING 图片上传失败，第 2 次尝试，错误: 500 Server Error", warnings[1])
    assert len(warnings) == 2


def test_zero_tries_send_nothing(vault, upload_service, host_log):
    assert vault._upload_image_via_api(PNG, "kb1", "f", max_retries=0) == "-1"
    assert upload_service.requests == []
    assert host_log == ["INFO 图片上传失败，已重试 0 次，返回-1"]


def test_a_slow_service_times_out_per_try(vault, upload_service, host_log, monkeypatch):
    monkeypatch.setattr(vault, "qor_service_config", qor_settings(upload_service.url, read_timeout=0.2))
    upload_service.script = [("sleep", 1.0), "ok"]
    assert vault._upload_image_via_api(PNG, "kb1", "f", 2) == "img-1"
    assert any("Read timed out" in line for line in host_log if line.startswith("WARNING"))


def test_unusable_address_fails_every_try(vault, monkeypatch, host_log):
    monkeypatch.setattr(vault, "qor_service_config", {"default_token": "t"})
    assert vault._upload_image_via_api(PNG, "kb1", "f") == "-1"
    assert failure_lines(host_log) == ["ERROR 图片上传失败，已重试 3 次，返回-1"]


def image_chunk(*images, **metadata):
    return doc("<图片></图片>", doc_content_type="image", image=list(images), **metadata)


def test_save_to_minio_records_ids_on_chunks_and_nodes(vault, upload_service, host_log):
    one = image_chunk(b64(PNG), b64(b"GIF89a"), node_id="n1", doc_file_id="f1")
    two = image_chunk(b64(PNG), node_id="n2")
    text = doc("text", doc_content_type="text", image=[b64(PNG)], node_id="n1")
    loader = [doc("a", node_id="n0"), doc("b", node_id="n1"), doc("c", node_id="n1")]
    x = {"kb_id": "kb1", "docs": [text, one, two], "loader_result": {"docs": loader}}
    upload_service.script = ["ok", ("status", 500), ("status", 500), ("status", 500), "ok"]
    assert vault.save_to_minio.invoke(x) is x
    assert one.metadata["image_url"] == ["img-1"] and "image" not in one.metadata
    assert two.metadata["image_url"] == ["img-2"]
    assert text.metadata == {"doc_content_type": "text", "image": [b64(PNG)], "node_id": "n1"}
    assert loader[1].metadata["image_url"] == ["img-1"]
    assert loader[1].metadata["image_url"] is not one.metadata["image_url"]
    assert "image_url" not in loader[2].metadata and "image_url" not in loader[0].metadata
    assert [r["files"][0]["data"] for r in upload_service.requests] == [PNG, b"GIF89a", b"GIF89a", b"GIF89a", PNG]
    assert [dict(r["fields"]).get("documentId") for r in upload_service.requests] == ["f1"] * 4 + [None]
    assert minio_client.bucket_exists("qor-public")
    assert "INFO 开始处理文档 f1 的 2 张图片" in host_log and "INFO 开始处理文档 unknown 的 1 张图片" in host_log
    assert "DEBUG ==========> get uuid: -1" in host_log
    assert re.fullmatch(r"INFO 图片上传完成 - 知识库ID: kb1, 总图片数: 3, 成功上传: 2, 失败: 1, 总耗时: \d+\.\d\d秒",
                        host_log[-1])


def test_image_chunks_without_images_and_pairing_by_missing_node_id(vault, upload_service):
    empty, missing = image_chunk(), doc("x", doc_content_type="image")
    loader = [type("Plain", (), {"page_content": "no metadata"})(), doc("first without node id"), doc("later")]
    x = {"kb_id": "kb1", "docs": [empty, missing], "loader_result": {"docs": loader}}
    vault.save_to_minio.invoke(x)
    assert empty.metadata["image"] == [] and empty.metadata["image_url"] == []
    assert missing.metadata["image_url"] == []
    assert loader[1].metadata == {"image_url": []} and loader[2].metadata == {}
    assert upload_service.requests == []


def test_same_node_twice_keeps_the_later_ids_and_no_loader_result_is_fine(vault, upload_service):
    first, second = image_chunk(b64(PNG), node_id="n"), image_chunk(b64(PNG), node_id="n")
    loader_doc = doc("node", node_id="n")
    vault.save_to_minio.invoke({"kb_id": "k", "docs": [first, second], "loader_result": {"docs": [loader_doc]}})
    assert loader_doc.metadata["image_url"] == ["img-2"]
    lone = image_chunk(b64(PNG))
    vault.save_to_minio.invoke({"kb_id": "k", "docs": [lone]})
    assert lone.metadata["image_url"] == ["img-3"]


def test_a_run_without_images_checks_the_bucket_and_logs_zeros(vault, host_log):
    assert not minio_client.bucket_exists("qor-public")
    vault.save_to_minio.invoke({"kb_id": "k", "docs": [doc("t")]})
    assert minio_client.bucket_exists("qor-public")
    vault.save_to_minio.invoke({"kb_id": "k", "docs": []})
    assert re.fullmatch(r"INFO 图片上传完成 - 知识库ID: k, 总图片数: 0, 成功上传: 0, 失败: 0, 总耗时: \d+\.\d\d秒",
                        host_log[-1])


def test_run_stopping_errors(vault, upload_service, monkeypatch):
    good, bad = image_chunk(b64(PNG)), image_chunk(b64(PNG), "abc")
    with pytest.raises(Exception, match="Incorrect padding|Invalid base64"):
        vault.save_to_minio.invoke({"kb_id": "k", "docs": [good, bad]})
    assert good.metadata["image_url"] == ["img-1"]
    assert bad.metadata["image"] == [b64(PNG), "abc"] and "image_url" not in bad.metadata
    with pytest.raises(KeyError, match="kb_id"):
        vault.save_to_minio.invoke({"docs": [image_chunk(b64(PNG))]})
    with pytest.raises(KeyError, match="kb_id"):
        vault.save_to_minio.invoke({"docs": []})
    with pytest.raises(KeyError, match="docs"):
        vault.save_to_minio.invoke({"kb_id": "k"})
    monkeypatch.setattr(vault, "qor_service_config", None)
    untouched = image_chunk(b64(PNG))
    with pytest.raises(AttributeError):
        vault.save_to_minio.invoke({"kb_id": "k", "docs": [untouched]})
    assert len(upload_service.requests) == 2


def test_lenient_base64(vault, upload_service):
    text = b64(PNG)
    chunk = image_chunk(text[:10] + "\n*" + text[10:])
    vault.save_to_minio.invoke({"kb_id": "k", "docs": [chunk]})
    assert upload_service.requests[0]["files"][0]["data"] == PNG


def test_bucket_errors_stop_before_any_document_changes(vault, monkeypatch):
    def offline(name):
        raise ConnectionError("object store unreachable")

    monkeypatch.setattr(minio_client, "bucket_exists", offline)
    chunk = image_chunk(b64(PNG))
    with pytest.raises(ConnectionError):
        vault.save_to_minio.invoke({"kb_id": "k", "docs": [chunk]})
    assert "image_url" not in chunk.metadata
