"""Fixtures of the ingestion tests: the modules, the sample files, the
external parser and a web server on 127.0.0.1."""
import functools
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
    "news.html": "<html><body><div><p>Corvane reads pages.</p><script>x = 1;</script>"
                 "<a href='/more'>More</a></div></body></html>",
    "about.html": "<html><body><p>About the loaders.</p></body></html>",
}


class QuietFiles(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


@pytest.fixture(scope="session")
def pages(tmp_path_factory):
    """The base address of a web server holding PAGES."""
    from services import http_server

    root = tmp_path_factory.mktemp("pages")
    for name, html in PAGES.items():
        (root / name).write_text(html, encoding="utf-8")
    with http_server(functools.partial(QuietFiles, directory=str(root))) as url:
        yield url


@pytest.fixture
def opened(monkeypatch, ingestors):
    """Every file call_api opens, to check it is closed."""
    import io

    files = []

    def spy_open(*args, **kwargs):
        f = io.open(*args, **kwargs)
        files.append(f)
        return f

    monkeypatch.setattr(ingestors, "io", type("io", (), {"open": staticmethod(spy_open)}))
    return files
