"""Data sources, databases and tables read from the real Redis server, and
table_meta_info from the chosen databases or from a recalled example."""
import pytest

from tabulon_fixtures import *  # noqa: F401,F403  (fixtures)
from tabulon_fixtures import field, recalled
from utils.exceptions import DBInfoError


@pytest.fixture
def shop(records):
    """Source 7 with databases d1 (tables t1, t2) and d2 (table t3)."""
    records("data_srcs", **{"7": {"data_src_name": "shop", "data_src_type": "sqlite", "db_ids": ["d1", "d2"],
                                  "dbs": ["stale"]}})
    records("dbs", d1={"db_name": "sales", "table_ids": ["t1", "t2"], "tables": ["stale"]},
            d2={"db_name": "crm", "table_ids": ["t3"]})
    records("tables", t1={"table_name": "orders"}, t2={"table_name": "items"}, t3={"table_name": "users"})


def test_a_source_is_read_record_by_record_in_order(tabulon, shop, reads):
    source = tabulon.get_data_srcs_info(7)
    assert [(d["db_name"], [t["table_name"] for t in d["tables"]]) for d in source["dbs"]] == [
        ("sales", ["orders", "items"]), ("crm", ["users"])]
    assert reads == [("data_srcs", 7), ("dbs", "d1"), ("tables", "t1"), ("tables", "t2"), ("dbs", "d2"),
                     ("tables", "t3")]


@pytest.mark.parametrize("missing, reads_made", [("data_srcs", 1), ("dbs", 5), ("tables", 6)])
def test_a_missing_record_raises_bare_after_the_reads_before_it(tabulon, shop, reads, redis_db, missing,
                                                                 reads_made):
    redis_db.hdel(missing, {"data_srcs": "7", "dbs": "d2", "tables": "t3"}[missing])
    with pytest.raises(DBInfoError) as raised:
        tabulon.get_data_srcs_info(7)
    assert raised.value.args == ("",) and len(reads) == reads_made


def test_redis_errors_reach_the_caller_unchanged(tabulon, redis_url, monkeypatch):
    import redis

    from services import free_port

    monkeypatch.setenv("CORVANE_REDIS_URL", f"redis://127.0.0.1:{free_port()}/0")
    with pytest.raises(redis.exceptions.ConnectionError):
        tabulon.get_data_srcs_info("7")
    with pytest.raises(redis.exceptions.ConnectionError):
        tabulon.get_tables_meta_info_from_recall([recalled(databases_schema={"db": [{"db_id": "d1"}]})])


def test_source_without_databases_and_source_keys(tabulon, records, reads):
    records("data_srcs", s1={"data_src_name": "bare"}, **{"8": {"db_ids": ["d9"]}})
    records("dbs", d9={"db_name": "hr"})
    assert tabulon.get_data_srcs_info("s1")["dbs"] == [] and len(reads) == 1
    # Ids keep their form: 7 stays a number, "8" a text; no "mysql" default here.
    dbs = tabulon.get_dbs_meta_info(["8"])
    assert [(d["db_name"], d["data_src_id"], d["data_src_name"], d["data_src_type"]) for d in dbs] == [
        ("hr", "8", None, None)]
    assert tabulon.get_dbs_meta_info([]) == []
    assert tabulon.get_data_source_type("8") == "mysql" and tabulon.get_data_source_name("8") == ""
    with pytest.raises(AttributeError):
        tabulon.get_data_source_type("nope")


def test_dbs_meta_info_tags_each_database_with_its_source(tabulon, shop):
    dbs = tabulon.get_dbs_meta_info([7])
    assert [(d["db_name"], d["data_src_id"], d["data_src_name"], d["data_src_type"]) for d in dbs] == [
        ("sales", 7, "shop", "sqlite"), ("crm", 7, "shop", "sqlite")]
    assert tabulon.get_data_source_name(7) == "shop" and tabulon.get_data_source_type(7) == "sqlite"


def test_data_source_id(tabulon, host_log):
    assert tabulon.get_data_source_id([12, 13]) == "12"
    assert host_log == ["INFO data source id list:[12, 13]"]
    for empty in ([], None):
        with pytest.raises(DBInfoError):
            tabulon.get_data_source_id(empty)


DBS = [{"db_name": "sales", "data_src_id": 1, "data_src_name": "one"},
       {"data_src_id": 2},
       {"db_name": "sales_eu", "data_src_id": 3, "data_src_name": "three"}]


@pytest.mark.parametrize("selected, expected", [
    ({"sales_eu.orders": []}, 3),   # "sales" is no longer taken for "sales_eu"
    ({"sales.orders.x": []}, 1),    # the part before the first "."
    ({"hr.staff": []}, 99),         # no database of that name: the given id
    (None, 99),                     # nothing selected: the given id
])
def test_reget_data_source_id_matches_the_database_name_whole(tabulon, selected, expected):
    state = {"data_src_id": 99, "dbs_meta_info": DBS}
    if selected is not None:
        state["data_src_data"] = selected
    assert tabulon.reget_data_source_id(state) == expected


def test_data_source_id_from_recall(tabulon):
    assert tabulon.get_data_source_id_from_recall([recalled(databases_schema={"data_src_id": "s9"})]) == "s9"
    assert tabulon.get_data_source_id_from_recall([recalled(databases_schema={})]) is None
    with pytest.raises(IndexError):
        tabulon.get_data_source_id_from_recall([])
    with pytest.raises(KeyError):
        tabulon.get_data_source_id_from_recall([recalled()])


