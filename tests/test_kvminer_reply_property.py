"""The model's reply as kvminer reads it, against plain reference code.

Replies of the shapes a model writes (a json fence, a plain fence, a bare
object, doubled braces) and of the shapes it should not (unclosed, nested
and repeated fences, another tag, fences inside the values, stray text, lone
surrogates, values that are not text, fields nobody defined) either give
exactly what the reference gives or fail as it fails. Driven through the
published parse and shaping functions, and through the chain with the
stand-in chat model."""
import json

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from kvminer_fixtures import define, kv, model  # noqa: F401  (fixtures)

FENCE = "```"

# The application's fields: name -> type as stored (None: a record without one).
TYPES = {"city": "single", "year": "multi", "区域": "single", 'q"```': "tags", "bare": None}


# -- the reference ------------------------------------------------------------


def json_text(reply):
    """The text that should hold the object: inside the first json fence (up
    to the next fence, which a second json fence starts with), else between
    the first two plain fences, else the whole reply; trimmed, and doubled
    braces undone."""
    if FENCE + "json" in reply:
        part = reply.split(FENCE + "json")[1].split(FENCE)[0]
    elif FENCE in reply:
        part = reply.split(FENCE)[1]
    else:
        part = reply
    part = part.strip()
    if part.startswith("{{"):
        part = part[1:-1]
    return part.strip()


def reference(reply, types):
    """Field name -> (type, value): the non-blank values of defined fields,
    untrimmed, in the reply's order. A number or a boolean counts as the text
    JSON writes for it; null, a list or an object is no filter value and is
    left out, as is a field nobody defined."""
    decoded = json.loads(json_text(reply))
    if not decoded:
        return {}
    if not isinstance(decoded, dict):
        raise TypeError("not an object")
    out = {}
    for key, value in decoded.items():
        if isinstance(value, (bool, int, float)):
            value = json.dumps(value)
        if isinstance(value, str) and value.strip() and key in types:
            out[key] = (types[key], value)
    return out


def outcome(run, *args):
    """The result as ordered pairs, or the failure: its class, and for a
    decoding failure its text too (which says where in what text it failed)."""
    try:
        return list(run(*args).items())
    except (ValueError, TypeError) as exc:  # json.JSONDecodeError is a ValueError
        return type(exc), str(exc) if isinstance(exc, ValueError) else None


# -- the replies ----------------------------------------------------------------

TRICKY = ["```", "```json", "``", "{", "}", "{{", "}}", '"', "\\", "\n", " ", "\u3000", "json",
          "北京", "\ud800", "\udfff", "\ud83d\ude00", "😀", "\x00", "\x1c"]
# Any characters (lone surrogates among them), with the ones that matter here
# often enough to meet one another.
piece = st.one_of(st.text(st.characters(), max_size=4), st.sampled_from(TRICKY))
text = st.lists(piece, max_size=3).map("".join)
white = st.text(st.sampled_from(" \n\t\r\u3000\x1c\x85"), max_size=2)
# Non-blank text: a word, with anything around it.
filled = st.tuples(text, st.sampled_from(["北京", "2023", "x", "a```json b", "\ud800", "😀", '"', "{{x}}"]),
                   text).map("".join)
value = st.one_of(filled, filled, filled, text, st.sampled_from(["", " ", "\n\t", " 北京 "]),
                  st.one_of(st.integers(-(10**20), 10**20), st.floats(), st.booleans()),
                  st.one_of(st.none(), st.lists(text, max_size=2), st.dictionaries(st.sampled_from(list(TYPES)), text)))
# Field names, the one with a fence in it less often (it cuts any fenced
# reply), and now and then a name nobody defined (None stands for it).
key = st.sampled_from(["city", "year", "区域", "bare"] * 3 + ['q"```', None, None]).flatmap(
    lambda name: text if name is None else st.just(name))
# Other decodable text: falsy values give nothing, other values fail.
other_json = st.one_of(st.sampled_from(["{}", "[]", "null", "0", "false", '""', "[1]", '"text"', "3"]),
                       st.lists(text, max_size=2).map(json.dumps))


@st.composite
def json_object(draw):
    """Pairs; the text to decode: their object (keys may repeat: the last
    value wins, at the first place) written compact or indented, with or
    without escapes for non-ASCII, or now and then another JSON value; and
    that text as the reply shows it, sometimes in doubled braces."""
    pairs = draw(st.lists(st.tuples(key, value), min_size=1, max_size=4))
    ascii_only = draw(st.booleans())
    members = [json.dumps(k, ensure_ascii=ascii_only) + ": " + json.dumps(v, ensure_ascii=ascii_only)
               for k, v in pairs]
    # The values as the text holds them: escaped, a surrogate pair is one character.
    pairs = [(k, json.loads(json.dumps(v, ensure_ascii=ascii_only))) for k, v in pairs]
    written = "{" + ", ".join(members) + "}" if draw(st.booleans()) else "{\n  " + ",\n  ".join(members) + "\n}"
    how = draw(st.integers(0, 9))
    if how == 9:
        other = draw(other_json)
        return [], other, other
    return pairs, written, "{" + written + "}" if how == 1 else written


