"""Calls a host makes into corvane, for mypy to check against the stubs (not
run, and not a test module: scripts/check_stubs.sh runs mypy on it).

Every call without a comment must pass under --strict. Every call marked
`# type: ignore[<code>]` is wrong and must fail with that error code: the
check runs with --warn-unused-ignores, so a stub that lets a wrong call
through fails it too. `assert_type` pins what a result is.
"""
from typing import Any, AsyncIterator

from langchain_core.runnables import RunnableConfig
from langchain_core.runnables.configurable import RunnableConfigurableFields
from typing_extensions import assert_type

from corvane import (
    embeddings,
    ingestors,
    kvminer,
    mensor,
    nodevault,
    notices,
    prompts,
    replyforge,
    retrievers,
    slotsmith,
    splitters,
    synonyms,
    tabulon,
    values,
    wholepage,
)

CONFIG: RunnableConfig = {"configurable": {"duplicated_window_size": 40}}


def sql_statement(answer: str, agent_id: int, tables: dict[str, Any]) -> str:
    statement = tabulon.sql_extract(answer)
    assert_type(statement, str)
    assert_type(tabulon.is_sql_statement(statement), bool)
    assert_type(tabulon.get_sql_related_db_info(tables, statement), set[str])
    schema = tabulon.get_table_schema_and_rules(tables, ["db.t"]) + tabulon.get_table_schema_and_rules(tables)
    field = tabulon.get_table_agent_id_filed_name(tables)
    return schema + tabulon.post_handle_add_agent_id(agent_id, field, statement)


def sql_statement_misused(answer: str, tables: dict[str, Any]) -> int:
    tabulon.post_handle_add_agent_id(1, 2, 3)  # type: ignore[arg-type]
    tabulon.sql_extract(answer).keys()  # type: ignore[attr-defined]
    tabulon.sql_extract(answer, tables)  # type: ignore[call-arg]
    tabulon.get_table_schema_and_rules(tables, "db.t")  # type: ignore[arg-type]
    tabulon.is_sql_statement(None)  # type: ignore[arg-type]
    rows: int = tabulon.sql_extract(answer)  # type: ignore[assignment]
    return rows


async def sql_streams(chunks: AsyncIterator[dict[str, Any]], service: tabulon.SelfSQLDatabase) -> list[str]:
    texts = [batch["tables_info"] async for batch in tabulon.get_table_schema(chunks)]
    async for chunk in tabulon.make_sql_chain_metadata_response(chunks, CONFIG):
        assert_type(chunk, dict[str, Any])
    reply = service.run("SELECT 1", 7, sql_config_limit=10, type="kb")
    shown = tabulon.get_show_type(reply, sql_data_show_type="auto")
    table = tabulon.sql_json_extract(reply, {})
    return [*texts, shown, tabulon.sql_json_2_md(table)]


async def sql_streams_misused(chunks: AsyncIterator[dict[str, Any]]) -> None:
    await tabulon.get_table_schema(chunks)  # type: ignore[misc]
    tabulon.SelfSQLDatabase("token", "url", 5.0)  # type: ignore[call-arg]
    tabulon.get_show_type({}, text_condition_data_row="1")  # type: ignore[arg-type]


def metrics(service: mensor.SelfMetricService) -> list[str]:
    reply = service.metric_query({"metricIds": [1]}, cookie="c")
    assert_type(reply, dict[str, Any])
    service.metric_time_query(12)
    return service.fetch_dimensions() + [tree["name"] for tree in service.fetch_metric_tree("c")]


def metrics_misused() -> None:
    mensor.SelfMetricService("key", "url")  # type: ignore[call-arg]
    mensor.SelfMetricService("key", "url", 3).fetch_dimensions(cookie=1)  # type: ignore[arg-type]


async def synonym_steps(request: dict[str, Any]) -> str:
    context = await synonyms.init_synonym_word_actree(request, CONFIG)
    variants, canonical = synonyms.synonym_word_redis_data_handle([])
    assert_type(variants, list[str])
    assert_type(canonical, dict[str, str])
    return await synonyms.synonym_word_detect(context)


async def synonym_steps_misused(request: dict[str, Any]) -> None:
    synonyms.synonym_word_detect(request).upper()  # type: ignore[attr-defined]
    await synonyms.init_synonym_word_actree(request)  # type: ignore[call-arg]


def stream_helpers(response: dict[str, Any], window: list[str]) -> str:
    flag, term = replyforge.check_substring_repeat_times(window, CONFIG)
    assert_type(flag, bool)
    assert_type(replyforge.feedback(response), dict[str, Any])
    assert_type(replyforge.merge_dicts(response, {"k": 1}), dict[str, Any])
    replyforge.filter_source_and_format_answer_by_mapping(response, {1: 1})
    relevance, sources = replyforge.make_sources_documents([])
    return replyforge.emit(term, session_id="s", counter=1, timestamp=0.0) + str(relevance) + str(len(sources))


def stream_helpers_misused(window: list[str]) -> None:
    flag, term = replyforge.check_substring_repeat_times(window, CONFIG)
    term + 1  # type: ignore[operator]
    replyforge.feedback("answer")  # type: ignore[type-var]
    replyforge.emit()  # type: ignore[call-arg]


def configuration() -> RunnableConfigurableFields[Any, Any]:
    variables, configurables, mappings, runnables = slotsmith.load_config("prompts")
    factory = slotsmith.Slotsmith(variables, configurables, mappings, {"input": {}}, {"str": str})
    factory.build()
    assert_type(slotsmith.create_variable(str, object="x"), str)
    runnables.update(slotsmith.reload_config(configurables))
    prompts.check_time_info({"question": "q"})
    return values.create_config_runnable("name", "id", "default", None, str)


def configuration_misused() -> None:
    slotsmith.load_config()  # type: ignore[call-arg]
    slotsmith.Slotsmith([], [], {}, {})  # type: ignore[call-arg]
    values.create_config_runnable("name", "id", "default", None)  # type: ignore[call-arg]
    slotsmith.create_variable(str, object="x").keys()  # type: ignore[attr-defined]


def storage_and_retrieval(request: dict[str, Any]) -> list[Any]:
    notice = notices.RunnableNotice(info="stored")
    notice.invoke(request, CONFIG)
    nodevault.get_embedding_by_kb(request)["embedding_id"]
    retrievers.make_user_filter([[-1]], [-1], None, {}, [], [], doc_file_ids=None)
    kvs = kvminer.get_app_document_kvs_str(request)
    history = kvminer.format_history([], 2)
    assert_type(embeddings.find_max_similarity_item("q", ["a", "b"]), int)
    embeddings.get_embedding_runnables()
    pages = wholepage.split_wholepage(history + (kvs or ""))
    return pages + ingestors.loader(request, "PDF") + splitters.update_metadata([])


def storage_and_retrieval_misused(request: dict[str, Any]) -> None:
    kvminer.get_app_document_kvs_str(request).upper()  # type: ignore[union-attr]
    nodevault.set_next_hop("collection")  # type: ignore[call-arg]
    embeddings.compute_similarity(["q"], ["a"])  # type: ignore[arg-type]
    splitters.splitter_class_def(request, 3)  # type: ignore[arg-type]
