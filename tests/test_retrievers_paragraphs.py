"""Node reads and the rebuilding of retrieved chunks from the node tree
(check_paragraphed)."""
import pytest
from langchain_core.documents import Document

from holm_vik_client.http.models import Distance, Record, VectorParams
from retriever_fixtures import *  # noqa: F401,F403  (fixtures)
from retriever_fixtures import chunk, ingest, make_chunk_collection, node_id
from utils.connections import holmvik_client

NODES = "kb1_document_nodes"
A, B, C, D = (node_id(n) for n in (1, 2, 3, 4))


def store_nodes(*nodes, collection=NODES):
    """Node points as the storing side writes them: (id, text, children, images)."""
    if not holmvik_client.collection_exists(collection):
        holmvik_client.create_collection(collection, vectors_config=VectorParams(size=1, distance=Distance.DOT))
    holmvik_client.upsert(collection, points=[
        {"id": nid, "vector": [1.0], "payload": {"page_content": text, "metadata": {
            "node_id": nid, "child_nodes": list(children), "image_url": list(images), "doc_content_type": "text"}}}
        for nid, text, children, images in nodes])


class Recorder:
    """The shared client, with every scroll call's keyword arguments kept."""

    def __init__(self, client):
        self.client, self.calls = client, []

    def scroll(self, **kwargs):
        self.calls.append(kwargs)
        return self.client.scroll(**kwargs)


@pytest.fixture
def reads(rv, monkeypatch):
    recorder = Recorder(rv.client)
    monkeypatch.setattr(rv, "client", recorder)
    return recorder.calls


def hop(*ids, collection=NODES):
    return [{"collection_name": collection, "point_ids": list(ids)}]


async def rebuilt(rv, *docs):
    docs = list(docs)
    assert await rv.check_paragraphed.ainvoke(docs) is docs
    return docs


# ---------------------------------------------------------------- node reads


def test_batch_read(rv, reads):
    store_nodes((A, "a", [], []), (B, "b", [], ["i"]))
    assert rv._batch_get_document_nodes_from_vs(NODES, []) == {} and reads == []
    found = rv._batch_get_document_nodes_from_vs(NODES, [A, B, C])
    assert reads == [{"collection_name": NODES, "limit": 6,
                      "scroll_filter": {"must": [{"key": "metadata.node_id", "match": {"any": [A, B, C]}}]}}]
    assert list(found) == [A, B]
    record = found[B]
    assert list(record) == ["id", "enabled", "page_content", "image_url", "doc_content_type", "raw"]
    assert (record["id"], record["enabled"], record["page_content"], record["image_url"],
            record["doc_content_type"]) == (B, None, "b", ["i"], "text")
    assert record["raw"].payload["metadata"]["child_nodes"] == []


def test_batch_read_keys_by_metadata_node_id(rv, monkeypatch):
    class Points:
        def scroll(self, **kwargs):
            return [Record(id=1, payload={"page_content": "first", "metadata": {"node_id": "n"}}),
                    Record(id=2, payload={"page_content": "x", "metadata": {"node_id": ""}}),
                    Record(id=3, payload={"page_content": "x", "metadata": {}}),
                    Record(id=4, payload={"page_content": "later", "metadata": {"node_id": "n"}})], None

    monkeypatch.setattr(rv, "client", Points())
    found = rv._batch_get_document_nodes_from_vs(NODES, ["n"])
    assert list(found) == ["n"] and found["n"]["page_content"] == "later" and found["n"]["id"] == 4
    assert rv._get_document_nodes_from_vs(NODES, "n")["id"] == 1


def test_single_read_and_a_point_without_text(rv, reads):
    store_nodes((A, "a", [], []))
    assert rv._get_document_nodes_from_vs(NODES, B) is None
    assert rv._get_document_nodes_from_vs(NODES, A)["page_content"] == "a"
    assert reads[-1] == {"collection_name": NODES, "limit": 4,
                         "scroll_filter": {"must": [{"key": "metadata.node_id", "match": {"value": A}}]}}
    holmvik_client.upsert(NODES, points=[{"id": C, "vector": [1.0], "payload": {"metadata": {"node_id": C}}}])
    with pytest.raises(KeyError, match="page_content"):
        rv._batch_get_document_nodes_from_vs(NODES, [C])


