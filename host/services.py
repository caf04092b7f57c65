"""Real services of the stand-in host, for the tests and the demo: a
redis-server and HTTP servers on 127.0.0.1.

Both bind a free loopback port, so test runs never collide, and both stop
when the test session (or the fixture using them) ends.
"""
import contextlib
import email.parser
import email.policy
import http.server
import json
import os
import select
import shutil
import socket
import ssl
import subprocess
import tempfile
import threading
import time


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@contextlib.contextmanager
def redis_server():
    """Start redis-server on a free loopback port; yields its URL."""
    binary = shutil.which("redis-server")
    if binary is None:
        raise RuntimeError("redis-server is not installed (apt-get install redis-server)")
    port = free_port()
    workdir = tempfile.mkdtemp(prefix="corvane-redis-")
    proc = subprocess.Popen(
        [binary, "--port", str(port), "--bind", "127.0.0.1", "--save", "", "--appendonly", "no",
         "--dir", workdir],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 10
        while True:
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=0.2):
                    break
            except OSError:
                if proc.poll() is not None or time.monotonic() > deadline:
                    raise RuntimeError("redis-server did not start") from None
                time.sleep(0.05)
        yield f"redis://127.0.0.1:{port}/0"
    finally:
        try:
            proc.terminate()
            proc.wait(timeout=10)
        finally:
            # Also when the wait is cut short (Ctrl-C at shutdown).
            shutil.rmtree(workdir, ignore_errors=True)


@contextlib.contextmanager
def http_server(handler_class, tls=None):
    """Serve `handler_class` (a BaseHTTPRequestHandler) on a free loopback
    port in a background thread; yields the base URL ("http://127.0.0.1:PORT").
    With `tls` (certificate file, key file) it serves HTTPS and yields
    "https://localhost:PORT", the name the test certificates are made for."""
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler_class)
    server.daemon_threads = True
    base = "http://127.0.0.1"
    if tls:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(*tls)
        server.socket = context.wrap_socket(server.socket, server_side=True)
        base = "https://localhost"
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        yield f"{base}:{server.server_address[1]}"
    finally:
        server.shutdown()
        server.server_close()
        thread.join(timeout=10)


class ScriptedService:
    """A loopback service whose next replies a test can script, recording
    every request it gets. Subclasses give `answer(method, path, body)` ->
    (status, JSON value), and may set `refusal`, the (status, value) of a
    request that is not allowed. A request is allowed when it carries the
    service's `api_key` in "qor-api-key" or its `session` as the cookie;
    a subclass may give its own `allowed(headers)`.

    `script` is a list of actions taken one per request (then the routes
    answer):

    - ("reply", status, body): that status; `body` is sent as given when
      bytes or text, else as JSON
    - ("sleep", seconds): wait, then answer from the routes
    - ("trickle", seconds, part): the routes' reply, one byte at a time with
      that pause before each: from its status line when `part` is "head",
      from its body (status line and headers sent at once) when "body"
    - "drop": the connection is closed without any reply

    Every request is recorded in `requests`: method, raw path, headers in
    wire order (a list of pairs) and body bytes.
    """

    refusal = (401, {"message": "unauthorized"})

    def __init__(self):
        self.lock = threading.Lock()
        self.reset()

    def reset(self):
        with self.lock:
            self.script = []
            self.requests = []

    def allowed(self, headers):
        return headers.get("qor-api-key") == self.api_key or headers.get("cookie") == self.session

    def next_action(self):
        with self.lock:
            return self.script.pop(0) if self.script else None

    def record(self, request):
        with self.lock:
            self.requests.append(request)

    def handler(self):
        service = self

        class Handler(http.server.BaseHTTPRequestHandler):
            # The tests read `requests`; the server's own access log is noise.
            log_message = staticmethod(lambda *args: None)

            def reply(self, status, body, trickled=None):
                if not isinstance(body, (bytes, str)):
                    body = json.dumps(body)
                if isinstance(body, str):
                    body = body.encode()
                self.close_connection = True
                head = (f"HTTP/1.1 {status} {http.HTTPStatus(status).phrase}\r\n"
                        f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\n"
                        "Connection: close\r\n\r\n").encode()
                if trickled:
                    pause, part = trickled
                    return trickle(self.connection, head + body, pause, len(head) if part == "body" else 0)
                try:
                    self.wfile.write(head + body)
                except (BrokenPipeError, ConnectionResetError):
                    pass

            def serve(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                # The raw target of the request line: the server folds a
                # leading "//" in self.path.
                raw_path = self.requestline.split(" ")[1]
                service.record({"method": self.command, "path": raw_path,
                                "headers": list(self.headers.items()), "body": body})
                action = service.next_action()
                if action == "drop":
                    self.close_connection = True
                    self.connection.close()
                    return
                if action and action[0] == "sleep":
                    time.sleep(action[1])
                    action = None
                trickled = action[1:] if action and action[0] == "trickle" else None
                if action and action[0] == "reply":
                    return self.reply(action[1], action[2])
                if not service.allowed(self.headers):
                    return self.reply(*service.refusal, trickled)
                status, value = service.answer(self.command, self.path, body)
                self.reply(status, value, trickled)

            do_GET = do_POST = serve

        return Handler


def client_gone(connection, wait=0.0) -> bool:
    """Whether the client closed its end of `connection` (waits up to `wait`
    seconds for that to happen)."""
    readable, _, _ = select.select([connection], [], [], wait)
    if not readable:
        return False
    try:
        return connection.recv(1, socket.MSG_PEEK) == b""
    except (OSError, ValueError):
        return True


def trickle(connection, data: bytes, pause: float, start: int = 0) -> bool:
    """Send `data[:start]` at once, then the rest one byte at a time with
    `pause` seconds before each: every wait of the client is short, the
    whole reply slow. Stops, returning False, as soon as the client has
    given up (so nothing is written to a closed connection)."""
    try:
        connection.sendall(data[:start])
        for i in range(start, len(data)):
            end = time.monotonic() + pause
            while (left := end - time.monotonic()) > 0:
                if client_gone(connection, left):
                    return False
            connection.sendall(data[i:i + 1])
    except OSError:
        return False
    return True


def use_redis(url: str) -> None:
    """Point the stand-in host's Redis helpers at `url`."""
    os.environ["CORVANE_REDIS_URL"] = url


def form_parts(content_type: str, body: bytes) -> list:
    """The parts of a multipart/form-data body, in body order: each with its
    form `name`, `filename` (None for a plain field), `content_type` and
    decoded `data` bytes. [] for a body that is not multipart."""
    message = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(
        b"Content-Type: " + content_type.encode() + b"\r\n\r\n" + body)
    if not message.is_multipart():
        return []
    return [{"name": part.get_param("name", header="content-disposition"), "filename": part.get_filename(),
             "content_type": part.get_content_type(), "data": part.get_payload(decode=True)}
            for part in message.iter_parts()]
