"""Importing corvane.tabulon binds its names in order and reads nothing: no
configuration, no Redis, no service."""
import inspect
import os
import pathlib
import subprocess
import sys

from services import free_port

ROOT = pathlib.Path(__file__).resolve().parent.parent

NAMES = ["os", "re", "json", "requests", "Optional", "List", "redis_hget", "get_redis_data", "logger",
         "SqlExceuteError", "DBAPIError", "DBTimeoutError", "DBInfoError", "NoRetrivalError", "get_now_time",
         "get_global_config_info", "SelfSQLDatabase", "select_tables", "get_data_srcs_info", "get_dbs_meta_info",
         "get_sql_related_filed_info", "get_sql_related_db_info", "get_tables_meta_info", "get_data_source_id",
         "reget_data_source_id", "get_data_source_id_from_recall", "get_data_source_name", "get_data_source_type",
         "get_tables_meta_info_from_recall", "get_table_schema_and_rules", "get_table_schema",
         "get_table_agent_id_filed_name", "is_sql_statement", "sql_extract", "get_show_type",
         "post_handle_add_agent_id", "make_sql_chain_metadata_response", "sql_json_extract", "sql_json_2_md"]


def test_import_binds_in_order_and_reads_nothing():
    # No configuration file, and Redis at an address where nothing listens.
    env = {k: v for k, v in os.environ.items() if not k.startswith(("PYTHON", "CORVANE_"))}
    env.update(PYTHONPATH="host", CORVANE_REDIS_URL=f"redis://127.0.0.1:{free_port()}/0")
    code = "import corvane.tabulon as t; print(' '.join(n for n in vars(t) if not n.startswith('_')))"
    proc = subprocess.run([sys.executable, "-W", "ignore", "-c", code], cwd=ROOT, env=env, capture_output=True,
                          text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == NAMES


def test_function_kinds():
    from corvane import tabulon

    generators = {"get_table_schema", "make_sql_chain_metadata_response"}
    for name in NAMES[NAMES.index("select_tables"):]:
        function = getattr(tabulon, name)
        assert inspect.isfunction(function) and inspect.isasyncgenfunction(function) == (name in generators)
    assert str(inspect.signature(tabulon.get_table_agent_id_filed_name)) == "(tables_meta_info) -> 'str'"
    assert list(inspect.signature(tabulon.SelfSQLDatabase.run).parameters) == [
        "self", "sql", "data_source_id", "sql_config_limit", "sql_config_offset", "cookie", "type"]
