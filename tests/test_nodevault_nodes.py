"""The node tree of a loaded document into the "<kb>_document_nodes"
collection (check_and_store_nodes, store_document_nodes)."""
import pytest

from holm_vik_client.http.models import Distance, VectorParams
from utils.connections import get_holmvik_client, holmvik_client
from vault_fixtures import *  # noqa: F401,F403  (fixtures)
from vault_fixtures import KeyedClient, doc, node_id


def nodes_of(name):
    records, _ = holmvik_client.scroll(collection_name=name, limit=10_000, with_vectors=True)
    return records


def ingestion(*loader_docs, **extra):
    return {"kb_id": "kb1", "doc_id": "d1", "origin_file_name": "report.pdf",
            "loader_result": {"docs": list(loader_docs)}, **extra}


def test_node_points_carry_the_document_node_record(vault, host_log):
    table = doc("ignored", node_id=node_id(2), doc_content_type="table", table_description="Sales",
                html_content="<table></table>", parent_node=node_id(1), custom="not stored")
    title = doc("Title", node_id=node_id(1), is_title=True, child_nodes=[node_id(2)], path=["a"], page_number=3)
    x = ingestion(title, doc("no node"), table)
    assert vault.check_and_store_nodes.invoke(x) is x
    first, second = nodes_of("kb1_document_nodes")
    assert first.id == node_id(1) and first.vector == [1.0]
    assert first.payload == {"page_content": "Title", "metadata": {
        "doc_id": "d1", "doc_name": "report.pdf", "data_type": "doc-chunk", "node_id": node_id(1), "next_node": None,
        "parent_node": None, "sibling_node": None, "child_nodes": [node_id(2)], "is_title": True, "path": ["a"],
        "doc_content_type": "text", "page_number": 3, "reference": [], "table_description": None,
        "html_content": None, "image_url": []}}
    assert list(first.payload["metadata"])[:4] == ["doc_id", "doc_name", "data_type", "node_id"]
    assert second.payload["page_content"] == "Sales<表格><table></table></表格>"
    assert second.payload["metadata"]["table_description"] == "Sales"
    assert "custom" not in second.payload["metadata"]
    assert host_log == ["INFO =====  Docs in 106 at nodevault: 2", "INFO =====  Points in 143 at nodevault: 2"]
    params = holmvik_client.get_collection("kb1_document_nodes").config.params
    assert (params.vectors.size, params.vectors.distance, params.vectors.on_disk, params.shard_number) == (
        1, Distance.DOT, False, 3)


@pytest.mark.parametrize("metadata, text", [
    ({"doc_content_type": "table", "table_description": "D", "html_content": "H"}, "D<表格>H</表格>"),
    ({"doc_content_type": "table", "html_content": "H"}, "<表格>H</表格>"),
    ({"doc_content_type": "table", "table_description": "D", "html_content": ""}, "D"),
    ({"doc_content_type": "table"}, ""),
    ({"doc_content_type": "Table", "table_description": "D", "html_content": "H"}, "own text"),
    ({"doc_content_type": "TABLE"}, "own text"),
])
def test_node_text(vault, metadata, text):
    vault.store_document_nodes("kb1", "d1", None, [doc("own text", node_id=node_id(1), **metadata)],
                               get_holmvik_client())
    (point,) = nodes_of("kb1_document_nodes")
    assert point.payload["page_content"] == text
    assert point.payload["metadata"]["doc_name"] is None


@pytest.mark.parametrize("x", [
    {"kb_id": "kb1", "doc_id": "d1"},
    {"kb_id": "kb1", "doc_id": "d1", "loader_result": {}},
    {"kb_id": "kb1", "doc_id": "d1", "loader_result": {"docs": [doc("a"), doc("b", node_id=None), doc("c", node_id=""),
                                                                 doc("d", node_id=0)]}},
    {"kb_id": "kb1", "loader_result": {"docs": [doc("a", node_id=node_id(1))]}},
    {"kb_id": "kb1", "doc_id": "", "loader_result": {"docs": [doc("a", node_id=node_id(1))]}},
], ids=["no-loader-result", "empty-loader-result", "no-node-ids", "no-doc-id", "empty-doc-id"])
def test_nothing_to_store_makes_no_call(vault, host_log, x):
    assert vault.check_and_store_nodes.invoke(x) is x
    assert not holmvik_client.collection_exists("kb1_document_nodes")
    assert host_log == []


