"""Vector-database client, in memory.

Every client of the process reads and writes the same collections (as
clients of one database server would); `reset()` empties the database for a
test. Payloads are stored as the JSON the wire would carry, so a stored point
is a snapshot of what was sent and reads hand out fresh copies.
"""
import json
import math
import sys
import threading
from typing import Any, Dict, Iterable, List, Optional, Tuple, Union

from holm_vik_client import filters as _filters
from holm_vik_client.http import models
from holm_vik_client.http.exceptions import UnexpectedResponse

# `holm_vik_client.models` names the same models as `holm_vik_client.http.models`.
sys.modules[__name__ + ".models"] = models

__all__ = ["HolmvikClient", "AsyncHolmvikClient", "models", "reset", "UnexpectedResponse"]

UNNAMED = ""


class _Point:
    __slots__ = ("id", "payload", "payload_json", "vectors")

    def __init__(self, point_id, payload, payload_json, vectors):
        self.id = point_id
        self.payload = payload
        self.payload_json = payload_json
        self.vectors = vectors


class _Collection:
    def __init__(self, params: models.CollectionParams):
        self.params = params
        self.points: Dict[Any, _Point] = {}

    def dense(self) -> Dict[str, models.VectorParams]:
        vectors = self.params.vectors
        return {UNNAMED: vectors} if isinstance(vectors, models.VectorParams) else dict(vectors)

    def sparse(self) -> Dict[str, models.SparseVectorParams]:
        return dict(self.params.sparse_vectors or {})


class _Database:
    def __init__(self):
        self.lock = threading.RLock()
        self.collections: Dict[str, _Collection] = {}
        self.operations = 0

    def get(self, name: str) -> _Collection:
        collection = self.collections.get(name)
        if collection is None:
            raise UnexpectedResponse(404, f"Not found: Collection `{name}` doesn't exist!")
        return collection


_db = _Database()


def reset() -> None:
    """Drop every collection (tests start from an empty database)."""
    with _db.lock:
        _db.collections.clear()
        _db.operations = 0


def _parse(model, value):
    return value if isinstance(value, model) else model.model_validate(value)


def _wrong(message: str):
    return UnexpectedResponse(400, f"Wrong input: {message}")


def _dense_vector(value, size: int, name: str) -> List[float]:
    try:
        vector = [float(x) for x in value]
    except (TypeError, ValueError):
        raise _wrong(f"Vector `{name}` is not a list of numbers") from None
    if len(vector) != size:
        raise _wrong(f"Vector dimension error: expected dim: {size}, got {len(vector)}")
    return vector


def _sparse_vector(value) -> Dict[int, float]:
    sparse = _parse(models.SparseVector, value)
    return dict(zip(sparse.indices, sparse.values))


def _point_parts(point) -> Tuple[Any, Any, Any]:
    if isinstance(point, models.PointStruct):
        return point.id, point.vector, point.payload
    if isinstance(point, dict):
        if "id" not in point or "vector" not in point:
            raise _wrong(f"a point needs id and vector: {point!r}")
        return point["id"], point["vector"], point.get("payload")
    raise _wrong(f"a point must be a mapping or PointStruct: {point!r}")


def _vectors_of(collection: _Collection, vector) -> Dict[str, Any]:
    dense, sparse = collection.dense(), collection.sparse()
    if isinstance(vector, dict):
        given = vector
    else:
        given = {UNNAMED: vector}
    out = {}
    for name, value in given.items():
        if name in dense:
            out[name] = _dense_vector(value, dense[name].size, name or "default")
            if dense[name].distance == models.Distance.COSINE:
                out[name] = _unit(out[name])
        elif name in sparse:
            out[name] = _sparse_vector(value)
        else:
            raise _wrong(f"Not existing vector name error: {name or 'default (unnamed)'}")
    return out


def _unit(vector: List[float]) -> List[float]:
    # Cosine collections keep and compare unit vectors, so a dot product is the score.
    norm = math.sqrt(sum(x * x for x in vector)) or 1.0
    return [x / norm for x in vector]


def _selected(payload_json: str, with_payload) -> Optional[dict]:
    if not with_payload:
        return None
    fresh = json.loads(payload_json)
    if with_payload is True:
        return fresh
    wanted = set(with_payload)
    return {k: v for k, v in fresh.items() if k in wanted}


def _vector_out(vectors: dict, with_vectors):
    if not with_vectors:
        return None
    out = {}
    for name, v in vectors.items():
        out[name] = (models.SparseVector(indices=list(v), values=list(v.values()))
                     if isinstance(v, dict) else list(v))
    return out.get(UNNAMED) if set(out) == {UNNAMED} else out


def _score(distance: models.Distance, a: List[float], b: List[float]) -> float:
    if distance in (models.Distance.COSINE, models.Distance.DOT):
        return sum(x * y for x, y in zip(a, b))
    if distance == models.Distance.EUCLID:
        return math.sqrt(sum((x - y) ** 2 for x, y in zip(a, b)))
    return sum(abs(x - y) for x, y in zip(a, b))


