"""Shared test set-up: the stand-in host goes on sys.path before any corvane
module is imported, and every test gets a fresh host configuration."""
import pathlib
import sys

TESTS = pathlib.Path(__file__).resolve().parent
HOST = TESTS.parent / "host"
for path in (HOST, TESTS):
    if str(path) not in sys.path:
        sys.path.insert(0, str(path))

import pytest  # noqa: E402


@pytest.fixture
def host_log():
    """Lines the host logger wrote during the test ("LEVEL message")."""
    import importlib

    host_logger = importlib.import_module("utils.logger")

    host_logger.records.clear()
    yield host_logger.records
    host_logger.records.clear()


@pytest.fixture
def host_records():
    """The host logger's records during the test, as a module handed them
    over (message and arguments apart)."""
    import logging

    from utils.logger import logger

    records = []

    class Keep(logging.Handler):
        def emit(self, record):
            records.append(record)

    handler = Keep()
    logger.addHandler(handler)
    yield records
    logger.removeHandler(handler)


@pytest.fixture(scope="session")
def redis_url():
    """A real redis-server for the whole session; the host's helpers use it."""
    from services import redis_server, use_redis

    with redis_server() as url:
        use_redis(url)
        yield url


@pytest.fixture
def redis_db(redis_url):
    """A clean Redis database for one test: a redis-py client on it."""
    import redis

    client = redis.Redis.from_url(redis_url)
    client.flushdb()
    yield client
    client.flushdb()
    client.close()


@pytest.fixture(scope="session")
def prompts_module():
    """`corvane.prompts` loaded with the prompt sections of tests/prompt_config.py."""
    from prompt_config import load_prompts

    return load_prompts()
