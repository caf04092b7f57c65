"""make_user_filter against generated users and chunks: the chunks that the
stand-in vector database lets through under the filter are exactly those a
short reference of the user-rights rules keeps, and never one more.

Users get tag groups, organisations, custom-tag groups, property values,
files and allowed and denied paths (some denied paths cut out of allowed
ones); values mix integers, texts and the odd True, the public marker as -1
and as "-1"; paths carry ASCII and unicode white space, a zero-width space
(which is not white space) and lone surrogates. Each chunk's fields, any of
them now and then missing or null, take mostly the user's own values, so
that every rule is met as often as missed. Examples are drawn from a fixed
seed, so every run checks the same users."""
import random

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from holm_vik_client.http.models import Distance, VectorParams
from retriever_fixtures import *  # noqa: F401,F403  (fixtures)

RESOURCES = ["qa", "q", "q_e", "doc", "website"]
COLLECTION = "rights"

VALUES = [-1, "-1", 1, 2, 3, "1", " 1", "a\u3000", "\ud800", True]
SEGMENTS = ["a", "b", "bc", " b", "", "x y", "\ud800", "\udc00", "\ud83d\ude00", "\u00e9", "\u200bb"]
# Every character the interpreter counts as white space, and one it does not.
SPACES = ["", "\u200b"] + [chr(c) for c in range(0x3001) if chr(c).isspace()]
TEXTS = ["", "red", "re", "dark red", "\ud800", "\u00e9t\u00e9"]
PROPERTY_KEYS = ["color", 7, "7", " k", "\u8272", "\udfff"]
FILES = ["f1", "f2", 1, "1"]
PROPERTY_VALUES = TEXTS + [1, -1, "1"]

EXCLUDED = [None, [], ["trash"], ["trash", "note"]]


class Draw:
    """A user, and chunks drawn mostly from that user's own values, from one
    seeded generator: plain draws keep a thousand users with a dozen chunks
    each within seconds."""

    def __init__(self, seed):
        self.rng = random.Random(seed)

    def pick(self, options):
        return self.rng.choice(options)

    def chance(self, p):
        return self.rng.random() < p

    def some(self, draw, most):
        return [draw() for _ in range(self.rng.randrange(most + 1))]

    def near(self, own, others):
        """Mostly one of the user's own values, so that chunks match."""
        return self.pick(own) if own and self.chance(0.6) else self.pick(others)

    def value(self):
        return self.pick(VALUES)

    def group(self):
        return self.some(self.value, 2)

    def path(self):
        segments = self.some(lambda: self.pick(SEGMENTS), 2) + [self.pick(SEGMENTS)]
        return (self.pick(SPACES) + self.pick(["", "/"]) + "/".join(segments) + self.pick(["", "", "/"])
                + self.pick(SPACES))

    def property_entry(self):
        if self.chance(0.5):
            return ["single", self.pick(TEXTS)]
        return [self.pick(["multi", "Single", "", None]), self.pick(PROPERTY_VALUES)]

    def user(self):
        allow, deny = self.some(self.path, 3), self.some(self.path, 2)
        # Denied paths around allowed ones: cut anywhere, even inside a
        # surrogate pair.
        if allow and self.chance(0.5):
            inside = self.pick(allow)
            deny.insert(self.rng.randrange(len(deny) + 1), inside[:self.rng.randrange(len(inside) + 1)])
        return {
            "tag_groups": self.some(self.group, 4),
            "org": self.some(self.value, 3),
            "custom_tags": self.pick([None, [[-1]], self.some(self.group, 2)]),
            "retriever_doc_kvs": self.pick([None, {self.pick(PROPERTY_KEYS): self.property_entry()
                                                   for _ in range(self.rng.randrange(3))}]),
            "allow": allow,
            "deny": deny,
            "doc_file_ids": self.pick([None, self.some(lambda: self.pick(FILES), 2)]),
        }

    def chunk(self, u):
        tags = [v for g in u["tag_groups"] for v in g]
        ids = [path_id(p) for p in u["allow"] + u["deny"]]
        kvs = u["retriever_doc_kvs"] or {}

        def properties():
            out = {}
            for key, (mode, wanted) in kvs.items():
                if self.chance(0.8):
                    near = ["dark " + wanted, wanted + "er"] if mode == "single" else [wanted]
                    out[str(key)] = self.near(near, PROPERTY_VALUES)
            return out

        fields = {
            "enabled": lambda: self.pick([True, False, None, 0]),
            "data_type": lambda: self.pick(RESOURCES * 2 + ["note", "trash", None]),
            "tags": lambda: self.pick([None, self.some(lambda: self.near(tags, VALUES), 3)]),
            "org": lambda: self.pick([None, self.some(lambda: self.near(u["org"], VALUES), 2)]),
            "ancestors": lambda: self.some(lambda: self.near(ids, SEGMENTS + ["x", "b\u3000"]), 3),
            "custom_tags": lambda: [self.near(g, VALUES) for g in u["custom_tags"] or []] + self.some(self.value, 1),
            "properties": properties,
            "doc_file_id": lambda: self.near(u["doc_file_ids"], FILES),
        }
        return {name: draw() for name, draw in fields.items() if self.chance(0.85)}


