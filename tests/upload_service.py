"""An image upload service for the tests: POST of a multipart/form-data body
with the fields knowledgeBaseId and documentId and the file part "file";
the reply is JSON {"code": 0, "data": {"uuid": ...}}.

What the service does with each request is scripted: `UploadService.script`
is a list of actions taken one per request (then "ok" for every further
request):

- "ok": 200 with a fresh uuid ("img-1", "img-2", ...)
- ("uuid", value): 200 with that value as uuid
- ("json", value): 200 with `value` as the JSON body
- "no-uuid": 200 with a data object without uuid
- ("status", code): that status with a JSON error body
- "not-json": 200 with a body that is not JSON
- "drop": the connection is closed without any reply
- ("sleep", seconds): wait, then answer as "ok"
- ("trickle", seconds): the "ok" reply, status line included, one byte at a
  time with that pause before each byte; ("trickle", seconds, "body"): the
  status line and headers at once, then the body so
- "hang": no reply at all; the connection is held until the client closes it

A client that has given up (closed its end) gets nothing more written: the
service notices it while it waits or trickles and stops there, so no broken
pipe ever reaches the server's error report.

`UploadService.cut_short` counts replies left unfinished because the client
closed its end first (a try cut off at its deadline).

The latest requests (at most `RECORDED`) are kept in
`UploadService.requests` (headers, the form fields in body order, file name,
content type and bytes); requests without the configured API key are refused
with 401. `wait_idle()` waits until no request is being handled.
"""
import http.server
import json
import select
import socket
import threading
import time

from services import form_parts

# A client that stays away longer than this is taken to be gone.
HANG_LIMIT = 60.0


class UploadService:
    RECORDED = 64

    def __init__(self, api_key="upload-key"):
        self.api_key = api_key
        self.lock = threading.Lock()
        self.idle = threading.Condition(self.lock)
        self.active = 0
        self.reset()

    def reset(self):
        with self.lock:
            self.script = []
            self.requests = []
            self.issued = 0
            self.cut_short = 0

    def next_action(self):
        with self.lock:
            return self.script.pop(0) if self.script else "ok"

    def fresh_uuid(self):
        with self.lock:
            self.issued += 1
            return f"img-{self.issued}"

    def record(self, request):
        with self.lock:
            self.requests.append(request)
            del self.requests[:-self.RECORDED]

    def note_cut_short(self):
        with self.lock:
            self.cut_short += 1

    def wait_idle(self, timeout=10.0):
        with self.idle:
            return self.idle.wait_for(lambda: self.active == 0, timeout)

    def handler(self):
        service = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def client_gone(self, wait=0.0):
                """Whether the client closed its end (waits up to `wait`
                seconds for that to happen)."""
                readable, _, _ = select.select([self.connection], [], [], wait)
                if not readable:
                    return False
                try:
                    return self.connection.recv(1, socket.MSG_PEEK) == b""
                except OSError:
                    return True

            def pause(self, seconds):
                """Wait `seconds`; False when the client left meanwhile."""
                end = time.monotonic() + seconds
                while (left := end - time.monotonic()) > 0:
                    if self.client_gone(min(left, 0.05)):
                        return False
                return not self.client_gone()

            def send(self, data: bytes):
                try:
                    self.wfile.write(data)
                    return True
                except (BrokenPipeError, ConnectionResetError):
                    self.close_connection = True
                    return False

            def reply_bytes(self, status, body: bytes, content_type="application/json"):
                head = (f"HTTP/1.1 {status} {http.HTTPStatus(status).phrase}\r\n"
                        f"Content-Type: {content_type}\r\nContent-Length: {len(body)}\r\n"
                        "Connection: close\r\n\r\n").encode()
                return head + body

            def _reply(self, status, body: bytes, content_type="application/json"):
                self.close_connection = True
                self.send(self.reply_bytes(status, body, content_type))

            def ok_body(self):
                return json.dumps({"code": 0, "data": {"uuid": service.fresh_uuid()}}).encode()

            def handle_one_request(self):
                with service.lock:
                    service.active += 1
                try:
                    super().handle_one_request()
                finally:
                    with service.idle:
                        service.active -= 1
                        service.idle.notify_all()

            def do_POST(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length)
                record = {"path": self.path, "headers": dict(self.headers), "fields": [], "files": []}
                for part in form_parts(self.headers.get("Content-Type", ""), body):
                    if part["filename"] is None:
                        record["fields"].append((part["name"], part["data"].decode("utf-8")))
                    else:
                        record["files"].append(part)
                service.record(record)
                if service.api_key and self.headers.get("qor-api-key") != service.api_key:
                    return self._reply(401, b'{"code": 401, "message": "bad api key"}')
                action = service.next_action()
                kind, value = (action, None) if isinstance(action, str) else action[:2]
                if kind == "sleep":
                    if not self.pause(value):
                        self.close_connection = True
                        return None
                    kind = "ok"
                if kind == "ok":
                    return self._reply(200, self.ok_body())
                if kind == "uuid":
                    return self._reply(200, json.dumps({"code": 0, "data": {"uuid": value}}).encode())
                if kind == "json":
                    return self._reply(200, json.dumps(value).encode())
                if kind == "no-uuid":
                    return self._reply(200, b'{"code": 0, "data": {"name": "image.png"}}')
                if kind == "status":
                    return self._reply(value, json.dumps({"code": value, "message": "failed"}).encode())
                if kind == "not-json":
                    return self._reply(200, b"<html>upstream error</html>", "text/html")
                if kind == "trickle":
                    self.close_connection = True
                    body = self.ok_body()
                    reply = self.reply_bytes(200, body)
                    at = len(reply) - len(body) if action[2:] == ("body",) else 0
                    if not self.send(reply[:at]):
                        return None
                    for byte in reply[at:]:
                        if not self.pause(value) or not self.send(bytes([byte])):
                            service.note_cut_short()
                            return None
                    return None
                if kind == "hang":
                    self.close_connection = True
                    self.client_gone(HANG_LIMIT)
                    return None
                if kind == "drop":
                    self.close_connection = True
                    self.connection.close()
                    return None
                raise AssertionError(f"unknown action {action!r}")

        return Handler
