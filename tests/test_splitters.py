"""The splitter chain, the splitting step and the chunk metadata, with the
host's token splitter."""
import json

import pytest
from langchain_core.documents import Document

from ingest_config import SEPARATORS
from ingest_fixtures import modules, splitters  # noqa: F401

TEXT = ("第一段讲加载器。它按扩展名选择。\n\n第二段讲切分器。它按分隔符切分文本。\n"
        "The third paragraph is English text that runs on for a while so that it needs a split of its own.")


def docs():
    return [Document(page_content=TEXT, metadata={"source": "a.md"})]


def test_the_default_splitter_splits_with_the_configured_settings(splitters, host_log):
    request = {"docs": docs(), "splitter_name": "ignored", "chunk_size": 1000}
    chunks = splitters.splitter.invoke(request)["docs"]
    # The configured chunk size item replaces the request's entry.
    assert len(chunks) > 2 and all(len(c.page_content) < len(TEXT) for c in chunks)
    assert all(c.metadata == {"source": "a.md"} for c in chunks)
    assert request == {"docs": request["docs"], "splitter_name": "ignored", "chunk_size": 1000}
    assert "INFO splitter separators load from yaml is ['\\n\\n', '\\n', '。', '。']" in host_log


def test_run_configuration_values_reach_the_splitter(splitters, monkeypatch):
    seen = []
    monkeypatch.setattr(splitters, "splitter_class_def",
                        lambda inputs, config: seen.append((dict(inputs), config)) or [])
    request = {"docs": [], "chunk_size": 5}
    splitters.splitter.invoke(request, {"configurable": {"chunk_size": "12", "keep_separator": "start",
                                                         "splitter_name": "RecursiveCharacterTextSplitterByToken"}})
    splitters.splitter.invoke(request)
    (first, key), (second, _) = seen
    assert key == "RecursiveCharacterTextSplitterByToken"
    assert list(first) == ["docs", "chunk_size", "splitter_name", "separators", "chunk_overlap", "keep_separator"]
    assert (first["chunk_size"], first["keep_separator"], first["splitter_name"]) == (12, "start", key)
    assert (second["chunk_size"], second["keep_separator"], second["splitter_name"]) == (30, "end", "auto")
    assert first["separators"] == SEPARATORS


def test_the_external_splitter_is_a_placeholder(splitters):
    result = splitters.splitter.invoke({"docs": docs()}, {"configurable": {"splitter_type": "external"}})
    assert [(d.page_content, d.metadata) for d in result["docs"]] == [("", {})]


@pytest.mark.parametrize("config, error", [
    ({"splitter_name": "nope"}, ValueError),  # no such alternative
    ({"splitter_name": "CharacterTextSplitter"}, KeyError),  # configured, but no class of that name
])
def test_splitter_name_faults(splitters, config, error):
    with pytest.raises(error):
        splitters.splitter.invoke({"docs": docs()}, {"configurable": config})


@pytest.mark.parametrize("config", [{"splitter_type": "External"}, {"splitter_type": ""}, {}])
def test_other_splitter_types_split(splitters, config):
    assert splitters.check_splitter_type({}, {"configurable": config}) is False
    assert len(splitters.splitter.invoke({"docs": docs()}, {"configurable": config})["docs"]) > 2


def test_a_splitter_without_items_is_the_splitting_step_alone(splitters):
    from typing import List

    bare = splitters.splitter_chains["CharacterTextSplitter"]
    assert (bare.InputType, bare.OutputType) == (List[Document], List[Document])
    assert list(splitters.splitter_chains) == ["RecursiveCharacterTextSplitterByToken", "CharacterTextSplitter"]


def test_route(splitters):
    assert splitters.route({"splitter_name": "auto"}) == "RecursiveCharacterTextSplitterByToken"
    assert splitters.route({"splitter_name": "X"}) == "X"
    with pytest.raises(KeyError):
        splitters.route({})


class Recorder:
    """A splitter class that records its keywords and hands the documents back."""

    def __init__(self, **kwargs):
        self.kwargs = kwargs
        Recorder.made.append(kwargs)

    def split_documents(self, documents):
        return documents


@pytest.fixture
def recorder(splitters, monkeypatch):
    Recorder.made = []
    monkeypatch.setitem(splitters.splitter_classes, "RecursiveCharacterTextSplitterByToken", Recorder)
    return Recorder.made


