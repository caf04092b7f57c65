"""Schema text for the model (both colon kinds, batches by length), the
model's table choice read back, and the agent-id column."""
import inspect

import pytest
from langchain_core.runnables import RunnableGenerator, RunnableLambda

from app.admin_operation import set_global_config_info
from tabulon_fixtures import *  # noqa: F401,F403  (fixtures)
from utils.exceptions import DBInfoError, NoRetrivalError

ORDERS = ["订单", {"id": "编号", "note": ""}, "agent_id", ["r1", "r2"]]


@pytest.fixture(autouse=True)
def no_limit_setting():
    set_global_config_info("table_max_length", None)
    yield
    set_global_config_info("table_max_length", None)


def test_select_tables_by_short_name(tabulon, host_log):
    meta = {"sales.orders": ["a"], "sales.customers": ["b"], "crm.users": ["c"], "orders": ["d"], "a.b.c": ["e"]}
    chosen = tabulon.select_tables({"x": "orders", "y": "users b"}, meta)
    assert list(chosen) == ["sales.orders", "crm.users", "orders", "a.b.c"]
    assert chosen["crm.users"] is meta["crm.users"]
    assert host_log[0] == "INFO llm_result for table select:{'x': 'orders', 'y': 'users b'}"
    with pytest.raises(NoRetrivalError) as raised:
        tabulon.select_tables({"x": "nothing"}, meta)
    assert raised.value.args == ("",)
    with pytest.raises(TypeError):
        tabulon.select_tables({"x": 1}, meta)


def test_schema_and_rules_text(tabulon, host_log):
    assert tabulon.get_table_schema_and_rules({"sales.orders": ORDERS}) == \
        "\n表名:sales.orders, 表定义:订单, 字段名及定义：\nid:编号;note;相关要求如下:\nr1;r2\n"
    assert tabulon.get_table_schema_and_rules({"sales.orders": ["", {"id": "编号", "note": ""}, ""]}) == \
        "\n表名:sales.orders, 字段名及定义：\nid:编号;note;"
    assert host_log[-1].startswith("DEBUG tables info for sql:\n表名:sales.orders")
    sig = inspect.signature(tabulon.get_table_schema_and_rules)
    assert str(sig) == "(tables_meta_info, table_names: 'Optional[List[str]]' = None) -> 'str'"


@pytest.mark.parametrize("names, expected", [
    (None, ["a.x", "b.y"]), ([], ["a.x", "b.y"]), (["b.y"], ["b.y"]), (["c.z"], []),
])
def test_schema_and_rules_selects_tables_by_full_name(tabulon, names, expected):
    meta = {"a.x": ["", {"c": ""}], "b.y": ["", {"c": ""}]}
    text = tabulon.get_table_schema_and_rules(meta, names)
    assert [line.split(",")[0][len("表名:"):] for line in text.split("\n") if line.startswith("表名")] == expected


async def chunks(*items):
    for item in items:
        yield item


async def batches(tabulon, *items):
    return [b async for b in tabulon.get_table_schema(chunks(*items))]


async def test_table_schema_uses_the_fullwidth_colon_and_no_rules(tabulon):
    meta = {"sales.orders": ORDERS}
    assert await batches(tabulon, {"data_src_data": meta}) == [
        {"tables_info": "\n表名:sales.orders, 表定义:订单, 字段名及定义：\nid：编号;note;",
         "table_names": ["sales.orders"]}]


async def test_table_schema_last_metadata_wins_and_none_usable_raises(tabulon):
    first, third = {"a.x": ["", {"c": ""}]}, {"b.y": ["", {"d": ""}]}
    got = await batches(tabulon, {"data_src_data": first}, {"other": 1}, {"data_src_data": third})
    assert [b["table_names"] for b in got] == [["b.y"]]
    for stream in ([{"data_src_data": first}, {"data_src_data": {}}], [{"other": 1}], []):
        with pytest.raises(DBInfoError):
            await batches(tabulon, *stream)


def block_of(length, name):
    """Table metadata whose block is `length` characters long."""
    head = len(f"\n表名:{name}, 字段名及定义：\n")
    return ["", {"c" * (length - head - 1): ""}]


async def test_batches_cut_after_the_table_that_makes_them_too_long(tabulon, host_log):
    meta = {"d.a": block_of(3000, "d.a"), "d.b": block_of(2000, "d.b"), "d.c": block_of(500, "d.c")}
    got = await batches(tabulon, {"data_src_data": meta})
    assert [(b["table_names"], len(b["tables_info"])) for b in got] == [(["d.a", "d.b"], 5000), (["d.c"], 500)]
    assert host_log == ["INFO split tables into 2 ['d.a', 'd.b'] exceed length 5000",
                        "INFO get_table_schema ['d.c'] 1 500"]


@pytest.mark.parametrize("setting, cuts", [(0, [["d.a", "d.b", "d.c"]]), ("", [["d.a", "d.b", "d.c"]]),
                                           ("0", [["d.a", "d.b"], ["d.c"]]), ("100", [["d.a", "d.b"], ["d.c"]])])
async def test_limit_setting(tabulon, setting, cuts):
    set_global_config_info("table_max_length", setting)
    meta = {name: block_of(60, name) for name in ("d.a", "d.b", "d.c")}
    assert [b["table_names"] for b in await batches(tabulon, {"data_src_data": meta})] == cuts


async def test_a_cut_on_the_last_table_leaves_an_empty_final_batch(tabulon):
    set_global_config_info("table_max_length", 100)
    meta = {"d.a": block_of(60, "d.a"), "d.b": block_of(60, "d.b")}
    got = await batches(tabulon, {"data_src_data": meta})
    assert got[-1] == {"tables_info": "", "table_names": []} and got[0]["table_names"] == ["d.a", "d.b"]


async def test_a_limit_that_is_no_integer_fails_before_any_batch(tabulon):
    set_global_config_info("table_max_length", "12.5")
    stream = tabulon.get_table_schema(chunks({"data_src_data": {"d.a": block_of(60, "d.a")}}))
    with pytest.raises(ValueError):
        await stream.__anext__()


async def test_empty_columns_are_skipped_with_a_warning(tabulon, host_log):
    got = await batches(tabulon, {"data_src_data": {"d.a": ["", {"": "", "x": "X"}]}})
    assert got[0]["tables_info"] == "\n表名:d.a, 字段名及定义：\nx：X;"
    assert "WARNING not table data for d.a" in host_log


async def test_table_schema_in_a_langchain_chain(tabulon):
    chain = RunnableLambda(lambda q: {"data_src_data": {"d.a": ["", {"x": "X"}]}}) | RunnableGenerator(
        tabulon.get_table_schema)
    assert [b["table_names"] async for b in chain.astream("q")] == [["d.a"]]


def test_agent_column_of_the_first_table_that_has_one(tabulon):
    assert tabulon.get_table_agent_id_filed_name({"a": ["", {}, ""], "b": ["", {}, "agent_id"],
                                                  "c": ["", {}, "owner_id"]}) == "agent_id"
    assert tabulon.get_table_agent_id_filed_name({"a": ["", {}]}) == ""
