"""The external document parser, for the tests and the demo: POST of a
multipart/form-data body with one file part "file"; the reply is a JSON
array of {"page_content", "metadata"}, one element per non-empty line of the
file's text (a PDF's text is taken from its pages), with metadata
{"source": the uploaded file name, "line": the line's number from 0}.

Serve it with `services.http_server(ParserService().handler())`. What it
does with each request is scripted: `ParserService.script` holds one action
per request (then "ok" for every further one):

- "ok": 200 with the documents of the file
- ("status", code): that status, with a JSON error body
- ("json", value): 200 with `value` as the JSON body (a non-array reply)
- "not-json": 200 with a body that is not JSON
- ("reply", code, body): that status with these bytes as the JSON body
- ("sleep", seconds): wait, then answer as "ok"
- ("trickle", seconds, part): the "ok" reply one byte at a time with that
  pause before each, from its status line ("head") or from its body ("body")
- "drop": the connection closed without any reply
- "hang": no reply; the connection is held until the client gives up

`ParserService.requests` records every request: path, headers, and the form
parts in body order (name, file name, bytes).
"""
import functools
import http.server
import io
import json
import select
import threading

from services import form_parts, trickle

# A client that stays away longer than this is taken to be gone.
HANG_LIMIT = 30.0


def documents_of(filename: str, data: bytes) -> list:
    if data.startswith(b"%PDF"):
        from pypdf import PdfReader

        text = "\n".join(page.extract_text() for page in PdfReader(io.BytesIO(data)).pages)
    else:
        text = data.decode("utf-8", errors="replace")
    lines = [line.strip() for line in text.splitlines() if line.strip()]
    return [{"page_content": line, "metadata": {"source": filename, "line": i}} for i, line in enumerate(lines)]


class ParserService:
    def __init__(self):
        self.lock = threading.Lock()
        self.script = []
        self.requests = []

    def take(self, request) -> object:
        """Records `request`; the action scripted for it."""
        with self.lock:
            self.requests.append(request)
            return self.script.pop(0) if self.script else "ok"

    def handler(self):
        """The request handler class for `services.http_server`."""
        return functools.partial(ParserHandler, self)


class ParserHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def __init__(self, service, *args, **kwargs):
        self.service = service
        super().__init__(*args, **kwargs)

    def log_message(self, *args):
        pass

    def answer(self, status, body: bytes, content_type="application/json"):
        self.close_connection = True
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
        parts = form_parts(self.headers.get("Content-Type", ""), body)
        action = self.service.take({"path": self.path, "headers": dict(self.headers), "parts": parts})
        kind, value = (action, None) if isinstance(action, str) else action[:2]
        # A client that gives up while a reply is delayed or held (its end
        # turns readable: closed) gets none.
        if kind in ("sleep", "hang"):
            gone = select.select([self.connection], [], [], HANG_LIMIT if kind == "hang" else value)[0]
            if gone or kind == "hang":
                self.close_connection = True
                return None
        if kind in ("ok", "sleep", "trickle"):
            files = [p for p in parts if p["name"] == "file"]
            docs = documents_of(files[0]["filename"], files[0]["data"]) if files else []
            body = json.dumps(docs, ensure_ascii=False).encode()
            if kind == "trickle":
                pause, part = action[1:]
                head = (f"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {len(body)}\r\n"
                        "Connection: close\r\n\r\n").encode()
                self.close_connection = True
                trickle(self.connection, head + body, pause, len(head) if part == "body" else 0)
                return None
            return self.answer(200, body)
        if kind == "status":
            return self.answer(value, json.dumps({"code": value, "message": "parse failed"}).encode())
        if kind == "json":
            return self.answer(200, json.dumps(value).encode())
        if kind == "reply":
            return self.answer(value, action[2])
        if kind == "not-json":
            return self.answer(200, b"<html>parser error</html>", "text/html")
        if kind != "drop":
            raise AssertionError(f"unknown action {action!r}")
        self.close_connection = True
        return None