TABLE = {"table_name": "orders", "table_business_def": "订单", "table_binding_prompts": ["r1"],
         "agent_id_binding_field": ["f2"],
         "fields": [field("f1", "id", "编号"), field("f2", "agent_id", "代理", enabled="false"),
                    field("f3", "amount", "金额", enabled=True), field("f4", "note", "")]}


def test_the_two_builders_side_by_side(tabulon, records):
    records("dbs", d1={"db_name": "sales"})
    records("tables", t1=TABLE)
    from_dbs = tabulon.get_tables_meta_info([{"db_name": "sales", "tables": [TABLE]}])
    schema = {"db": [{"db_id": "d1", "table_id": "t1", "field": [{"field_id": "f1", "enabled": True}]}]}
    from_recall = tabulon.get_tables_meta_info_from_recall([recalled(databases_schema=schema)])
    # Only "true" counts from the databases; the example's own list counts there.
    assert from_dbs == {"sales.orders": ["订单", {"id": "编号", "note": ""}, "agent_id", ["r1"]]}
    assert from_recall == {"sales.orders": ["订单", {"id": "编号"}, "agent_id", ["r1"]]}
    # Without the example's list the table's own truthy `enabled` counts.
    schema["db"][0]["field"] = []
    own = tabulon.get_tables_meta_info_from_recall([recalled(databases_schema=schema)])
    assert own["sales.orders"][1] == {"id": "编号", "agent_id": "代理", "amount": "金额", "note": ""}


@pytest.mark.parametrize("binding, from_dbs, from_recall", [
    (["f2", "f1"], "agent_id", "agent_id"),  # a list: its first id, a disabled field included
    ("f2", "agent_id", "agent_id"),          # one id, never walked by character
    (None, "", None), ("", "", None), ([], "", None),
])
def test_agent_binding_read_alike_by_both_builders(tabulon, records, binding, from_dbs, from_recall):
    table = dict(TABLE, agent_id_binding_field=binding)
    records("dbs", d1={"db_name": "sales"})
    records("tables", t1=table)
    schema = {"db": [{"db_id": "d1", "table_id": "t1"}]}
    assert tabulon.get_tables_meta_info([{"db_name": "sales", "tables": [table]}])["sales.orders"][2] == from_dbs
    assert tabulon.get_tables_meta_info_from_recall([recalled(databases_schema=schema)])["sales.orders"][2] == \
        from_recall


def test_a_binding_naming_no_field_raises_bare(tabulon, records):
    table = dict(TABLE, agent_id_binding_field=["nope"])
    with pytest.raises(DBInfoError) as raised:
        tabulon.get_tables_meta_info([{"db_name": "sales", "tables": [table]}])
    assert raised.value.args == ("",)
    records("dbs", d1={"db_name": "sales"})
    records("tables", t1=table)
    with pytest.raises(DBInfoError):
        tabulon.get_tables_meta_info_from_recall([recalled(databases_schema={"db": [{"db_id": "d1",
                                                                                      "table_id": "t1"}]})])


def test_tables_meta_info_from_databases_edges(tabulon):
    with pytest.raises(DBInfoError):
        tabulon.get_tables_meta_info([])
    assert tabulon.get_tables_meta_info([{"db_name": "x"}]) == {}
    dark = {"table_name": "dark", "fields": [field("f", "a", enabled="false")]}
    plain = {"table_name": "orders", "fields": [field("f", "a", "A")], "table_binding_prompts": None}
    later = {"table_name": "orders", "table_business_def": "", "fields": [field("f", "b", "B")]}
    meta = tabulon.get_tables_meta_info([{"db_name": "s", "tables": [plain, dark]},
                                         {"db_name": "t", "tables": [plain]}, {"db_name": "s", "tables": [later]}])
    # A table without columns is left out; a later same name replaces, in place.
    assert meta == {"s.orders": ["", {"b": "B"}, "", []], "t.orders": ["orders", {"a": "A"}, "", []]}
    assert list(meta) == ["s.orders", "t.orders"]
    for broken in ({"table_name": "x"}, {"table_name": "x", "fields": [{"enabled": "true", "name": "a",
                                                                          "business_def": ""}]}):
        with pytest.raises(KeyError):
            tabulon.get_tables_meta_info([{"db_name": "s", "tables": [broken]}])


def test_recall_skips_unusable_entries_and_raises_when_none_is_left(tabulon, records, host_log):
    records("dbs", d1={"db_name": "sales"})
    records("tables", t1=TABLE)
    schema = {"data_src_id": "s", "db": [{"db_id": "gone", "table_id": "t1"}, {"db_id": "d1", "table_id": "t1"}]}
    meta = tabulon.get_tables_meta_info_from_recall([recalled(databases_schema=schema)])
    assert list(meta) == ["sales.orders"]
    assert "WARNING error DB info: db_id is gone, table_id is t1" in host_log
    with pytest.raises(DBInfoError):
        tabulon.get_tables_meta_info_from_recall([recalled(databases_schema={"db": [{"table_id": "t1"}]})])
    assert host_log[-1] == "WARNING error DB info: db_id is , table_id is t1"
