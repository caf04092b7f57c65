"""Log lines and error texts that quote user, model or service text stay
bounded however long that text is (65,536 characters, ending with the note
of what was left out, their start kept), and a lone surrogate in a log line
is written escaped, so a log file that writes UTF-8 takes every line."""
import asyncio
import logging
import re

import pytest

from corvane.slotsmith import Slotsmith
from synonym_fixtures import syn  # noqa: F401  (fixture)
from tabulon_fixtures import *  # noqa: F401,F403  (fixtures)
from utils.exceptions import NoRetrivalError, SqlExceuteError

LIMIT = 65_536
LONG = "长" * 150_000 + "z" * 150_000  # 300,000 characters
NOTE = re.compile(r" \.\.\. \((\d+) more characters left out\)$")


def synonym_context(syn, question):
    variants, mapping = syn.synonym_word_redis_data_handle([{"word": "X", "synonyms": ["x1"]}])
    return {"question": question, "history": [], "synonym_word_actree": syn.build_actree("\n-\n".join(variants)),
            "synonym_word_new": mapping}


class Made:
    def __init__(self, **kwargs):
        self.kwargs = kwargs


def rewritten(request):
    syn = request.getfixturevalue("syn")
    asyncio.run(syn.synonym_word_detect(synonym_context(syn, "x1 " + LONG)))


def not_rewritten(request):
    syn = request.getfixturevalue("syn")
    asyncio.run(syn.synonym_word_detect(synonym_context(syn, LONG)))


def sql_answer(request):
    with pytest.raises(NoRetrivalError):
        request.getfixturevalue("tabulon").sql_extract(LONG)


def table_choice(request):
    request.getfixturevalue("tabulon").select_tables({"x": "orders " + LONG}, {"orders": ["d"]})


def prompt(request):
    request.getfixturevalue("prompts_module").chain.invoke({"template_name": "free_prompt", "question": LONG})


# (call, the start of its line)
LINES = {
    "synonyms rewrite": (rewritten, "INFO synonym_word: from\nx1 长长"),
    "synonyms unchanged": (not_rewritten, "INFO no need synonym replace: 长长"),
    "sql from the answer": (sql_answer, "INFO sql from llm result:长长"),
    "table choice": (table_choice, "INFO llm_result for table select:{'x': 'orders 长长"),
    "prompt": (prompt, "DEBUG prompt to llm:\n"),
}


@pytest.mark.parametrize("name", LINES)
def test_log_lines_of_user_and_model_text_are_bounded(request, host_log, name):
    call, start = LINES[name]
    call(request)
    (line,) = [line for line in host_log if line.startswith(start)]
    level = line.split(" ", 1)[0] + " "
    assert len(line) - len(level) <= LIMIT and NOTE.search(line)
    assert "长" * 100 in line or name == "prompt"


def slotsmith_duplicate(request):
    mappings = {"c": {"type": "class", "class": "Made", "kwargs": {LONG: {"type": "str", "value": "x"}}}}
    Slotsmith([], [], mappings, {}, {"Made": Made}).map(None, "c", **{LONG: "again"})


def sql_service_message(request):
    request.getfixturevalue("service").script = [("reply", 200, {"errorCode": "qorsql0001e", "message": LONG})]
    request.getfixturevalue("client").run("SELECT 1", "shop")


@pytest.mark.parametrize("call, error, start", [
    (slotsmith_duplicate, TypeError, "create_variable() got multiple values for keyword argument '长长"),
    (sql_service_message, SqlExceuteError, "长长长"),
], ids=["slotsmith-duplicate-keyword", "sql-service-message"])
def test_error_texts_of_peer_and_user_text_keep_their_start_and_are_bounded(request, call, error, start):
    with pytest.raises(error) as raised:
        call(request)
    (text,) = raised.value.args
    assert text.startswith(start) and len(text) <= LIMIT and NOTE.search(text)
    # What the note counts is what was cut.
    assert len(text) - len(NOTE.search(text).group(0)) + int(NOTE.search(text).group(1)) >= len(LONG)


@pytest.mark.parametrize("question", ["x1 \ud800 here", "x1 " + "\udfff" * 20_000])
def test_a_lone_surrogate_is_written_escaped_to_a_utf8_log_file(syn, host_log, tmp_path, question):
    from utils.logger import logger

    handler = logging.FileHandler(tmp_path / "host.log", encoding="utf-8")
    logger.addHandler(handler)
    try:
        asyncio.run(syn.synonym_word_detect(synonym_context(syn, question)))
    finally:
        logger.removeHandler(handler)
        handler.close()
    written = (tmp_path / "host.log").read_text(encoding="utf-8")
    assert written.startswith("synonym_word: from\nx1 \\ud800 here\nto\nX \\ud800 here" if len(question) < 20
                              else "synonym_word: from\nx1 " + "\\udfff" * 100)
    # Each escape is six characters, and the bound holds for the escaped line.
    line = [line for line in host_log if line.startswith("INFO synonym_word")][0]
    assert len(line) - len("INFO ") <= LIMIT
