"""Shared pieces of the replyforge tests: the module imported under a host
configuration with its "thoughts" section, host notices, and helpers that
drive the parser."""
import asyncio

import pytest

THOUGHTS = {"thoughts": {"wait_time": 2, "max_time": 30}}


def load_replyforge():
    """The module, imported with the "thoughts" section added to the
    configuration (the sections other modules of the process read stay)."""
    import importlib

    import configs

    current = dict(configs._configs)
    current["configurables"] = {**(current.get("configurables") or {}), **THOUGHTS}
    configs.set_configs(current)
    return importlib.import_module("corvane.replyforge")


@pytest.fixture(scope="session")
def rf():
    return load_replyforge()


class Notice:
    """A host notice or error object: the three attributes the parser reads."""

    def __init__(self, level, message, code=7, status=200):
        self.status_code = status
        setattr(self, level + "_code", code)
        self.message = message


async def _aiter(items):
    for item in items:
        yield item


def run_parse(rf, chunks, config):
    """Every item `_astreaming_parse` yields for `chunks`."""

    async def go():
        return [item async for item in rf._astreaming_parse(_aiter(chunks), config)]

    return asyncio.run(go())


def base_config(**top):
    config = {"metadata": {"time_stamp": {}}, "configurable": {}}
    config.update(top)
    return config


def texts(items):
    return [i for i in items if isinstance(i, str)]


def rv(**extra):
    out = {"response_type": [], "confidence": 0, "relevance": 0, "sources_documents": [], "LLM": [],
           "external_service": {}, "data_source_query": {}, "session_id": None}
    out.update(extra)
    return {"response_variables": out}
