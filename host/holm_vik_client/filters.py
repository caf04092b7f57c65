"""The payload filter, compiled once per request into a predicate over points.

A filter holds `must` (every condition holds), `should` (at least one holds;
an empty or missing list passes) and `must_not` (none holds). Conditions:

- {"key": path, "match": {"value": v}}   the value at path equals v
- {"key": path, "match": {"any": [...]}} it equals one of the values
- {"key": path, "match": {"text": t}}    the text at path contains t
- {"key": path, "match": {"except": [...]}}  no value at path is listed
- {"key": path, "range": {"gte": ..}}    a number at path is in range
- {"key": path, "values_count": {..}}    the number of values at path
- {"is_null": {"key": path}}             the field is present and null
- {"is_empty": {"key": path}}            the field is missing, null or []
- {"has_id": [ids]}                      the point's id is listed
- a nested filter mapping

Paths are dotted payload keys; "name[]" walks into the elements of an array.
An array reached at the end of a path is matched element by element (so
"metadata.org" and "metadata.org[]" match alike), while `values_count`
counts its elements. Values compare by kind as well as value: the integer 1,
the text "1" and True are three different values.
"""
import uuid
from typing import Any, Callable, List

from pydantic import BaseModel

_MISSING = object()
_FILTER_KEYS = ("must", "should", "must_not")


def plain(condition: Any) -> Any:
    """A condition or filter given as a model, turned into its wire mapping."""
    if isinstance(condition, BaseModel):
        return condition.model_dump(by_alias=True, exclude_none=True)
    return condition


def normalize_id(point_id: Any):
    """The database's own form of a point id: an unsigned integer, or a UUID
    in its canonical lower-case hyphenated text."""
    if isinstance(point_id, bool):
        raise ValueError(f"Unable to parse point id: {point_id!r}")
    if isinstance(point_id, int):
        if point_id < 0:
            raise ValueError(f"Unable to parse point id: {point_id!r}")
        return point_id
    if isinstance(point_id, str):
        try:
            return str(uuid.UUID(point_id))
        except ValueError:
            raise ValueError(f"Unable to parse UUID: {point_id}") from None
    raise ValueError(f"Unable to parse point id: {point_id!r}")


def _kind(value):
    if isinstance(value, bool):
        return bool
    if isinstance(value, (int, float)):
        return float
    return type(value)


def _same(a, b) -> bool:
    return _kind(a) is _kind(b) and a == b


def _walk(payload: dict, path: str) -> List[Any]:
    """Every value found at `path`; an absent field contributes nothing."""
    current = [payload]
    for part in path.split("."):
        into_array = part.endswith("[]")
        name = part[:-2] if into_array else part
        found = []
        for value in current:
            holders = value if isinstance(value, list) else [value]
            for holder in holders:
                if isinstance(holder, dict) and name in holder:
                    item = holder[name]
                    if into_array and isinstance(item, list):
                        found.extend(item)
                    else:
                        found.append(item)
        current = found
    return current


def _flat(values: List[Any]) -> List[Any]:
    out = []
    for v in values:
        if isinstance(v, list):
            out.extend(v)
        else:
            out.append(v)
    return out


def _key_of(cond: dict, name: str) -> str:
    target = cond[name]
    target = plain(target)
    if not isinstance(target, dict) or not isinstance(target.get("key"), str):
        raise ValueError(f"{name} condition needs a key: {cond!r}")
    return target["key"]