# ---- the reference ----

def same(a, b):
    # The database tells values apart by kind: 1, "1" and True differ.
    return type(a) is type(b) and a == b


def values(fields, name):
    v = fields.get(name)
    return [] if v is None else v if isinstance(v, list) else [v]


def has_any(fields, name, listed):
    return any(same(v, t) for v in values(fields, name) for t in listed)


def path_id(text):
    return text.strip().split("/")[-1]


def may_see(u, md, excluded):
    if md.get("enabled") is False or has_any(md, "data_type", excluded or []):
        return False

    resource = has_any(md, "data_type", RESOURCES)
    allowed, denied = [path_id(p) for p in u["allow"]], [path_id(p) for p in u["deny"]]
    access = []
    if u["org"] and u["org"][0] != -1:
        access.append(not resource and has_any(md, "org", u["org"] + [-1]))
    if u["allow"]:
        access.append(resource and has_any(md, "ancestors", allowed) and not has_any(md, "ancestors", denied))
    elif u["deny"]:
        access.append(resource and not has_any(md, "ancestors", denied))
    for d in u["deny"]:
        inside = [path_id(a) for a in u["allow"] if a.startswith(d)]
        others = [path_id(e) for e in u["deny"] if e != d]
        if inside:
            access.append(resource and not has_any(md, "ancestors", others) and has_any(md, "ancestors", inside))
    # With no clause at all the access group is an empty "should", which the
    # database lets pass.
    if access and not any(access):
        return False

    if u["custom_tags"] is not None and u["custom_tags"] != [[-1]]:
        if not all(has_any(md, "custom_tags", g) for g in u["custom_tags"]):
            return False
    for key, (mode, wanted) in (u["retriever_doc_kvs"] or {}).items():
        found = values(md.get("properties") or {}, str(key))
        if mode == "single":
            # The database's full-text match; the stand-in's is a substring test.
            if not any(isinstance(v, str) and wanted in v for v in found):
                return False
        elif not any(same(v, wanted) for v in found):
            return False
    if u["doc_file_ids"] and not has_any(md, "doc_file_id", u["doc_file_ids"]):
        return False

    n = len(values(md, "tags"))
    if n == 0 or has_any(md, "tags", [-1]) or has_any(md, "org", [-1]):
        return True
    # n tags, and some n of the user's groups (by position) each share one.
    return n <= sum(has_any(md, "tags", g) for g in u["tag_groups"])


# ---- the property ----

def stored(client, chunks):
    client.delete_collection(COLLECTION)
    client.create_collection(COLLECTION, VectorParams(size=1, distance=Distance.COSINE))
    client.upsert(COLLECTION, [{"id": i, "vector": [1.0], "payload": {"page_content": "", "metadata": md}}
                               for i, md in enumerate(chunks)])


def shown(rv, u, chunks, excluded):
    rv.mappings["exclude"]["value"] = excluded
    stored(rv.client, chunks)
    records, _ = rv.client.scroll(COLLECTION, scroll_filter=rv.make_user_filter(**u), limit=len(chunks) + 1)
    return {r.id for r in records}


def check(rv, u, chunks, excluded):
    got = shown(rv, u, chunks, excluded)
    expected = {i for i, md in enumerate(chunks) if may_see(u, md, excluded)}
    assert not got - expected, ("shown but not theirs", u, [chunks[i] for i in sorted(got - expected)])
    assert got == expected, ("theirs but hidden", u, [chunks[i] for i in sorted(expected - got)])


USER = dict(tag_groups=[[1]], org=[5], custom_tags=None, retriever_doc_kvs=None, allow=[], deny=[],
            doc_file_ids=None)


@pytest.mark.parametrize("allow, deny, ancestors", [
    # surrogates stay apart, in path ids and in the prefix test
    (["/\ud800/\udc00"], ["/\ud800"], [["\ud800"], ["\udc00"], ["\ud800\udc00"], ["\ud83d\ude00"]]),
    (["/a/\ud83d\ude00"], ["/a/\ud83d"], [["\ud83d\ude00"], ["\ud83d"], ["a"]]),
    (["/\ud800/b"], ["/\udc00"], [["b"], ["\udc00", "b"], ["\ud800", "b"]]),
    # white space around the whole text goes, inside the last segment it stays
    (["\u3000/a/ b\u2005", "/a/b\x85/"], ["\xa0/a"], [[" b"], ["b"], [""], ["b\x85"], ["a"]]),
    (["\u200b/a/b\u200b"], [], [["b\u200b"], ["b"]]),
])
def test_paths_with_odd_texts(rv, allow, deny, ancestors):
    check(rv, dict(USER, allow=allow, deny=deny), [dict(data_type="doc", ancestors=a) for a in ancestors], None)


@settings(max_examples=1000, deadline=None, derandomize=True, database=None,
          suppress_health_check=list(HealthCheck))
@given(st.integers(min_value=0, max_value=2**64))
def test_the_store_shows_exactly_the_chunks_the_user_may_see(rv, seed):
    draw = Draw(seed)
    u = draw.user()
    check(rv, u, [draw.chunk(u) for _ in range(12)], draw.pick(EXCLUDED))
