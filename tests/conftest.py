"""Shared test set-up: the stand-in host goes on sys.path before any corvane
module is imported, and every test gets a fresh host configuration."""
import pathlib
import sys

HOST = pathlib.Path(__file__).resolve().parent.parent / "host"
if str(HOST) not in sys.path:
    sys.path.insert(0, str(HOST))

import pytest  # noqa: E402


@pytest.fixture
def host_log():
    """Lines the host logger wrote during the test ("LEVEL message")."""
    from utils import logger as host_logger

    host_logger.records.clear()
    yield host_logger.records
    host_logger.records.clear()