def _compile_match(key: str, match: dict) -> Callable:
    if not isinstance(match, dict) or len(match) != 1:
        raise ValueError(f"match needs exactly one of value, any, text, except: {match!r}")
    (kind, target), = match.items()
    if kind == "value":
        return lambda pid, p: any(_same(v, target) for v in _flat(_walk(p, key)))
    if kind in ("any", "except"):
        if not isinstance(target, list):
            raise ValueError(f"match {kind} needs a list: {match!r}")
        listed = list(target)
        if kind == "any":
            return lambda pid, p: any(_same(v, t) for v in _flat(_walk(p, key)) for t in listed)
        return lambda pid, p: not any(_same(v, t) for v in _flat(_walk(p, key)) for t in listed)
    if kind == "text":
        if not isinstance(target, str):
            raise ValueError(f"match text needs a text: {match!r}")
        return lambda pid, p: any(isinstance(v, str) and target in v for v in _flat(_walk(p, key)))
    raise ValueError(f"unknown match kind {kind!r}")


def _bounds(spec: dict, name: str) -> Callable:
    if not isinstance(spec, dict) or not set(spec) <= {"lt", "gt", "gte", "lte"}:
        raise ValueError(f"{name} takes lt, gt, gte, lte: {spec!r}")
    checks = []
    for op, bound in spec.items():
        if bound is None:
            continue
        if op == "lt":
            checks.append(lambda n, b=bound: n < b)
        elif op == "gt":
            checks.append(lambda n, b=bound: n > b)
        elif op == "gte":
            checks.append(lambda n, b=bound: n >= b)
        else:
            checks.append(lambda n, b=bound: n <= b)
    return lambda n: all(c(n) for c in checks)


def _count(values: List[Any]) -> int:
    n = 0
    for v in values:
        if isinstance(v, list):
            n += len(v)
        elif v is not None:
            n += 1
    return n


def compile_condition(condition: Any) -> Callable:
    cond = plain(condition)
    if not isinstance(cond, dict):
        raise ValueError(f"a condition must be a mapping: {cond!r}")
    if "key" in cond:
        key = cond["key"]
        if not isinstance(key, str):
            raise ValueError(f"condition key must be a text: {cond!r}")
        if "match" in cond and cond["match"] is not None:
            return _compile_match(key, plain(cond["match"]))
        if "range" in cond and cond["range"] is not None:
            inside = _bounds(plain(cond["range"]), "range")
            return lambda pid, p: any(
                _kind(v) is float and inside(v) for v in _flat(_walk(p, key)))
        if "values_count" in cond and cond["values_count"] is not None:
            inside = _bounds(plain(cond["values_count"]), "values_count")
            return lambda pid, p: inside(_count(_walk(p, key)))
        raise ValueError(f"field condition without match, range or values_count: {cond!r}")
    if "is_null" in cond:
        key = _key_of(cond, "is_null")
        return lambda pid, p: any(v is None for v in _walk(p, key))
    if "is_empty" in cond:
        key = _key_of(cond, "is_empty")
        return lambda pid, p: _count(_walk(p, key)) == 0
    if "has_id" in cond:
        ids = {normalize_id(i) for i in cond["has_id"]}
        return lambda pid, p: pid in ids
    if set(cond) <= set(_FILTER_KEYS) | {"min_should"}:
        return compile_filter(cond)
    raise ValueError(f"unknown condition: {cond!r}")


def check_condition(condition: Any) -> None:
    compile_condition(condition)


def compile_filter(flt: Any) -> Callable:
    """A predicate `(point_id, payload) -> bool`; None passes everything."""
    flt = plain(flt)
    if flt is None:
        return lambda pid, p: True
    if not isinstance(flt, dict):
        raise ValueError(f"a filter must be a mapping: {flt!r}")
    parts = {}
    for name in _FILTER_KEYS:
        conditions = flt.get(name)
        if conditions is None:
            conditions = []
        if not isinstance(conditions, list):
            raise ValueError(f"filter {name} must be a list: {conditions!r}")
        parts[name] = [compile_condition(c) for c in conditions]
    must, should, must_not = parts["must"], parts["should"], parts["must_not"]

    def holds(pid, payload):
        if not all(c(pid, payload) for c in must):
            return False
        if should and not any(c(pid, payload) for c in should):
            return False
        return not any(c(pid, payload) for c in must_not)

    return holds