@pytest.mark.parametrize("kb_id", ["missing", None, ""])
def test_a_missing_kb_id_is_refused_before_anything_is_written(vault, kb_id):
    # Nodes without a knowledge base would land in "None_document_nodes".
    x = {"doc_id": "d", "loader_result": {"docs": [doc("a", node_id=node_id(1))]}}
    if kb_id != "missing":
        x["kb_id"] = kb_id
    with pytest.raises(ValueError, match="check_and_store_nodes needs a kb_id"):
        vault.check_and_store_nodes.invoke(x)
    with pytest.raises(ValueError, match="check_and_store_nodes needs a kb_id"):
        vault.save_to_vs.invoke({**x, "loader_result": {}})
    if kb_id != "missing":
        with pytest.raises(ValueError, match="store_document_nodes needs a kb_id"):
            vault.store_document_nodes(kb_id, "d", "f", x["loader_result"]["docs"], get_holmvik_client())
    assert holmvik_client.get_collections().collections == []


def test_child_nodes_none_is_kept_and_points_are_replaced_by_id(vault):
    client = get_holmvik_client()
    vault.store_document_nodes("kb1", "d1", "f", [doc("old", node_id=node_id(1), child_nodes=None)], client)
    vault.store_document_nodes("kb1", "d1", "f", [doc("new", node_id=node_id(1)), doc("more", node_id=node_id(2))],
                               client)
    first, second = nodes_of("kb1_document_nodes")
    assert first.payload["page_content"] == "new" and first.payload["metadata"]["child_nodes"] == []
    assert second.payload["page_content"] == "more"
    vault.store_document_nodes("kb1", "d1", "f", [doc("n", node_id=node_id(3), child_nodes=None)], client)
    assert nodes_of("kb1_document_nodes")[-1].payload["metadata"]["child_nodes"] is None


def test_existing_collection_is_used_whatever_its_parameters(vault):
    holmvik_client.create_collection("kb1_document_nodes",
                                     vectors_config=VectorParams(size=1, distance=Distance.COSINE))
    vault.store_document_nodes("kb1", "d1", "f", [doc("a", node_id=7)], get_holmvik_client())
    assert [p.id for p in nodes_of("kb1_document_nodes")] == [7]


@pytest.mark.parametrize("count, batches", [(64, [64]), (65, [64, 1]), (130, [64, 64, 2])])
def test_points_go_in_batches_of_64(vault, monkeypatch, count, batches):
    sizes = []
    real = vault.upsert_sparse_vecotr
    monkeypatch.setattr(vault, "upsert_sparse_vecotr", lambda name, points: (sizes.append(len(points)),
                                                                           real(name, points))[1])
    vault.store_document_nodes("kb1", "d1", "f", [doc(str(i), node_id=i + 1) for i in range(count)],
                               get_holmvik_client())
    assert sizes == batches
    assert [p.id for p in nodes_of("kb1_document_nodes")] == list(range(1, count + 1))


def test_a_refused_node_costs_only_itself(vault, host_log):
    # The database refuses the second batch: one of its node ids is no valid
    # point id (neither an unsigned integer nor a UUID). Its other nodes are
    # sent again one at a time.
    docs = [doc(str(i), node_id=i + 1) for i in range(130)]
    docs[70].metadata["node_id"] = "node-71"
    vault.store_document_nodes("kb1", "d1", "f", docs, get_holmvik_client())
    stored = [p.id for p in nodes_of("kb1_document_nodes")]
    assert stored == [i for i in range(1, 131) if i != 71]
    errors = [line for line in host_log if line.startswith("ERROR")]
    assert errors == ["ERROR Failed to store document node batch 2, error: "
                      "Unexpected Response: 400 (Wrong input: Unable to parse UUID: node-71)",
                      "ERROR Failed to store document node node-71, error: "
                      "Unexpected Response: 400 (Wrong input: Unable to parse UUID: node-71)"]


