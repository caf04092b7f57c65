"""Host connections: the vector-database clients, the object-store and
search-index clients, and the connection settings."""
import os

from holm_vik_client import AsyncHolmvikClient, HolmvikClient
from holm_vik_client import reset as _reset_vector_database
from utils.object_store import ObjectStoreClient
from utils.search_index import SearchIndexClient

config = {
    "holmvik_url": os.environ.get("CORVANE_HOLMVIK_URL", "http://127.0.0.1:6333"),
    "minio_endpoint": os.environ.get("CORVANE_MINIO_ENDPOINT", "127.0.0.1:9000"),
    "opensearch_hosts": os.environ.get("CORVANE_OPENSEARCH_HOSTS", "http://127.0.0.1:9200"),
    "opensearch_index": os.environ.get("CORVANE_OPENSEARCH_INDEX", "qor_documents"),
}


def get_holmvik_client() -> HolmvikClient:
    """A new synchronous client on every call."""
    return HolmvikClient(url=config["holmvik_url"])


def get_async_holmvik_client() -> AsyncHolmvikClient:
    """A new asynchronous client on every call."""
    return AsyncHolmvikClient(url=config["holmvik_url"])


# The ready clients the host shares.
holmvik_client = get_holmvik_client()
minio_client = ObjectStoreClient(config["minio_endpoint"])
opensearch_client = SearchIndexClient(config["opensearch_hosts"])


def reset_stores() -> None:
    """Empty the vector database, the object store and the search index."""
    _reset_vector_database()
    minio_client.reset()
    opensearch_client.reset()