# ---------------------------------------------------------------- rebuilding


async def test_subtrees_in_pre_order_with_their_images(rv, host_log):
    store_nodes((A, "A <图片>a</图片>", [B, C], ["img-a"]), (B, "B", [D], []), (C, "C", [], []),
                (D, "D <图片>d1</图片> <图片>d2</图片>", [], ["img-d"]))
    doc = chunk("chunk text", doc_id="d1", next_hop=hop(A, B), image_url=["own"])
    (out,) = await rebuilt(rv, doc)
    assert out.page_content == "A <图片>a</图片>\nB\nD <图片>d1</图片> \nC"
    assert out.metadata["image_url"] == ["own", "img-a", "img-d"]
    assert host_log[0] == "INFO [Doc 1/1] 处理文档 ID: d1"
    assert "DEBUG matched 1 images: ['img-d']" in host_log
    assert host_log[-2:] == [f"INFO [Doc 1/1] 文档处理完成，最终内容长度: {len(out.page_content)} 字符，图片数量: 3",
                             "DEBUG doc.collected_image_urls: ['own', 'img-a', 'img-d']"]


@pytest.mark.parametrize("text, images, content, taken", [
    ("x<图片>1</图片>y<图片>2</图片>z", ["i1"], "x<图片>1</图片>yz", ["i1"]),
    ("x<图片>1</图片>y<图片>2</图片>z", ["i1", "i2", "i3"], "x<图片>1</图片>y<图片>2</图片>z", ["i1", "i2"]),
    ("x<图片>1</图片>y<图片>2</图片>z", [], "x<图片>1</图片>y<图片>2</图片>z", []),
    ("<图片>multi\nline</图片><图片>gone</图片>", ["i1"], "<图片>multi\nline</图片>", ["i1"]),
    ("<图片>open only", ["i1"], "<图片>open only", []),
    ("\ud800<图片>\udfff</图片>\ud800<图片></图片>", ["i1"], "\ud800<图片>\udfff</图片>\ud800", ["i1"]),
])
async def test_image_tags_pair_with_the_node_images(rv, text, images, content, taken):
    store_nodes((A, text, [], images))
    (out,) = await rebuilt(rv, chunk("c", next_hop=hop(A)))
    assert out.page_content == content
    assert out.metadata.get("image_url") == (taken or None)


async def test_image_ids_that_are_not_a_list_leave_the_text(rv, reads, monkeypatch):
    class Points:
        def scroll(self, **kwargs):
            return [Record(id=1, payload={"page_content": "<图片>t</图片>", "metadata": {
                "node_id": A, "image_url": "i1"}})], None

    monkeypatch.setattr(rv, "client", Points())
    (out,) = await rebuilt(rv, chunk("c", next_hop=hop(A)))
    assert out.page_content == "<图片>t</图片>" and "image_url" not in out.metadata


@pytest.mark.parametrize("existing, collected", [
    (["x"], ["x", "x", "y"]),
    ("text", ["x", "y"]),
    ([], ["x", "y"]),
])
async def test_collected_images_join_the_chunk_images(rv, existing, collected):
    store_nodes((A, "<图片></图片><图片></图片>", [], ["x", "y"]))
    (out,) = await rebuilt(rv, chunk("c", next_hop=hop(A), image_url=existing))
    assert out.metadata["image_url"] == collected


@pytest.mark.parametrize("metadata", [
    {}, {"next_hop": None}, {"next_hop": []}, {"next_hop": {"point_ids": ["x"]}},
    {"next_hop": [{"collection_name": NODES}]}, {"next_hop": [{"collection_name": NODES, "point_ids": []}]},
])
async def test_chunks_without_a_node_link_stay_as_they_are(rv, reads, host_log, metadata):
    doc = chunk("own", image_url=["i"], **metadata)
    before = dict(doc.metadata)
    (out,) = await rebuilt(rv, doc)
    assert (out.page_content, out.metadata) == ("own", before)
    assert host_log == ["INFO [Doc 1/1] 处理文档 ID: unknown"] and reads == []