SHAPES = {
    "bare": lambda o, o2, b, a, s: s + o + s,
    "json fence": lambda o, o2, b, a, s: b + "```json" + s + o + s + "```" + a,
    "plain fence": lambda o, o2, b, a, s: b + "```" + s + o + s + "```" + a,
    "json fence, unclosed": lambda o, o2, b, a, s: b + "```json" + s + o,
    "plain fence, unclosed": lambda o, o2, b, a, s: b + "```" + s + o,
    "nested fences": lambda o, o2, b, a, s: b + "```markdown\n```json" + s + o + s + "```\n```" + a,
    "two json fences": lambda o, o2, b, a, s: b + "```json" + s + o + s + "```" + a + "```json" + s + o2 + "```",
    "another tag": lambda o, o2, b, a, s: b + "```JSON" + s + o + s + "```" + a,
    "text only": lambda o, o2, b, a, s: b + a,
}
# The shapes whose object is the one read when no backtick stands in it or
# around it.
READ_WHOLE = set(SHAPES) - {"another tag", "text only"}


@st.composite
def replies(draw):
    shape = draw(st.sampled_from(sorted(SHAPES)))
    pairs, written, shown = draw(json_object())
    pairs2, _, shown2 = draw(json_object())
    before, after, gap = draw(text), draw(text), draw(white)
    reply = SHAPES[shape](shown, shown2, before, after, gap)
    # What the reply holds as values: any result's value must be one of them.
    held = {json.dumps(v) if isinstance(v, (bool, int, float)) else v for _, v in pairs + pairs2
            if isinstance(v, (str, bool, int, float))}
    clean = "`" not in before + shown + after and not after.startswith("json")  # no fence but the shape's own
    return shape, reply, held, written if clean else None


def check(held, got, types):
    for name, (type_, value_) in got:
        assert name in types and type_ == types[name]
        assert value_ in held and value_.strip()


# -- the properties -----------------------------------------------------------


DEFINITIONS = {name: (type_, "说明") for name, type_ in TYPES.items()}


def module_parse(kv, reply):
    found = kv.parse_llm_kvs_result(reply)
    return kv.generate_retriever_kvs({"doc_kvs_result": found, "doc_kvs_def": DEFINITIONS})


@pytest.mark.parametrize("reply, expected", [
    ('```json\n{"city": "a```b"}\n```', json.JSONDecodeError),  # a fence in a value cuts the object
    ('```\n{"city": "```json"}\n```', json.JSONDecodeError),  # ... and a json fence there wins over the plain one
    ('```json\n{"city": "x"}', [("city", ("single", "x"))]),
    ('```markdown\n```json\n{"year": "2023"}\n```\n```', [("year", ("multi", "2023"))]),
    ('```json{"ghost": "1"}```json{"city": "2"}```', []),
    ('说明\ud800```json {"city": "\udfff", "区域": " 东\ud83d\ude00 "} ```\udc00',
     [("city", ("single", "\udfff")), ("区域", ("single", " 东\ud83d\ude00 "))]),
    ('{"city": "\\ud800\\udc00"}', [("city", ("single", "\U00010000"))]),
    ('```json\n{{"bare": "{{x}}"}}\n```', [("bare", (None, "{{x}}"))]),
    ("{{", json.JSONDecodeError),
    ('```\n["x"]\n```', TypeError),
])
def test_fence_and_surrogate_corners(kv, reply, expected):
    if isinstance(expected, list):
        assert list(module_parse(kv, reply).items()) == expected == outcome(reference, reply, TYPES)
    else:
        with pytest.raises(expected):
            module_parse(kv, reply)
        with pytest.raises(expected):
            reference(reply, TYPES)


@settings(max_examples=600, derandomize=True, deadline=None, database=None,
          suppress_health_check=[HealthCheck.function_scoped_fixture, HealthCheck.too_slow])
@given(replies())
def test_reply_parse_matches_the_reference(kv, case):
    shape, reply, held, written = case
    if written is not None and shape in READ_WHOLE:
        # The reference itself: a clean reply's object is what it reads.
        assert json_text(reply) == written
    got = outcome(module_parse, kv, reply)
    assert got == outcome(reference, reply, TYPES)
    if isinstance(got, list):
        check(held, got, TYPES)


@pytest.fixture
def app(define):
    """The fields of TYPES defined for knowledge base k1 in Redis."""
    records = [{"name": name, "conversation_prompt": "说明", **({"type": t} if t else {})} for name, t in TYPES.items()]
    define({1: records}, {"k1": {"doc1": [1]}})
    return {"app_id": 1, "kb_ids": ["k1"], "question": "北京的数据", "history": [], "multi_round_num": 1}


@settings(max_examples=100, derandomize=True, deadline=None, database=None,
          suppress_health_check=[HealthCheck.function_scoped_fixture, HealthCheck.too_slow])
@given(replies())
def test_chain_reads_the_reply_as_the_reference(kv, app, model, case):
    _, reply, held, _ = case
    model.script(reply)
    got = outcome(kv.chain.invoke, dict(app))
    assert got == outcome(reference, reply, TYPES)
    if isinstance(got, list):
        check(held, got, TYPES)
