"""make_user_filter: the conditions it sends, and what the stand-in
database admits under them."""
import pytest

from holm_vik_client.filters import compile_filter
from retriever_fixtures import *  # noqa: F401,F403  (fixtures)

RESOURCES = ["qa", "q", "q_e", "doc", "website"]
PUBLIC = [-1]


def anyof(key, values):
    return {"key": key, "match": {"any": values}}


def build(rv, tags=([-1],), org=(-1,), custom=([-1],), kvs=None, allow=(), deny=(), files=None):
    return rv.make_user_filter([list(t) for t in tags], list(org),
                               None if custom is None else [list(c) for c in custom],
                               {} if kvs is None else kvs, list(allow), list(deny), files)


def access(f):
    return f.must[0]["should"]


def test_defaults_give_the_public_and_untagged_checks(rv):
    f = build(rv)
    assert f.must == [{"should": []}]
    assert f.should == [
        anyof("metadata.tags[]", [-1]), {"is_null": {"key": "metadata.tags"}},
        {"key": "metadata.tags", "values_count": {"gte": 0, "lte": 0}}, anyof("metadata.org[]", [-1]),
        {"must": [{"key": "metadata.tags", "values_count": {"lte": 1, "gte": 1}},
                  {"should": [{"must": [anyof("metadata.tags[]", [-1])]}]}]},
    ]
    assert f.must_not == [{"key": "metadata.enabled", "match": {"value": False}},
                          anyof("metadata.data_type", ["trash"])]


@pytest.mark.parametrize("org, clause", [
    ([-1], None),
    ([], None),
    ([5, -1], {"must_not": [anyof("metadata.data_type", RESOURCES)],
               "should": [anyof("metadata.org", [5, -1]), anyof("metadata.org", [-1])]}),
    (["-1"], {"must_not": [anyof("metadata.data_type", RESOURCES)],
              "should": [anyof("metadata.org", ["-1"]), anyof("metadata.org", [-1])]}),
])
def test_org_clause(rv, org, clause):
    assert access(build(rv, org=org)) == ([clause] if clause else [])


def test_allow_inside_deny_gets_a_corner_clause(rv):
    f = build(rv, allow=["/a/b/c", "/a/bc"], deny=["/a/b"])
    allow_clause, corner = access(f)
    assert allow_clause == {"must": [anyof("metadata.data_type", RESOURCES), anyof("metadata.ancestors[]", ["c", "bc"]),
                                     {"must_not": [anyof("metadata.ancestors[]", ["b"])]}]}
    # The prefix test works on the texts, so /a/bc counts as inside /a/b.
    assert corner == {"must": [anyof("metadata.data_type", RESOURCES),
                               {"key": "metadata.ancestors[]", "match": {"except": []}},
                               anyof("metadata.ancestors[]", ["c", "bc"])]}


def test_deny_only_and_duplicated_deny(rv):
    (deny_only,) = access(build(rv, deny=["/x/y"]))
    assert deny_only == {"must": [anyof("metadata.data_type", RESOURCES),
                                  {"must_not": [anyof("metadata.ancestors[]", ["y"])]}]}
    clauses = access(build(rv, allow=["/d/in"], deny=["/d", "/e", "/d"]))
    assert len(clauses) == 2
    assert clauses[1]["must"][1:] == [{"key": "metadata.ancestors[]", "match": {"except": ["e"]}},
                                      anyof("metadata.ancestors[]", ["in", "in"])]


@pytest.mark.parametrize("path, path_id", [
    ("/a/b/c", "c"), ("  /a/b/c \n", "c"), ("a/b/", ""), ("/a/ b", " b"), ("plain", "plain"),
    ("\u3000/x/y\u3000", "y"), ("/x/\ud800", "\ud800"), ("/x/y\u00a0", "y"),
])
def test_path_ids(rv, path, path_id):
    (clause,) = access(build(rv, allow=[path]))
    assert clause["must"][1] == anyof("metadata.ancestors[]", [path_id])


@pytest.mark.parametrize("custom, kvs, files, must", [
    (None, None, None, []),
    ([[-1]], {}, [], []),
    ([], None, None, []),
    ([[-1], [3]], None, None, [anyof("metadata.custom_tags[]", [-1]), anyof("metadata.custom_tags[]", [3])]),
    (None, {"color": ["single", "red"], 7: ["multi", 2]}, None,
     [{"key": "metadata.properties.color", "match": {"text": "red"}}, anyof("metadata.properties.7", [2])]),
    (None, None, ["f1", "f2"], [anyof("metadata.doc_file_id", ["f1", "f2"])]),
])
def test_narrowing_conditions(rv, custom, kvs, files, must):
    assert build(rv, custom=custom, kvs=kvs, files=files).must[1:] == must


