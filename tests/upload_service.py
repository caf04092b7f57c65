"""An image upload service for the tests: POST of a multipart/form-data body
with the fields knowledgeBaseId and documentId and the file part "file";
the reply is JSON {"code": 0, "data": {"uuid": ...}}.

What the service does with each request is scripted: `UploadService.script`
is a list of actions taken one per request (then "ok" for every further
request):

- "ok": 200 with a fresh uuid ("img-1", "img-2", ...)
- ("uuid", value): 200 with that value as uuid
- "no-uuid": 200 with a data object without uuid
- ("status", code): that status with a JSON error body
- "not-json": 200 with a body that is not JSON
- "drop": the connection is closed without any reply
- ("sleep", seconds): wait, then answer as "ok"

Every request is recorded in `UploadService.requests` (headers, the form
fields in body order, file name, content type and bytes); requests without
the configured API key are refused with 401.
"""
import email.parser
import email.policy
import http.server
import json
import threading
import time


class UploadService:
    def __init__(self, api_key="upload-key"):
        self.api_key = api_key
        self.lock = threading.Lock()
        self.reset()

    def reset(self):
        with self.lock:
            self.script = []
            self.requests = []
            self.issued = 0

    def next_action(self):
        with self.lock:
            return self.script.pop(0) if self.script else "ok"

    def fresh_uuid(self):
        with self.lock:
            self.issued += 1
            return f"img-{self.issued}"

    def handler(self):
        service = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def _reply(self, status, body: bytes, content_type="application/json"):
                self.send_response(status)
                self.send_header("Content-Type", content_type)
                self.send_header("Content-Length", str(len(body)))
                self.send_header("Connection", "close")
                self.end_headers()
                self.wfile.write(body)

            def do_POST(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length)
                record = {"path": self.path, "headers": dict(self.headers), "fields": [], "files": []}
                parsed = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(
                    b"Content-Type: " + self.headers.get("Content-Type", "").encode() + b"\r\n\r\n" + body)
                if parsed.is_multipart():
                    for part in parsed.iter_parts():
                        name = part.get_param("name", header="content-disposition")
                        data = part.get_payload(decode=True)
                        if part.get_filename() is None:
                            record["fields"].append((name, data.decode("utf-8")))
                        else:
                            record["files"].append({"name": name, "filename": part.get_filename(),
                                                    "content_type": part.get_content_type(), "data": data})
                with service.lock:
                    service.requests.append(record)
                if service.api_key and self.headers.get("qor-api-key") != service.api_key:
                    return self._reply(401, b'{"code": 401, "message": "bad api key"}')
                action = service.next_action()
                kind, value = (action, None) if isinstance(action, str) else action
                if kind == "sleep":
                    time.sleep(value)
                    kind = "ok"
                if kind == "ok":
                    return self._reply(200, json.dumps({"code": 0, "data": {"uuid": service.fresh_uuid()}}).encode())
                if kind == "uuid":
                    return self._reply(200, json.dumps({"code": 0, "data": {"uuid": value}}).encode())
                if kind == "no-uuid":
                    return self._reply(200, b'{"code": 0, "data": {"name": "image.png"}}')
                if kind == "status":
                    return self._reply(value, json.dumps({"code": value, "message": "failed"}).encode())
                if kind == "not-json":
                    return self._reply(200, b"<html>upstream error</html>", "text/html")
                if kind == "drop":
                    self.close_connection = True
                    self.connection.close()
                    return None
                raise AssertionError(f"unknown action {action!r}")

        return Handler
