"""An embedding service of the stand-in host (for the tests and the demo),
speaking the OpenAI embeddings protocol (POST .../embeddings) and a small rerank protocol (POST .../rerank).

Vectors are deterministic: each term of a text (a lower-cased word or a CJK
character; for token-id input, each token id) is hashed, together with the
model name, into one signed bucket, and the sum is scaled to unit length.
Texts that share words are therefore similar, the same text under two
models is not, and `vector(model, text)` gives the test the exact answer.

Every request is recorded in `EmbeddingHandler.calls` (path, model, input,
API key, encoding format) so tests can see what the clients really sent.
"""
import base64
import hashlib
import http.server
import json
import math
import re
import struct
import threading

DIMENSION = 16
# API keys the service refuses (401), quoting the key in its reply.
REFUSED_KEY_PREFIX = "sk-refused-"
_TERM = re.compile(r"[\u3400-\u4dbf\u4e00-\u9fff\uf900-\ufaff]|[^\W_]+", re.UNICODE)


def _features(item):
    if isinstance(item, list):  # token ids (the OpenAI client tokenises first)
        return [f"t{token}" for token in item]
    return [t.lower() for t in _TERM.findall(item)]


def vector(model, item, dimension=DIMENSION):
    """The unit vector the service gives `model` for one input item."""
    values = [0.0] * dimension
    for feature in _features(item):
        digest = hashlib.sha256(f"{model}\0{feature}".encode("utf-8")).digest()
        bucket = int.from_bytes(digest[:4], "big") % dimension
        values[bucket] += 1.0 if digest[4] & 1 else -1.0
    norm = math.sqrt(sum(v * v for v in values))
    if not norm:  # an empty text still gets a (fixed) unit vector
        values[0], norm = 1.0, 1.0
    return [v / norm for v in values]


class EmbeddingHandler(http.server.BaseHTTPRequestHandler):
    calls = []
    _lock = threading.Lock()

    def log_message(self, *args):  # keep test output clean
        pass

    def _reply(self, status, body):
        data = json.dumps(body).encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        try:
            request = json.loads(self.rfile.read(length) or b"{}")
        except ValueError:
            return self._reply(400, {"error": {"message": "body is not JSON"}})
        auth = self.headers.get("Authorization", "")
        key = auth[len("Bearer "):] if auth.startswith("Bearer ") else None
        with self._lock:
            self.calls.append({"path": self.path, "model": request.get("model"), "input": request.get("input"),
                               "query": request.get("query"), "documents": request.get("documents"),
                               "api_key": key, "encoding_format": request.get("encoding_format")})
        if not key:
            return self._reply(401, {"error": {"message": "missing API key", "type": "invalid_request_error"}})
        if key.startswith(REFUSED_KEY_PREFIX):  # refused, and echoed back as some services do
            return self._reply(401, {"error": {"message": f"Incorrect API key provided: {key}",
                                               "type": "invalid_request_error"}})
        if self.path.rstrip("/").endswith("/embeddings"):
            return self._embeddings(request)
        if self.path.rstrip("/").endswith("/rerank"):
            return self._rerank(request)
        return self._reply(404, {"error": {"message": f"no route {self.path}"}})

    def _embeddings(self, request):
        items = request.get("input")
        if isinstance(items, str) or (isinstance(items, list) and items and isinstance(items[0], int)):
            items = [items]
        if not isinstance(items, list):
            return self._reply(400, {"error": {"message": "input must be a text or a list"}})
        model = request.get("model")
        dimension = int(request.get("dimensions") or DIMENSION)
        data = []
        for index, item in enumerate(items):
            values = vector(model, item, dimension)
            if request.get("encoding_format") == "base64":
                values = base64.b64encode(struct.pack(f"<{len(values)}f", *values)).decode("ascii")
            data.append({"object": "embedding", "index": index, "embedding": values})
        tokens = sum(len(_features(item)) for item in items)
        self._reply(200, {"object": "list", "data": data, "model": model,
                          "usage": {"prompt_tokens": tokens, "total_tokens": tokens}})

    def _rerank(self, request):
        query = set(_features(request.get("query") or ""))
        documents = request.get("documents") or []
        scores = [len(query & set(_features(d))) / (len(query) or 1) for d in documents]
        order = sorted(range(len(documents)), key=lambda i: -scores[i])[: int(request.get("top_n") or len(documents))]
        self._reply(200, {"results": [{"index": i, "relevance_score": scores[i]} for i in order]})