async def test_nothing_to_rebuild(rv, reads, host_log):
    assert await rv.check_paragraphed.ainvoke([]) == [] and host_log == [] and reads == []


async def test_cycles_and_shared_children_are_visited_once(rv):
    store_nodes((A, "A", [B, C], []), (B, "B", [A, C, None, ""], []), (C, "C", [A], []))
    (out,) = await rebuilt(rv, chunk("c", next_hop=hop(A, C, B)))
    assert out.page_content == "A\nB\nC"


async def test_a_node_with_empty_text_still_leads_to_its_children(rv):
    store_nodes((A, "", [B, C], ["lost"]), (B, "B", [], []), (C, "C", [], []))
    (out,) = await rebuilt(rv, chunk("c", next_hop=hop(A)))
    assert out.page_content == "B\nC" and "image_url" not in out.metadata


async def test_node_tree_is_read_fifty_ids_a_read(rv, reads):
    children = [node_id(100 + i) for i in range(120)]
    store_nodes((A, "root", children, []), *[(c, f"leaf{i}", [], []) for i, c in enumerate(children)])
    (out,) = await rebuilt(rv, chunk("c", next_hop=hop(A)))
    assert [call["limit"] for call in reads] == [2, 100, 100, 40]
    assert out.page_content.split("\n") == ["root"] + [f"leaf{i}" for i in range(120)]


@pytest.mark.parametrize("present, content", [
    ((), "retrieved text"),
    ((A, C), "A\nC"),
], ids=["all-missing", "one-of-three-missing"])
async def test_missing_nodes_never_empty_a_chunk(rv, present, content):
    texts = {A: "A", B: "B", C: "C <图片></图片>"}
    store_nodes((D, "another document", [], []), *[(n, texts[n], [], ["img"]) for n in present])
    doc = chunk("retrieved text", next_hop=hop(A, B, C), image_url=["own"])
    (out,) = await rebuilt(rv, doc)
    assert out.page_content.replace(" <图片></图片>", "") == content
    assert out.metadata["image_url"] == (["own", "img"] if present else ["own"])


async def test_chunk_whose_node_batch_failed_at_ingestion_keeps_its_text(rv, vault, monkeypatch, host_log):
    from holm_vik_client import HolmvikClient

    make_chunk_collection("kb1")
    real_upsert = HolmvikClient.upsert

    def upsert(self, collection_name, points, **kwargs):
        if collection_name == NODES:
            raise RuntimeError("node batch refused")
        return real_upsert(self, collection_name, points, **kwargs)

    monkeypatch.setattr(HolmvikClient, "upsert", upsert)
    nodes = [Document(page_content="Title", metadata={"node_id": A, "child_nodes": [B]}),
             Document(page_content="Body", metadata={"node_id": B})]
    await ingest(vault, "kb1", "d1", nodes, [chunk("Title and body", node_id=A, child_nodes=[B])])
    assert any("node batch refused" in line for line in host_log)
    monkeypatch.setattr(HolmvikClient, "upsert", real_upsert)
    (stored,) = holmvik_client.scroll("kb1", limit=10)[0]
    (out,) = await rebuilt(rv, Document(page_content=stored.payload["page_content"],
                                        metadata=stored.payload["metadata"]))
    assert out.page_content == "Title and body"


async def test_a_tree_of_any_depth(rv, monkeypatch):
    depth = 100_000

    class Chain:
        """A node collection holding one path of `depth` nodes (served from
        memory: a scan of the stand-in per level would take hours)."""

        def scroll(self, collection_name, limit, scroll_filter):
            wanted = scroll_filter["must"][0]["match"]["any"]
            return [Record(id=n, payload={"page_content": f"n{n}", "metadata": {
                "node_id": n, "child_nodes": [n + 1] if n < depth else []}}) for n in wanted], None

    monkeypatch.setattr(rv, "client", Chain())
    monkeypatch.setattr(rv.logger, "disabled", True)
    (out,) = await rebuilt(rv, chunk("c", next_hop=hop(1)))
    texts = out.page_content.split("\n")
    assert len(texts) == depth and texts[:2] == ["n1", "n2"] and texts[-1] == f"n{depth}"
