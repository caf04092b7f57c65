"""Object-store client, in memory: buckets holding named objects."""
import re
import threading


class S3Error(Exception):
    def __init__(self, code: str, message: str, bucket_name=None, object_name=None):
        super().__init__(f"S3 operation failed; code: {code}, message: {message}, bucket_name: {bucket_name}")
        self.code = code
        self.message = message


_BUCKET_NAME = re.compile(r"^[a-z0-9][a-z0-9.\-]{1,61}[a-z0-9]$")


def _check_bucket_name(name):
    if not isinstance(name, str) or not _BUCKET_NAME.match(name) or ".." in name:
        raise ValueError(f"invalid bucket name {name!r}")


class ObjectStoreClient:
    def __init__(self, endpoint=None, **options):
        self.endpoint = endpoint
        self._lock = threading.Lock()
        self._buckets = {}

    def reset(self):
        with self._lock:
            self._buckets.clear()

    def bucket_exists(self, bucket_name) -> bool:
        _check_bucket_name(bucket_name)
        with self._lock:
            return bucket_name in self._buckets

    def make_bucket(self, bucket_name, location=None):
        _check_bucket_name(bucket_name)
        with self._lock:
            if bucket_name in self._buckets:
                raise S3Error("BucketAlreadyOwnedByYou", "Your previous request to create the named bucket succeeded "
                              "and you already own it.", bucket_name)
            self._buckets[bucket_name] = {}

    def list_buckets(self):
        with self._lock:
            return list(self._buckets)

    def put_object(self, bucket_name, object_name, data, length=-1, content_type="application/octet-stream"):
        body = data.read() if hasattr(data, "read") else bytes(data)
        with self._lock:
            if bucket_name not in self._buckets:
                raise S3Error("NoSuchBucket", "The specified bucket does not exist", bucket_name, object_name)
            self._buckets[bucket_name][object_name] = body

    def get_object(self, bucket_name, object_name) -> bytes:
        with self._lock:
            bucket = self._buckets.get(bucket_name)
            if bucket is None:
                raise S3Error("NoSuchBucket", "The specified bucket does not exist", bucket_name, object_name)
            if object_name not in bucket:
                raise S3Error("NoSuchKey", "The specified key does not exist.", bucket_name, object_name)
            return bucket[object_name]
