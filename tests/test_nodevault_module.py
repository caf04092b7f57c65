"""corvane.nodevault as the host uses it: its settings and attributes, the
ingestion path in order, and what its import needs."""
import base64
import os
import subprocess
import sys
import textwrap

from conftest import HOST, TESTS
from utils.connections import holmvik_client, opensearch_client
from vault_fixtures import *  # noqa: F401,F403  (fixtures)
from vault_fixtures import doc, make_chunk_collection, node_id

PUBLISHED = ["create_vs_by_yaml", "get_embedding_by_kb", "set_next_hop", "store_document_nodes",
             "check_and_store_nodes", "_save_to_vs", "create_vs", "save_to_vs", "_upload_image_via_api",
             "_save_to_minio", "save_to_minio", "save_summary", "update_opensearch_index_document", "save_to_os",
             "vs_configs", "qor_service_config"]


def test_published_attributes(nodevault):
    from langchain_core.runnables import Runnable

    for name in PUBLISHED:
        assert hasattr(nodevault, name), name
    for name in ("create_vs", "save_to_vs", "save_to_minio", "save_to_os", "save_summary",
                 "check_and_store_nodes", "update_opensearch_index_document"):
        assert isinstance(getattr(nodevault, name), Runnable), name
    assert type(nodevault.save_to_os).__name__ == "RunnableBranch"
    steps = nodevault.save_to_vs.steps
    assert steps[0] is nodevault.check_and_store_nodes and steps[1].mapper.steps__["vs"] is nodevault.create_vs


def ingestion():
    image = base64.b64encode(b"\x89PNG-bytes").decode()
    loader = [doc("Title", node_id=node_id(1), child_nodes=[node_id(2)], is_title=True),
              doc("<图片></图片>", node_id=node_id(2), doc_content_type="image", source="r.pdf")]
    chunks = [doc("Title text", node_id=node_id(1), child_nodes=[node_id(2)]),
              doc("<图片></图片>", node_id=node_id(2), doc_content_type="image", image=[image], doc_file_id="f1")]
    return {"kb_id": "app_kb", "doc_id": "f1", "origin_file_name": "r.pdf", "org": [1], "tags": [], "keyinfo": {},
            "to_opensearch": True, "loader_result": {"docs": loader}, "docs": chunks}


async def test_ingestion_path_in_order(vault, upload_service):
    make_chunk_collection("app_kb")
    opensearch_client.indices.create(index="qor_documents")  # the file's document is missing
    x = ingestion()
    assert await vault.save_to_minio.ainvoke(x) is x
    stored = await vault.save_to_vs.ainvoke(x)
    assert stored["vs"] and "vs" not in x
    nodes = {p.id: p.payload for p in holmvik_client.scroll(collection_name="app_kb_document_nodes", limit=10)[0]}
    assert nodes[node_id(2)]["metadata"]["image_url"] == ["img-1"]
    chunks = {p.payload["metadata"]["node_id"]: p.payload["metadata"]
              for p in holmvik_client.scroll(collection_name="app_kb", limit=10)[0]}
    assert chunks[node_id(2)]["image_url"] == ["img-1"] and "image" not in chunks[node_id(2)]
    assert chunks[node_id(1)]["next_hop"] == [{"collection_name": "app_kb_document_nodes",
                                               "point_ids": [node_id(1), node_id(2)]}]
    # Text and summary read the same mapping after the stores as before.
    assert await vault.save_to_os.ainvoke(stored) is None
    assert await vault.save_summary.ainvoke(stored) == await vault.save_summary.ainvoke(x)
    (segment,) = holmvik_client.scroll(collection_name="app_kb_wholepage", limit=10)[0]
    assert segment.payload["page_content"] == "Title<图片></图片>"
    assert opensearch_client.refresh_count("qor_documents") == 1


def run(script, redis_url, **env):
    code = textwrap.dedent(f"""
        import sys
        sys.path[:0] = [{str(HOST)!r}, {str(TESTS)!r}]
        from embedding_config import install_configs
    """) + textwrap.dedent(script)
    environment = {**os.environ, "CORVANE_REDIS_URL": redis_url, **env}
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=environment, timeout=120)


def test_import_without_vectorstores_fails_only_create_vs(redis_url, embedding_service):
    result = run("""
        install_configs(service={})
        from corvane import nodevault
        assert nodevault.vs_configs is None and nodevault.qor_service_config is None
        from utils.connections import holmvik_client
        from holm_vik_client.http.models import VectorParams
        holmvik_client.create_collection("kb1", vectors_config={"m": VectorParams(size=2, distance="Cosine")})
        from langchain_core.documents import Document
        x = {"kb_id": "kb1", "doc_id": "d", "docs": [],
             "loader_result": {"docs": [Document(page_content="n", metadata={"node_id": 5})]}}
        for runnable in (nodevault.create_vs, nodevault.save_to_vs):
            try:
                runnable.invoke(x)
            except AttributeError as e:
                print("AttributeError", e)
        print(holmvik_client.count("kb1_document_nodes").count)
    """, redis_url)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["AttributeError 'NoneType' object has no attribute 'keys'"] * 2 + ["1"]


def test_import_fails_when_redis_cannot_be_read(redis_url, embedding_service):
    from services import free_port

    result = run("""
        install_configs(configurables={"vectorstores": {"Holmvik": {}}}, service={})
        try:
            from corvane import nodevault
        except Exception as e:
            print(type(e).__module__, type(e).__name__)
        else:
            print("imported")
    """, redis_url, CORVANE_REDIS_URL=f"redis://127.0.0.1:{free_port()}/0")
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "redis.exceptions ConnectionError"


def test_import_without_the_service_section_names_the_module(redis_url, embedding_service):
    result = run("""
        install_configs(configurables={"vectorstores": {"Holmvik": {}}})
        try:
            from corvane import nodevault
        except KeyError as e:
            print(e.args[0])
    """, redis_url)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == ("corvane.nodevault needs the configuration section service.qor_service: "
                                     "'service'; complete the host's configuration (e.g. "
                                     "CORVANE_HOST_CONFIG=host/example_config.json for the stand-in host)")
