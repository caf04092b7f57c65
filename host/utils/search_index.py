"""Search-index client, in memory, with the error classes of opensearch-py.

Documents are created outside the package (`index`); `update` replaces the
fields under "doc" of an existing document; searches see what the last
`indices.refresh` of the index made visible. An index whose settings set
"index.blocks.write" refuses writes, as a blocked index of the real service
does.
"""
import copy
import threading

from opensearchpy.exceptions import AuthorizationException, NotFoundError

_SKIP = (None, "", b"", [], ())


def _required(*params):
    # opensearch-py refuses an empty path part before any request is sent.
    for param in params:
        if param in _SKIP:
            raise ValueError("Empty value passed for a required argument.")


def _error(kind: str, reason: str, status: int):
    return {"error": {"root_cause": [{"type": kind, "reason": reason}], "type": kind, "reason": reason},
            "status": status}


class _Index:
    def __init__(self):
        self.docs = {}
        self.visible = {}
        self.settings = {}
        self.refreshes = 0


class _Indices:
    def __init__(self, client):
        self._client = client

    def create(self, index, body=None, **params):
        _required(index)
        with self._client._lock:
            if index in self._client._indices:
                raise _already(index)
            self._client._indices[index] = _Index()
        return {"acknowledged": True, "index": index}

    def exists(self, index, **params):
        _required(index)
        with self._client._lock:
            return index in self._client._indices

    def delete(self, index, **params):
        _required(index)
        with self._client._lock:
            self._client._get(index)
            del self._client._indices[index]
        return {"acknowledged": True}

    def put_settings(self, body, index=None, **params):
        _required(index, body)
        with self._client._lock:
            self._client._get(index).settings.update(body.get("index", body) if isinstance(body, dict) else {})
        return {"acknowledged": True}

    def refresh(self, index=None, **params):
        _required(index)
        with self._client._lock:
            target = self._client._get(index)
            target.visible = copy.deepcopy(target.docs)
            target.refreshes += 1
            return {"_shards": {"total": 1, "successful": 1, "failed": 0}}


def _already(index):
    from opensearchpy.exceptions import RequestError

    return RequestError(400, "resource_already_exists_exception",
                        _error("resource_already_exists_exception", f"index [{index}] already exists", 400))


class SearchIndexClient:
    def __init__(self, hosts=None, **options):
        self.hosts = hosts
        self._lock = threading.RLock()
        self._indices = {}
        self.indices = _Indices(self)

    def reset(self):
        with self._lock:
            self._indices.clear()

    def _get(self, index) -> _Index:
        target = self._indices.get(index)
        if target is None:
            raise NotFoundError(404, "index_not_found_exception",
                                _error("index_not_found_exception", f"no such index [{index}]", 404))
        return target

    def _writable(self, index, target: _Index):
        blocks = {k: v for k, v in target.settings.items() if k in ("blocks.write", "index.blocks.write")}
        if any(str(v).lower() == "true" for v in blocks.values()):
            raise AuthorizationException(
                403, "cluster_block_exception",
                _error("cluster_block_exception", f"index [{index}] blocked by: [FORBIDDEN/8/index write (api)];", 403))

    def index(self, index, body, id=None, **params):
        """Create or replace a document (the index is created when missing)."""
        _required(index, body)
        with self._lock:
            target = self._indices.setdefault(index, _Index())
            self._writable(index, target)
            doc_id = str(id) if id is not None else f"auto-{len(target.docs)}"
            result = "updated" if doc_id in target.docs else "created"
            target.docs[doc_id] = copy.deepcopy(body)
            return {"_index": index, "_id": doc_id, "result": result}

    def get(self, index, id, **params):
        _required(index, id)
        with self._lock:
            target = self._get(index)
            if id not in target.docs:
                raise NotFoundError(404, "not_found", {"_index": index, "_id": id, "found": False})
            return {"_index": index, "_id": id, "found": True, "_source": copy.deepcopy(target.docs[id])}

    def update(self, index, id, body, **params):
        """Partial update: the fields under body["doc"] replace those of the
        existing document. `timeout` and other request options are accepted."""
        _required(index, id, body)
        with self._lock:
            target = self._get(index)
            if id not in target.docs:
                reason = f"[{id}]: document missing"
                raise NotFoundError(404, "document_missing_exception",
                                    _error("document_missing_exception", reason, 404))
            self._writable(index, target)
            target.docs[id].update(copy.deepcopy(body.get("doc", {})))
            return {"_index": index, "_id": id, "result": "updated"}

    def search(self, index=None, body=None, **params):
        """match_all, or {"ids": {"values": [...]}}, over the refreshed view."""
        _required(index)
        with self._lock:
            target = self._get(index)
            query = (body or {}).get("query", {"match_all": {}})
            ids = query.get("ids", {}).get("values") if "ids" in query else None
            hits = [{"_index": index, "_id": i, "_source": copy.deepcopy(src)}
                    for i, src in target.visible.items() if ids is None or i in ids]
            return {"hits": {"total": {"value": len(hits), "relation": "eq"}, "hits": hits}}

    def refresh_count(self, index) -> int:
        with self._lock:
            return self._get(index).refreshes
