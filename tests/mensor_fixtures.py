"""Shared fixtures of the metric-service client tests: the loopback metric
service (HTTP, and HTTPS with a certificate made here with openssl) and a
client pointed at it."""
import subprocess

import pytest

from metric_service import API_KEY, SESSION, metric_service  # noqa: F401


@pytest.fixture(scope="session")
def mensor():
    from corvane import mensor
    return mensor


@pytest.fixture(scope="module")
def served():
    with metric_service() as (url, service):
        yield url, service


@pytest.fixture
def service(served):
    served[1].reset()
    yield served[1]
    served[1].reset()


@pytest.fixture
def client(mensor, served, service):
    return mensor.SelfMetricService(API_KEY, served[0], 5)


@pytest.fixture(scope="session")
def certificate(tmp_path_factory):
    """A self-signed certificate for localhost: (certificate file, key file)."""
    folder = tmp_path_factory.mktemp("tls")
    cert, key = folder / "cert.pem", folder / "key.pem"
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=localhost",
         "-addext", "subjectAltName=DNS:localhost", "-keyout", str(key), "-out", str(cert)],
        check=True, capture_output=True)
    return str(cert), str(key)


def header_names(request):
    return [name for name, _ in request["headers"]]


def sent_headers(request):
    """The headers the client chose (those requests adds itself left out)."""
    return [(n, v) for n, v in request["headers"]
            if n not in ("Host", "User-Agent", "Accept-Encoding", "Accept", "Connection", "Content-Length")]
