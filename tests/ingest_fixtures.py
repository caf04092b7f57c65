"""Fixtures of the ingestion tests: the modules, the sample files, the
external parser and a web server on 127.0.0.1."""
import http.server

import pytest

from ingest_config import load_ingestion


@pytest.fixture(scope="session")
def modules():
    return load_ingestion()


@pytest.fixture(scope="session")
def ingestors(modules):
    return modules[0]


@pytest.fixture(scope="session")
def splitters(modules):
    return modules[1]


@pytest.fixture(scope="session")
def samples(tmp_path_factory):
    from sample_files import write_samples

    return write_samples(tmp_path_factory.mktemp("samples"))


@pytest.fixture(scope="session")
def parser_server():
    from parser_service import ParserService
    from services import http_server

    service = ParserService()
    with http_server(service.handler()) as url:
        yield service, url


@pytest.fixture
def parser(parser_server):
    """(service, address): the parser with an empty script and record."""
    service, url = parser_server
    service.script.clear()
    service.requests.clear()
    yield service, url + "/parse"
    service.script.clear()


PAGES = {
    "/news": "<html><body><div><p>Corvane reads pages.</p><script>x = 1;</script>"
             "<a href='/more'>More</a></div></body></html>",
    "/about": "<html><body><p>About the loaders.</p></body></html>",
}


class PageHandler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        body = PAGES.get(self.path)
        self.send_response(200 if body else 404)
        data = (body or "not found").encode()
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)


@pytest.fixture(scope="session")
def pages():
    from services import http_server

    with http_server(PageHandler) as url:
        yield url
