"""Host vector-collection helpers over the shared vector-database client."""
from holm_vik_client.http.exceptions import UnexpectedResponse
from utils.connections import holmvik_client

__all__ = ["get_collection", "collection_exists", "upsert_sparse_vecotr", "get_document_nodes_from_vs"]


def get_collection(name):
    """The collection's information as a mapping (config → params →
    vectors, sparse_vectors, ...), or None when there is no such collection."""
    try:
        info = holmvik_client.get_collection(name)
    except UnexpectedResponse as e:
        if e.status_code == 404:
            return None
        raise
    return info.model_dump(mode="json")


def collection_exists(name) -> bool:
    return holmvik_client.collection_exists(name)


def upsert_sparse_vecotr(collection_name, points):
    """Write `points` (mappings with id, payload, vector) under their ids."""
    return holmvik_client.upsert(collection_name, points=points)


def get_document_nodes_from_vs(collection_name, node_ids):
    """The node points whose payload metadata.node_id is one of `node_ids`."""
    records, _ = holmvik_client.scroll(
        collection_name=collection_name, limit=max(len(node_ids), 1) * 2,
        scroll_filter={"must": [{"key": "metadata.node_id", "match": {"any": list(node_ids)}}]})
    return records