def _upload_key():
    from vault_fixtures import UPLOAD_KEY

    return UPLOAD_KEY


@pytest.mark.parametrize("error, shown", [
    (lambda name: RuntimeError(f"refused request with header qor-api-key: {_upload_key()}"),
     "refused request with header qor-api-key: ***"),
    (lambda name: ConnectionError(f"cannot reach http://admin:dbpass@db:6333/collections/{name}/points (refused)"),
     "cannot reach http://***@db:6333/collections/kb1_document_nodes/points (refused)"),
    (lambda name: RuntimeError("401: header Authorization: Bearer tok-unheld-1 refused"),
     "401: header Authorization: Bearer *** refused"),
], ids=["configured credential", "password in an address", "free-form bearer token"])
def test_node_errors_show_no_credential(vault, host_log, monkeypatch, error, shown):
    def refusing(name, points):
        raise error(name)

    monkeypatch.setattr(vault, "upsert_sparse_vecotr", refusing)
    vault.store_document_nodes("kb1", "d1", "f", [doc("a", node_id=1)], get_holmvik_client())
    assert [line for line in host_log if line.startswith("ERROR")] == [
        f"ERROR Failed to store document node batch 1, error: {shown}",
        f"ERROR Failed to store document node 1, error: {shown}"]


def test_the_database_clients_own_key_is_masked(vault, host_log, monkeypatch):
    """The client given to the store holds a key that neither the module's
    settings nor the error's own shape give away."""
    client = KeyedClient("vk-nodes-0a1b2c")
    assert vault.store_document_nodes("kb1", "d1", "f", [doc("a", node_id=1)], client) is None
    monkeypatch.setattr(vault, "collection_exists", lambda name: True)
    monkeypatch.setattr(vault, "upsert_sparse_vecotr", lambda name, points: client.upsert(name, points))
    vault.store_document_nodes("kb1", "d1", "f", [doc("a", node_id=1)], client)
    refused = "403 Forbidden: api-key *** may not write"
    assert [line for line in host_log if line.startswith("ERROR")] == [
        f"ERROR create document_node collection failed: {refused}",
        f"ERROR Failed to store document node batch 1, error: {refused}",
        f"ERROR Failed to store document node 1, error: {refused}"]


def test_failed_collection_creation_stores_nothing_and_goes_on(vault, host_log, monkeypatch):
    class Refusing:
        def create_collection(self, **kwargs):
            raise RuntimeError("no space left")

    assert vault.store_document_nodes("kb1", "d1", "f", [doc("a", node_id=1)], Refusing()) is None
    assert host_log == ["ERROR create document_node collection failed: no space left"]
    assert not holmvik_client.collection_exists("kb1_document_nodes")


@pytest.mark.parametrize("bad, error", [
    (doc("x", node_id=1, doc_content_type="table", table_description=5), TypeError),
    (doc("x", node_id=1, doc_content_type="table", html_content=["<td>"]), TypeError),
    (type("NoMetadata", (), {"page_content": "x"})(), AttributeError),
])
def test_bad_node_documents_fail_before_any_batch(vault, bad, error):
    with pytest.raises(error):
        vault.store_document_nodes("kb1", "d1", "f", [doc("ok", node_id=2), bad], get_holmvik_client())
    assert nodes_of("kb1_document_nodes") == []


def test_vector_database_errors_propagate(vault, monkeypatch):
    def unreachable(name):
        raise ConnectionError("vector database unreachable")

    monkeypatch.setattr(vault, "collection_exists", unreachable)
    with pytest.raises(ConnectionError):
        vault.check_and_store_nodes.invoke(ingestion(doc("a", node_id=1)))