def split(splitters, inputs):
    return splitters.splitter_class_def(inputs, "RecursiveCharacterTextSplitterByToken")


CONFIGURED = ["\n\n", "\n", "。", "。"]


# "\q" is no escape: the interpreter's codec keeps it and warns.
@pytest.mark.filterwarnings("ignore:invalid escape sequence")
@pytest.mark.parametrize("separators, expected, line", [
    (SEPARATORS, CONFIGURED, "INFO splitter separators load from yaml is " + repr(CONFIGURED)),
    ("", CONFIGURED, "INFO splitter separators load from yaml is " + repr(CONFIGURED)),
    (None, CONFIGURED, "INFO splitter separators load from yaml is " + repr(CONFIGURED)),
    # The same array written differently is the request's own.
    (json.dumps(["\\n\\n", "\\n", "。", "\\u3002"], indent=1), CONFIGURED + [" ", ""],
     "INFO input splitter separators  is " + repr(["\\n\\n", "\\n", "。", "\\u3002", " ", ""])),
    (json.dumps(["\n", "\\t", "\\\\", "\\x41", "\\101", "\\N{IDEOGRAPHIC FULL STOP}", "\\q", "\\。", "\U0001F600"]),
     ["\n", "\t", "\\", "A", "A", "。", "\\q", "\\u3002", "\U0001F600", " ", ""], None),
])
def test_separators_from_the_configuration_or_the_request(splitters, recorder, host_log, separators, expected, line):
    inputs = {"splitter_name": "auto", "docs": ["d"], "separators": separators}
    if separators is None:
        del inputs["separators"]
    assert split(splitters, inputs) == ["d"]
    assert recorder[0]["separators"] == expected
    if line:
        assert [entry for entry in host_log if "separators" in entry] == [line]
    assert "splitter_name" not in inputs


@pytest.mark.parametrize("separators, error", [
    ("not json", json.JSONDecodeError),
    (7, TypeError),
    (json.dumps({"a": 1}), AttributeError),
    (json.dumps([1]), AttributeError),
    (json.dumps(["ends in \\"]), UnicodeDecodeError),
    (json.dumps(["\\x4"]), UnicodeDecodeError),
    (json.dumps(["\\N{NO SUCH NAME}"]), UnicodeDecodeError),
])
def test_bad_separators(splitters, recorder, separators, error):
    with pytest.raises(error):
        split(splitters, {"splitter_name": "auto", "docs": [], "separators": separators})
    assert recorder == []


@pytest.mark.parametrize("inputs, size, overlap", [
    ({}, 30, 5),
    ({"chunk_size": None}, None, 5),
    ({"chunk_size": 7, "chunk_overlap": 2}, 7, 2),
])
def test_chunk_size_and_overlap(splitters, recorder, inputs, size, overlap):
    split(splitters, dict(inputs, splitter_name="auto"))
    assert (recorder[0]["chunk_size"], recorder[0]["chunk_overlap"]) == (size, overlap)
    assert recorder[0]["keep_separator"] == "end"


def test_later_items_win_and_null_items_are_skipped(splitters, recorder, monkeypatch):
    from configs import Parameters

    monkeypatch.setattr(splitters, "default_splitter_config", Parameters({"RecursiveCharacterTextSplitterByToken": {
        "configs": [{"name": "separators", "default": "[]"}, {"name": "strip_whitespace", "default": False}, None,
                    {"name": "strip_whitespace", "default": True}]}}))
    split(splitters, {"splitter_name": "auto", "docs": None})
    assert recorder == [{"separators": [], "strip_whitespace": True, "chunk_size": 400, "chunk_overlap": 50}]


def test_splitting_step_errors(splitters, recorder, host_log):
    inputs = {"docs": []}
    with pytest.raises(KeyError, match="splitter_name"):
        split(splitters, inputs)
    assert any("separators" in line for line in host_log)  # logged before the failure
    with pytest.raises(KeyError, match="CharacterTextSplitter"):
        splitters.splitter_class_def({"splitter_name": "x", "docs": []}, "CharacterTextSplitter")
    # The caller's mapping lost its splitter_name: a second call fails.
    inputs = {"splitter_name": "auto", "docs": []}
    split(splitters, inputs)
    with pytest.raises(KeyError, match="splitter_name"):
        split(splitters, inputs)