class HolmvikClient:
    """Synchronous client; `url` and other connection options are accepted
    and kept, the data lives in this process."""

    def __init__(self, url: Optional[str] = None, **options):
        self.url = url
        self.options = options
        self.closed = False

    # collections

    def get_collections(self) -> models.CollectionsResponse:
        with _db.lock:
            return models.CollectionsResponse(
                collections=[models.CollectionDescription(name=n) for n in _db.collections])

    def collection_exists(self, collection_name: str) -> bool:
        with _db.lock:
            return collection_name in _db.collections

    def create_collection(self, collection_name: str, vectors_config, sparse_vectors_config=None,
                          shard_number: Optional[int] = None, on_disk_payload: Optional[bool] = None,
                          **options) -> bool:
        if isinstance(vectors_config, dict):
            vectors = {k: _parse(models.VectorParams, v) for k, v in vectors_config.items()}
        else:
            vectors = _parse(models.VectorParams, vectors_config)
        sparse = None
        if sparse_vectors_config is not None:
            sparse = {k: _parse(models.SparseVectorParams, v) for k, v in sparse_vectors_config.items()}
        params = models.CollectionParams(vectors=vectors, sparse_vectors=sparse, shard_number=shard_number or 1,
                                         on_disk_payload=on_disk_payload)
        with _db.lock:
            if collection_name in _db.collections:
                raise _wrong(f"Collection `{collection_name}` already exists!")
            _db.collections[collection_name] = _Collection(params)
        return True

    def delete_collection(self, collection_name: str) -> bool:
        with _db.lock:
            return _db.collections.pop(collection_name, None) is not None

    def get_collection(self, collection_name: str) -> models.CollectionInfo:
        with _db.lock:
            collection = _db.get(collection_name)
            return models.CollectionInfo(points_count=len(collection.points),
                                         config=models.CollectionConfig(params=collection.params.model_copy(deep=True)))

    # points

    def upsert(self, collection_name: str, points: Iterable, wait: bool = True, **options) -> models.UpdateResult:
        with _db.lock:
            collection = _db.get(collection_name)
            staged = []
            # Everything is checked before anything is written: a refused
            # request leaves the collection as it was.
            for point in points:
                point_id, vector, payload = _point_parts(point)
                try:
                    point_id = _filters.normalize_id(point_id)
                except ValueError as e:
                    raise _wrong(str(e)) from None
                payload = payload if payload is not None else {}
                if not isinstance(payload, dict):
                    raise _wrong(f"payload must be a mapping: {payload!r}")
                payload_json = json.dumps(payload, ensure_ascii=False)
                staged.append(_Point(point_id, json.loads(payload_json), payload_json,
                                     _vectors_of(collection, vector)))
            for point in staged:
                collection.points.pop(point.id, None)
                collection.points[point.id] = point
            _db.operations += 1
            return models.UpdateResult(operation_id=_db.operations, status=models.UpdateStatus.COMPLETED)

    def _matching(self, collection: _Collection, flt) -> List[_Point]:
        holds = _filters.compile_filter(flt)
        return [p for p in collection.points.values() if holds(p.id, p.payload)]

    def scroll(self, collection_name: str, scroll_filter=None, limit: int = 10, offset=None,
               with_payload: Union[bool, List[str]] = True, with_vectors: bool = False, **options
               ) -> Tuple[List[models.Record], Optional[Any]]:
        """Points in the order they were last written (a replaced point moves
        to the end), from `offset` (a point id) on; the second value is the id
        that starts the next page."""
        with _db.lock:
            collection = _db.get(collection_name)
            matching = self._matching(collection, scroll_filter)
            start = 0
            if offset is not None:
                offset = _filters.normalize_id(offset)
                ids = [p.id for p in matching]
                start = ids.index(offset) if offset in ids else len(ids)
            page = matching[start:start + limit]
            following = matching[start + limit] if start + limit < len(matching) else None
            records = [models.Record(id=p.id, payload=_selected(p.payload_json, with_payload),
                                     vector=_vector_out(p.vectors, with_vectors)) for p in page]
            return records, (following.id if following else None)

    def retrieve(self, collection_name: str, ids: List[Any], with_payload=True, with_vectors=False,
                 **options) -> List[models.Record]:
        with _db.lock:
            collection = _db.get(collection_name)
            out = []
            for point_id in ids:
                point = collection.points.get(_filters.normalize_id(point_id))
                if point is not None:
                    out.append(models.Record(id=point.id,
                                             payload=_selected(point.payload_json, with_payload),
                                             vector=_vector_out(point.vectors, with_vectors)))
            return out

    def count(self, collection_name: str, count_filter=None, exact: bool = True) -> models.CountResult:
        with _db.lock:
            return models.CountResult(count=len(self._matching(_db.get(collection_name), count_filter)))

    def delete(self, collection_name: str, points_selector, wait: bool = True, **options) -> models.UpdateResult:
        """`points_selector`: a list of point ids, or a filter (a `Filter` or
        a mapping, optionally under the key "filter")."""
        with _db.lock:
            collection = _db.get(collection_name)
            if isinstance(points_selector, list):
                doomed = [_filters.normalize_id(i) for i in points_selector]
            else:
                flt = _filters.plain(points_selector)
                if isinstance(flt, dict) and "filter" in flt:
                    flt = flt["filter"]
                doomed = [p.id for p in self._matching(collection, flt)]
            for point_id in doomed:
                collection.points.pop(point_id, None)
            _db.operations += 1
            return models.UpdateResult(operation_id=_db.operations, status=models.UpdateStatus.COMPLETED)

    # search

    def _search(self, collection: _Collection, name: str, vector, flt, limit: int, offset: int,
                score_threshold, with_payload, with_vectors) -> List[models.ScoredPoint]:
        dense, sparse = collection.dense(), collection.sparse()
        scored = []
        if name in sparse:
            query = _sparse_vector(vector)
            for p in self._matching(collection, flt):
                stored = p.vectors.get(name)
                if not stored:
                    continue
                shared = [i for i in query if i in stored]
                if not shared:
                    continue
                scored.append((sum(query[i] * stored[i] for i in shared), p))
            higher_is_better = True
        elif name in dense:
            params = dense[name]
            query = _dense_vector(vector, params.size, name or "default")
            if params.distance == models.Distance.COSINE:
                query = _unit(query)
            for p in self._matching(collection, flt):
                stored = p.vectors.get(name)
                if stored is not None:
                    scored.append((_score(params.distance, query, stored), p))
            higher_is_better = params.distance in (models.Distance.COSINE, models.Distance.DOT)
        else:
            raise _wrong(f"Not existing vector name error: {name or 'default (unnamed)'}")
        if score_threshold is not None:
            scored = [(s, p) for s, p in scored
                      if (s >= score_threshold if higher_is_better else s <= score_threshold)]
        scored.sort(key=lambda sp: -sp[0] if higher_is_better else sp[0])
        return [models.ScoredPoint(id=p.id, score=s, payload=_selected(p.payload_json, with_payload),
                                   vector=_vector_out(p.vectors, with_vectors))
                for s, p in scored[offset:offset + limit]]

    def search(self, collection_name: str, query_vector, query_filter=None, limit: int = 10, offset: int = 0,
               with_payload=True, with_vectors=False, score_threshold: Optional[float] = None, **options
               ) -> List[models.ScoredPoint]:
        """`query_vector`: a list (the unnamed vector), a (name, vector) pair,
        a `NamedVector` or a `NamedSparseVector`."""
        if isinstance(query_vector, models.NamedVector):
            name, vector = query_vector.name, query_vector.vector
        elif isinstance(query_vector, models.NamedSparseVector):
            name, vector = query_vector.name, query_vector.vector
        elif isinstance(query_vector, tuple):
            name, vector = query_vector
        else:
            name, vector = UNNAMED, query_vector
        with _db.lock:
            return self._search(_db.get(collection_name), name, vector, query_filter, limit, offset,
                                score_threshold, with_payload, with_vectors)

    def query_points(self, collection_name: str, query, using: Optional[str] = None, query_filter=None,
                     limit: int = 10, offset: int = 0, with_payload=True, with_vectors=False,
                     score_threshold: Optional[float] = None, **options) -> models.QueryResponse:
        """`query`: a dense vector or a `SparseVector`, searched in the vector
        named `using` (the unnamed one when None)."""
        with _db.lock:
            points = self._search(_db.get(collection_name), using or UNNAMED, query, query_filter, limit, offset,
                                  score_threshold, with_payload, with_vectors)
        return models.QueryResponse(points=points)

    def recommend(self, collection_name: str, positive: List[Any], negative: Optional[List[Any]] = None,
                  using: Optional[str] = None, query_filter=None, limit: int = 10, offset: int = 0,
                  with_payload=True, with_vectors=False, score_threshold: Optional[float] = None, **options
                  ) -> List[models.ScoredPoint]:
        """Points like the `positive` dense vectors and unlike the `negative`
        ones, under the filter: a search with the average positive vector
        moved away from the average negative one (avg+ + (avg+ - avg-))."""
        if not positive:
            raise _wrong("recommend needs at least one positive vector")
        with _db.lock:
            collection = _db.get(collection_name)
            dense = collection.dense()
            name = using or UNNAMED
            if name not in dense:
                raise _wrong(f"Not existing vector name error: {name or 'default (unnamed)'}")
            size = dense[name].size

            def average(vectors):
                rows = [_dense_vector(v, size, name or "default") for v in vectors]
                return [sum(column) / len(rows) for column in zip(*rows)]

            query = average(positive)
            if negative:
                away = average(negative)
                query = [p + (p - n) for p, n in zip(query, away)]
            return self._search(collection, name, query, query_filter, limit, offset, score_threshold,
                                with_payload, with_vectors)

    def close(self, **options) -> None:
        self.closed = True


class AsyncHolmvikClient:
    """The same operations as coroutines, on the same database."""

    def __init__(self, url: Optional[str] = None, **options):
        self._sync = HolmvikClient(url, **options)
        self.url = url

    def __getattr__(self, name):
        method = getattr(self._sync, name)
        if not callable(method):
            return method

        async def call(*args, **kwargs):
            return method(*args, **kwargs)

        call.__name__ = name
        return call