def test_tag_groups_make_one_clause_per_size(rv):
    clauses = build(rv, tags=[[1, 2], [3]]).should[4:]
    assert [c["must"][0]["values_count"] for c in clauses] == [{"lte": 1, "gte": 1}, {"lte": 2, "gte": 2}]
    assert clauses[0]["must"][1]["should"] == [{"must": [anyof("metadata.tags[]", [1, 2])]},
                                               {"must": [anyof("metadata.tags[]", [3])]}]
    assert clauses[1]["must"][1]["should"] == [{"must": [anyof("metadata.tags[]", [1, 2]),
                                                         anyof("metadata.tags[]", [3])]}]
    assert len(build(rv, tags=[]).should) == 4
    combos = build(rv, tags=[[i] for i in range(5)]).should[4:]
    assert [len(c["must"][1]["should"]) for c in combos] == [5, 10, 10, 5, 1]


def test_tag_groups_are_bounded_by_a_setting(rv, monkeypatch):
    assert rv.max_tag_groups == 16
    with pytest.raises(ValueError, match=r"^17 tag groups exceed the limit max_tag_groups \(16\)$"):
        build(rv, tags=[[i] for i in range(17)])
    monkeypatch.setattr(rv, "max_tag_groups", 2)
    assert len(build(rv, tags=[[1], [2]]).should) == 4 + 2
    with pytest.raises(ValueError, match=r"^3 tag groups exceed the limit max_tag_groups \(2\)$"):
        build(rv, tags=[[1], [2], [3]])


@pytest.mark.parametrize("allow, deny, text", [
    ([5], [], "allow entry 5 is not text (int)"),
    (["/a"], [None], "deny entry None is not text (NoneType)"),
])
def test_path_entries_must_be_text(rv, allow, deny, text):
    with pytest.raises(TypeError) as e:
        build(rv, allow=allow, deny=deny)
    assert str(e.value) == text


def test_configuration_errors(rv, monkeypatch):
    with pytest.raises(IndexError):
        build(rv, kvs={"k": ["single"]})
    monkeypatch.setattr(rv, "mappings", [])
    with pytest.raises(KeyError, match="'QA'"):
        build(rv)


def test_arguments_are_left_unchanged(rv):
    tags, org, allow = [[1], [2]], [5], ["/a/b"]
    f = rv.make_user_filter(tags, org, [[3]], {"k": ["single", "v"]}, allow, ["/a"], ["f"])
    assert (tags, org, allow) == ([[1], [2]], [5], ["/a/b"])
    assert rv.make_user_filter(tag_groups=tags, org=org, custom_tags=None, retriever_doc_kvs=None, allow=[],
                               deny=[]).must == [{"should": [{"must_not": [anyof("metadata.data_type", RESOURCES)],
                                                              "should": [anyof("metadata.org", [5]),
                                                                         anyof("metadata.org", [-1])]}]}]
    assert f.must[0]["should"]


# What the stand-in database admits under a real filter: the rules the
# filter relies on.

def admits(f, **metadata):
    return compile_filter(f)(0, {"page_content": "", "metadata": metadata})


USER = dict(tags=[[1], [2]], org=[5], allow=["/r/a", "/r/x/in"], deny=["/r/x"])


@pytest.mark.parametrize("metadata, admitted", [
    # an empty access `should` passes (no org, allow or deny clause applies)
    (dict(), True),
    # untagged chunks: no field, null, an empty list (a missing field counts 0 values)
    (dict(data_type="note", org=[5]), True),
    (dict(data_type="note", org=[5], tags=None), True),
    (dict(data_type="note", org=[5], tags=[]), True),
    # "metadata.org" matches the elements of the array
    (dict(data_type="note", org=[7, 5], tags=[1]), True),
    (dict(data_type="note", org=[7], tags=[1]), False),
    # tag check: exactly m tags, each group sharing one
    (dict(data_type="note", org=[5], tags=[1, 2]), True),
    (dict(data_type="note", org=[5], tags=[1, 3]), False),
    (dict(data_type="note", org=[5], tags=[-1, 9]), True),
    # "-1" is not -1
    (dict(data_type="note", org=[5], tags=["-1"]), False),
    # resources through paths; an allowed path inside a denied one (except on
    # an array holds when none of its elements is listed)
    (dict(data_type="doc", ancestors=["r", "a"], tags=[1]), True),
    (dict(data_type="doc", ancestors=["r", "x", "in"], tags=[1]), True),
    (dict(data_type="doc", ancestors=["r", "x"], tags=[1]), False),
    (dict(data_type="doc", ancestors=["r", "b"], tags=[1]), False),
    # switched off, excluded type
    (dict(data_type="note", org=[5], tags=[1], enabled=False), False),
    (dict(data_type="trash", org=[5], tags=[1]), False),
])
def test_the_database_admits_what_the_user_may_see(rv, metadata, admitted):
    user = dict(USER) if metadata else dict(USER, org=[-1], allow=[], deny=[])
    f = build(rv, **user)
    assert admits(f, **metadata) is admitted
