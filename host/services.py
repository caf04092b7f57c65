"""Real services of the stand-in host, for the tests and the demo: a
redis-server and HTTP servers on 127.0.0.1.

Both bind a free loopback port, so test runs never collide, and both stop
when the test session (or the fixture using them) ends.
"""
import contextlib
import email.parser
import email.policy
import http.server
import os
import shutil
import socket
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
                    raise RuntimeError("redis-server did not start")
                time.sleep(0.05)
        yield f"redis://127.0.0.1:{port}/0"
    finally:
        proc.terminate()
        proc.wait(timeout=10)
        shutil.rmtree(workdir, ignore_errors=True)


@contextlib.contextmanager
def http_server(handler_class):
    """Serve `handler_class` (a BaseHTTPRequestHandler) on a free loopback
    port in a background thread; yields the base URL ("http://127.0.0.1:PORT")."""
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler_class)
    server.daemon_threads = True
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        yield f"http://127.0.0.1:{server.server_address[1]}"
    finally:
        server.shutdown()
        server.server_close()
        thread.join(timeout=10)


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
