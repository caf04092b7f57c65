"""Models of the vector-database protocol: collection parameters, points,
search results and the payload filter."""
from enum import Enum
from typing import Any, Dict, List, Optional, Union

from pydantic import BaseModel, ConfigDict, Field, field_validator, model_validator

ExtendedPointId = Union[int, str]


class Distance(str, Enum):
    COSINE = "Cosine"
    EUCLID = "Euclid"
    DOT = "Dot"
    MANHATTAN = "Manhattan"


class VectorParams(BaseModel):
    size: int = Field(gt=0)
    distance: Distance
    on_disk: Optional[bool] = None


class SparseVectorParams(BaseModel):
    modifier: Optional[str] = None


class SparseVector(BaseModel):
    indices: List[int]
    values: List[float]

    @model_validator(mode="after")
    def _same_length(self):
        if len(self.indices) != len(self.values):
            raise ValueError("indices and values must have the same length")
        if len(set(self.indices)) != len(self.indices):
            raise ValueError("indices must be unique")
        return self


class NamedVector(BaseModel):
    name: str
    vector: List[float]


class NamedSparseVector(BaseModel):
    name: str
    vector: SparseVector


VectorStruct = Union[List[float], Dict[str, Union[List[float], SparseVector]]]


class PointStruct(BaseModel):
    id: ExtendedPointId
    vector: VectorStruct
    payload: Optional[Dict[str, Any]] = None


class Record(BaseModel):
    id: ExtendedPointId
    payload: Optional[Dict[str, Any]] = None
    vector: Optional[Any] = None


class ScoredPoint(BaseModel):
    id: ExtendedPointId
    version: int = 0
    score: float
    payload: Optional[Dict[str, Any]] = None
    vector: Optional[Any] = None


class QueryResponse(BaseModel):
    points: List[ScoredPoint]


class UpdateStatus(str, Enum):
    ACKNOWLEDGED = "acknowledged"
    COMPLETED = "completed"


class UpdateResult(BaseModel):
    operation_id: int
    status: UpdateStatus


class CollectionParams(BaseModel):
    vectors: Union[VectorParams, Dict[str, VectorParams]]
    sparse_vectors: Optional[Dict[str, SparseVectorParams]] = None
    shard_number: int = 1
    on_disk_payload: Optional[bool] = None


class CollectionConfig(BaseModel):
    params: CollectionParams


class CollectionStatus(str, Enum):
    GREEN = "green"


class CollectionInfo(BaseModel):
    status: CollectionStatus = CollectionStatus.GREEN
    points_count: int
    config: CollectionConfig


class CollectionDescription(BaseModel):
    name: str


class CollectionsResponse(BaseModel):
    collections: List[CollectionDescription]


class CountResult(BaseModel):
    count: int


# Payload filter. Conditions may be given as these models or as the plain
# mappings of the wire format; the filter keeps them as they were given.


class MatchValue(BaseModel):
    value: Union[bool, int, str]


class MatchAny(BaseModel):
    any: List[Union[bool, int, str]]


class MatchText(BaseModel):
    text: str


class MatchExcept(BaseModel):
    model_config = ConfigDict(populate_by_name=True)
    except_: List[Union[bool, int, str]] = Field(alias="except")


class Range(BaseModel):
    lt: Optional[float] = None
    gt: Optional[float] = None
    gte: Optional[float] = None
    lte: Optional[float] = None


class ValuesCount(BaseModel):
    lt: Optional[int] = None
    gt: Optional[int] = None
    gte: Optional[int] = None
    lte: Optional[int] = None


class FieldCondition(BaseModel):
    key: str
    match: Optional[Union[MatchValue, MatchAny, MatchText, MatchExcept]] = None
    range: Optional[Range] = None
    values_count: Optional[ValuesCount] = None


class PayloadField(BaseModel):
    key: str


class IsNullCondition(BaseModel):
    is_null: PayloadField


class IsEmptyCondition(BaseModel):
    is_empty: PayloadField


class HasIdCondition(BaseModel):
    has_id: List[ExtendedPointId]


class Filter(BaseModel):
    """`must`, `should` and `must_not`: lists of conditions (mappings or the
    condition models above) and nested filters."""

    should: Optional[List[Any]] = None
    must: Optional[List[Any]] = None
    must_not: Optional[List[Any]] = None

    @field_validator("should", "must", "must_not")
    @classmethod
    def _conditions(cls, conditions):
        from holm_vik_client.filters import check_condition

        if conditions is not None:
            for condition in conditions:
                check_condition(condition)
        return conditions
