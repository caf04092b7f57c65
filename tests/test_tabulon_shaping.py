"""The result titled by column descriptions, the Markdown table, the
display-type matrix and the answer-stream record."""
import pytest
from langchain_core.runnables import RunnableGenerator, RunnableLambda

from tabulon_fixtures import *  # noqa: F401,F403  (fixtures)
from tabulon_fixtures import recalled

META = {"sales.orders": ["", {"amount": "Order amount", "name": ""}], "crm.users": ["", {"name": "Customer"}]}


def test_headers_take_the_first_truthy_description(tabulon):
    reply = {"data": {"headers": ["orders.amount", "cnt", "`t`.`name`", '"x"."amount"'], "data": [[1, 2, 3, 4]],
                      "total": 1}, "offset": 0, "limit": 10}
    table = tabulon.sql_json_extract(reply, META)
    assert table is reply["data"]
    assert table == {"headers": ["Order amount", "cnt", "Customer", "Order amount"],
                     "headersId": ["orders.amount", "cnt", "`t`.`name`", '"x"."amount"'], "data": [[1, 2, 3, 4]],
                     "total": 1, "offset": 0, "limit": 10}


def test_result_without_data_and_header_errors(tabulon):
    assert tabulon.sql_json_extract({"offset": 3}, META) == {"headers": [], "headersId": [], "offset": 3,
                                                             "limit": None}
    with pytest.raises(ValueError, match="too many values to unpack"):
        tabulon.sql_json_extract({"data": {"headers": ["db.t.c"]}}, META)
    with pytest.raises(AttributeError):
        tabulon.sql_json_extract({"data": {"headers": [1]}}, META)


def test_markdown_table(tabulon):
    table = {"headers": ["id", "amount", "n", "abc"], "data": [[1, 2.5, None, "x|y"], ["b", None, 0, ""]]}
    assert tabulon.sql_json_2_md(table) == ("| id | amount | n | abc |\n| :-: | :----: | :-: | :-: |\n"
                                           "| 1 | 2.5 | None | x|y |\n| b | None | 0 |  |\n")
    assert tabulon.sql_json_2_md({"headers": ["名称列"]}) == "| 名称列 |\n| :-: |\n"
    with pytest.raises(TypeError):
        tabulon.sql_json_2_md({"headers": [1]})


def raw(rows, columns):
    return {"data": {"headers": ["h"] * columns, "data": [[0] * columns] * rows}}


@pytest.mark.parametrize("state, kwargs, expected", [
    ({"sql_data_raw": raw(9, 9), "data_display_style": "chart_style_only"}, {"sql_data_show_type": "text"}, "table"),
    ({"sql_data_raw": None, "data_display_style": ""}, {"sql_data_show_type": "text"}, "text"),
    ({"sql_data_raw": raw(9, 9), "data_display_style": ""}, {"sql_data_show_type": "table"}, "table"),
    ({"sql_data_raw": None, "data_display_style": ""}, {}, "text_no_data"),
    ({"sql_data_raw": {"data": {"headers": ["a"], "data": []}}, "data_display_style": ""}, {}, "text_no_data"),
    ({"sql_data_raw": {"data": {}}, "data_display_style": ""}, {"sql_data_show_type": "other"}, "text"),
    ({"sql_data_raw": raw(1, 2), "data_display_style": ""}, {}, "text"),
    ({"sql_data_raw": raw(1, 3), "data_display_style": ""}, {}, "text_with_data"),
    ({"sql_data_raw": raw(2, 1), "data_display_style": ""}, {}, "text_with_data"),
    ({"sql_data_raw": raw(5, 2), "data_display_style": ""}, {"text_condition_data_row": 5, "ignored": 1}, "text"),
])
def test_display_type_matrix(tabulon, state, kwargs, expected):
    assert tabulon.get_show_type(state, **kwargs) == expected


def test_display_type_needs_both_keys(tabulon):
    with pytest.raises(KeyError):
        tabulon.get_show_type({"data_display_style": "chart_style_only"})


async def stream(*chunks):
    for chunk in chunks:
        yield chunk


async def test_answer_record_on_chunks_with_a_result(tabulon, host_log):
    first = {"sql_data": {"headers": ["a"]}, "sql": "SELECT 1", "data_src_id": 7, "dbs_in_sql": ["sales", "hr"],
             "data_src_type": "sqlite", "response_type": ["QaDbQuery"]}
    second = {"sql_data": {}, "response_type": ["x"]}
    third = {"sql_data": [1], "show_type": "text", "response_type": ["DbQuery"],
             "recall_nodes": [recalled(question="q?")]}
    out = [c async for c in tabulon.make_sql_chain_metadata_response(stream(first, second, third, {"a": 1}), None)]
    assert out == [first, third] and out[0] is first
    assert first["response_type"] == ["QaDbQuery", "DbQuery"] and third["response_type"] == ["DbQuery"]
    assert second == {"sql_data": {}, "response_type": ["x"]}
    assert first["data_source_query_info"] == {
        "question_id": "", "question_content": "", "sql": "SELECT 1", "dataSourceId": 7,
        "dataSourceName": "sales,hr", "dataSourceType": "sqlite",
        "dbQueryResult": {"showType": ["table"], "queryResult": {"headers": ["a"]}, "relevance": 0, "used": True}}
    info = third["data_source_query_info"]
    assert (info["question_id"], info["question_content"], info["dataSourceName"], info["sql"]) == (None, "q?", "", "")
    assert host_log == ["INFO sql answer show type:['table']", "INFO sql answer show type:['text']"]


async def test_answer_record_in_a_langchain_chain(tabulon):
    chain = RunnableLambda(lambda q: {"sql_data": {"data": [[1]]}, "sql": q}) | RunnableGenerator(
        tabulon.make_sql_chain_metadata_response)
    out = [c async for c in chain.astream("SELECT 1")]
    assert out[0]["response_type"] == ["DbQuery"] and out[0]["data_source_query_info"]["sql"] == "SELECT 1"
