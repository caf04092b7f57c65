"""Question-to-SQL on the stand-in host: a small shop database in which two
agents, A7 and B1, own rows of every table. The data source's metadata comes
from Redis, the schema goes to the model in batches, the model's table
choice and SQL are scripted answers of the stand-in model; the statement is
restricted to agent A7 and run through SelfSQLDatabase against the stand-in
SQL service, then shown as a Markdown table with its display type and the
record the answer stream reports. A statement asking for B1's rows returns
only A7's, and a stacked statement is refused.

Run it after `bash scripts/setup.sh`:

    .venv/bin/python examples/demo_sql.py
"""
import asyncio
import json
import pathlib
import sys
import tempfile
import warnings

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "host"))
warnings.filterwarnings("ignore", category=DeprecationWarning)

import redis  # noqa: E402
from langchain_core.runnables import RunnableGenerator, RunnableLambda  # noqa: E402

from chat_models import ScriptedChatModel  # noqa: E402
from services import redis_server, use_redis  # noqa: E402
from sql_service import API_KEY, make_database, sql_service  # noqa: E402
from utils.exceptions import DBInfoError  # noqa: E402

AGENT = "A7"
TABLES = {
    "orders": (["id", "agent_id", "customer_id", "amount"],
               [[1, "A7", 10, 120.0], [2, "A7", 11, 80.5], [3, "B1", 12, 999.0], [4, "A7", 10, 42.0]]),
    "customers": (["id", "agent_id", "name"], [[10, "A7", "Ann"], [11, "A7", "Bob"], [12, "B1", "Cid"]]),
}


def field(field_id, name, description):
    return {"field_id": field_id, "name": name, "business_def": description, "enabled": "true"}


def store_metadata(url):
    """The data source "shop" with database "sales" and its two tables."""
    client = redis.Redis.from_url(url)
    records = {
        "data_srcs": {"shop": {"data_src_name": "门店", "data_src_type": "sqlite", "db_ids": ["d1"]}},
        "dbs": {"d1": {"db_name": "sales", "table_ids": ["t1", "t2"]}},
        "tables": {
            "t1": {"table_name": "orders", "table_business_def": "订单", "agent_id_binding_field": ["o2"],
                   "table_binding_prompts": ["金额以元计"],
                   "fields": [field("o1", "id", "订单号"), field("o2", "agent_id", "代理"),
                              field("o3", "customer_id", "客户"), field("o4", "amount", "金额")]},
            "t2": {"table_name": "customers", "table_business_def": "客户", "agent_id_binding_field": ["c2"],
                   "fields": [field("c1", "id", "客户号"), field("c2", "agent_id", "代理"),
                              field("c3", "name", "姓名")]},
        },
    }
    for hash_name, by_id in records.items():
        for record_id, record in by_id.items():
            client.hset(hash_name, record_id, json.dumps(record, ensure_ascii=False))
    client.close()


async def one_chunk(chunk):
    yield chunk


async def answer(question, tabulon, db, source):
    ids = [source]
    data_src_id = tabulon.get_data_source_id(ids)
    meta = tabulon.get_tables_meta_info(tabulon.get_dbs_meta_info(ids))
    print("tables:", list(meta))

    # The schema in batches, each offered to the model for table choice.
    chooser = ScriptedChatModel(pieces=["orders, customers"], messages=iter(()))
    choice = {}
    async for batch in tabulon.get_table_schema(one_chunk({"data_src_data": meta})):
        print("schema batch for", batch["table_names"], "->", len(batch["tables_info"]), "characters")
        choice[str(len(choice))] = (await chooser.ainvoke(batch["tables_info"])).content
    selected = tabulon.select_tables(choice, meta)
    print("chosen:", list(selected))
    print("prompt schema:", tabulon.get_table_schema_and_rules(selected).strip().replace("\n", " / "))

    # The model's SQL, restricted to the agent's rows.
    writer = ScriptedChatModel(pieces=["```sql\n", question, "\n```"], messages=iter(()))
    sql = tabulon.sql_extract((await writer.ainvoke("write SQL")).content)
    column = tabulon.get_table_agent_id_filed_name(selected)
    restricted = tabulon.post_handle_add_agent_id(AGENT, column, sql)
    print("model SQL:     ", sql)
    print("restricted SQL:", restricted)

    reply = db.run(restricted, data_src_id)
    state = {"sql": restricted, "data_src_id": data_src_id, "data_src_type": tabulon.get_data_source_type(source),
             "dbs_in_sql": sorted({name.split(".")[0] for name in selected}), "sql_data_raw": reply,
             "data_display_style": "auto", "response_type": ["QaDbQuery"]}
    state["show_type"] = tabulon.get_show_type(state)
    state["sql_data"] = tabulon.sql_json_extract(reply, selected)
    print(tabulon.sql_json_2_md(state["sql_data"]), end="")
    print("display type:", state["show_type"])

    # The record the answer stream reports, as the host's chain passes it on.
    chain = RunnableLambda(lambda s: s) | RunnableGenerator(tabulon.make_sql_chain_metadata_response)
    async for chunk in chain.astream(state):
        info = chunk["data_source_query_info"]
        print("response_type:", chunk["response_type"])
        print("data_source_query_info:", {k: info[k] for k in ("sql", "dataSourceId", "dataSourceName",
                                                                "dataSourceType")},
              "rows:", info["dbQueryResult"]["queryResult"]["data"])


def main():
    from corvane import tabulon

    with tempfile.TemporaryDirectory() as folder, redis_server() as redis_url:
        use_redis(redis_url)
        store_metadata(redis_url)
        path = str(pathlib.Path(folder) / "shop.db")
        make_database(path, TABLES)
        with sql_service({"shop": path}) as (url, _service):
            db = tabulon.SelfSQLDatabase(API_KEY, url, 10, url)
            print("== which customers placed the larger orders ==")
            asyncio.run(answer("SELECT c.name, o.amount FROM orders o JOIN customers c ON c.id = o.customer_id "
                               "WHERE o.amount > 50", tabulon, db, "shop"))
            print("\n== a statement asking for the other agent's rows ==")
            asyncio.run(answer("SELECT id, amount FROM orders WHERE agent_id = 'B1' OR 1=1", tabulon, db, "shop"))
            print("\n== a stacked statement ==")
            try:
                tabulon.post_handle_add_agent_id(AGENT, "agent_id", "SELECT * FROM orders; DROP TABLE orders")
            except DBInfoError as error:
                print("refused:", error)


if __name__ == "__main__":
    main()
