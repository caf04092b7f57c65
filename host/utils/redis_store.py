"""Host Redis helpers over redis-py.

The client connects to CORVANE_REDIS_URL (default redis://127.0.0.1:6379/0)
when first used, so tests can point it at their own server first; a changed
URL gets a new client. Every socket wait is bounded by CORVANE_REDIS_TIMEOUT
seconds (default 10), so a hung server fails a call instead of holding it
forever. Values are stored as JSON text; the readers that
promise a decoded value decode it here, so no caller parses JSON itself.
"""
import json
import os
import threading

import redis
from redis.backoff import NoBackoff
from redis.exceptions import ConnectionError as RedisConnectionError
from redis.retry import Retry

__all__ = [
    "get_redis_client",
    "get_redis_data",
    "getall_redis_data",
    "hscan_redis_data",
    "redis_hget",
    "redis_key_exists",
    "set_thought",
]

DEFAULT_URL = "redis://127.0.0.1:6379/0"
DEFAULT_TIMEOUT = 10.0

_lock = threading.Lock()
_client = None
_client_settings = None


def get_redis_client() -> redis.Redis:
    """The shared client for the configured URL (thread-safe: redis-py pools
    its connections)."""
    global _client, _client_settings
    url = os.environ.get("CORVANE_REDIS_URL", DEFAULT_URL)
    timeout = float(os.environ.get("CORVANE_REDIS_TIMEOUT") or DEFAULT_TIMEOUT)
    with _lock:
        if _client is None or _client_settings != (url, timeout):
            if _client is not None:
                _client.close()
            # A dropped connection is tried once more; a time-out is not, so
            # a call against a hung server ends after one time-out.
            _client = redis.Redis.from_url(url, decode_responses=True, socket_timeout=timeout,
                                           socket_connect_timeout=timeout,
                                           retry=Retry(NoBackoff(), 1, supported_errors=(RedisConnectionError,)))
            _client_settings = (url, timeout)
        return _client


def _decode(text):
    # Values written by other tools are not always JSON (a version stamp may
    # be a bare word); such a value is handed back as the stored text. Each
    # value is decoded on its own, so one that cannot be (nested too deep for
    # the decoder as well) never fails a scan of the others.
    if text is None or text == "":
        return None
    try:
        return json.loads(text)
    except (ValueError, RecursionError):
        return text


def get_redis_data(name, field, default=None):
    """The value of hash `name`, field `field`, decoded from JSON; `default`
    when the hash or the field is missing."""
    text = get_redis_client().hget(str(name), str(field))
    if text is None:
        return default
    return _decode(text)


def redis_hget(name, field):
    """The stored text of hash `name`, field `field` (None when missing)."""
    return get_redis_client().hget(str(name), str(field))


def getall_redis_data(name) -> dict:
    """Every field of hash `name` with its value as stored (not decoded), in
    the order Redis returns them; {} when the hash is missing."""
    return dict(get_redis_client().hgetall(str(name)))


def hscan_redis_data(name, pattern="*") -> dict:
    """The fields of hash `name` matching the glob `pattern`, each with its
    decoded value (None for an empty value), ordered by field name; {} when
    none. (Redis scans a large hash in no useful order, and callers build
    ordered registries from the result.)"""
    found = get_redis_client().hscan_iter(str(name), match=pattern)
    return {field: _decode(text) for field, text in sorted(found)}


def redis_key_exists(key) -> bool:
    return get_redis_client().exists(str(key)) > 0


def set_thought(session_id, field, value) -> None:
    """Marks a phase of a session's thinking (the package writes "end" = 1)
    in the hash that the answer record reads back."""
    get_redis_client().hset(f"thought:{session_id}", str(field), json.dumps(value, ensure_ascii=False))
