"""corvane.retrievers as the host imports it: its names, its registry, and an
import without the "retrievers" section."""
import json
import os
import subprocess
import sys
import textwrap

from conftest import HOST, TESTS
from retriever_fixtures import *  # noqa: F401,F403  (fixtures)

# Every name the module binds, imported or its own: configured classes are
# resolved among them.
BOUND = ["copy", "RunnablePassthrough", "RunnablePick", "RunnableLambda", "chain_decorator", "RunnableParallel",
         "RouterRunnable", "RunnableGenerator", "RunnableSequence", "Filter", "FieldCondition", "deepcopy",
         "combinations", "product", "List", "defaultdict", "Document", "RetrieverInputModel", "SearchToolInputModel",
         "get_holmvik_client", "QORRetriever", "QORRecommender", "ExternalRetriever", "SearchToolRetriever",
         "BingSearchAPIWrapper", "TavilySearchAPIWrapper", "AliSearchAPIWrapper", "create_vs", "load_config",
         "Slotsmith", "RunnableValue", "logger", "get_redis_data", "get_document_nodes_from_vs", "getall_redis_data",
         "make_user_filter", "variables", "configurables", "mappings", "config_map", "client",
         "_get_document_nodes_from_vs", "_batch_get_document_nodes_from_vs", "retrievers", "retriever_route",
         "make_output", "search_tool_retriever", "search_tool_chain", "key", "chain"]


def test_names_and_registry(retrievers):
    from langchain_core.runnables import chain

    from community.retrievers.qor import VectorStoreRecommender, VectorStoreRetriever
    from holm_vik_client import HolmvikClient

    for name in BOUND:
        assert hasattr(retrievers, name), name
    assert retrievers.QORRetriever is VectorStoreRetriever and retrievers.QORRecommender is VectorStoreRecommender
    assert retrievers.chain_decorator is chain and isinstance(retrievers.client, HolmvikClient)
    registry = retrievers.retrievers
    assert list(registry) == ["vs_retriever", "vs_recommender", "external_retriever", "search_tool_retriever"]
    assert retrievers.key == "vs_recommender" and retrievers.chain is registry["vs_recommender"]
    assert retrievers.search_tool_chain is registry["search_tool_retriever"]
    for key in ("vs_retriever", "vs_recommender"):
        typed = registry[key]
        assert typed.bound.name == "configurable_retriever"
        assert typed.get_input_schema().__name__ == "RetrieverInputModel"
        first = typed.bound.first.steps__
        assert list(first) == ["key", "input", "vs", "mode"]
        assert first["vs"] is retrievers.create_vs and first["mode"] is retrievers.config_map["mode"]
    external = registry["external_retriever"]
    assert external.name == "external_retriever" and list(external.first.steps__) == ["key", "input", "mode"]
    assert retrievers.retriever_route.name == "retriever_route" and retrievers.make_output.name == "make_output"
    assert registry["search_tool_retriever"].bound.name == "search_tool_retriever"


def test_configured_classes_resolve_among_the_module_names(retrievers):
    mappings = {"cond": {"type": "dict", "value": {"key": "metadata.x", "match": {"value": 1}}},
                "none": {"type": "str", "value": "no-such-hash"}}
    variables = [{"name": "c", "type": "class", "class": "FieldCondition",
                  "kwargs": [{"type": "mapping", "value": "cond"}]},
                 {"name": "all", "type": "class", "class": "getall_redis_data",
                  "kwargs": [{"type": "mapping", "key": "name", "value": "none"}]}]
    smith = retrievers.Slotsmith(variables, [], mappings, {}, vars(retrievers))
    assert smith.get("c").key == "metadata.x"


def run(script, redis_url, configurables):
    code = textwrap.dedent(f"""
        import sys, json
        sys.path[:0] = [{str(HOST)!r}, {str(TESTS)!r}]
        from embedding_config import install_configs
        install_configs(configurables={json.dumps(configurables)}, service={{}})
    """) + textwrap.dedent(script)
    env = {**os.environ, "CORVANE_REDIS_URL": redis_url}
    return subprocess.run([sys.executable, "-W", "ignore", "-c", code], capture_output=True, text=True, env=env,
                          timeout=120)


def test_import_without_the_retrievers_section(redis_url, embedding_service):
    result = run("""
        import asyncio
        from corvane import retrievers as r
        from utils.connections import holmvik_client
        print(r.variables, r.configurables, r.mappings, r.config_map)
        print(list(r.retrievers), list(r.retrievers["external_retriever"].first.steps__))
        holmvik_client.create_collection("kb", vectors_config={})
        for req in ({"kb_id": "kb", "filter": {"must": []}}, {"kb_id": "kb"}):
            try:
                asyncio.run(r.retrievers["vs_retriever"].ainvoke(req))
            except Exception as e:
                print(type(e).__name__, e)
    """, redis_url, {"vectorstores": {"Holmvik": {}}})
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        "[] [] [] {}",
        "['vs_retriever', 'vs_recommender', 'external_retriever', 'search_tool_retriever'] ['key', 'input']",
        "KeyError 'QA'",
        "ValueError no base filter: the request's \"filter\" is empty and the configuration has no variable \"filter\"",
    ]


def test_import_fails_when_the_section_cannot_be_built(redis_url, embedding_service):
    result = run("""
        from corvane import retrievers
    """, redis_url, {"vectorstores": {"Holmvik": {}}, "retrievers": {"configurables": [{"type": "value"}]}})
    assert result.returncode == 1
    last = result.stderr.strip().splitlines()[-1]
    assert last.startswith("KeyError: ") and "corvane.retrievers needs the configuration section" in last
