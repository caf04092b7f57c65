"""The external parser's reply as call_api reads it, against plain reference
code.

Replies the parser may send (arrays of elements whose page_content and
metadata are present, missing, null or of another type, with other members;
empty arrays; other JSON values and text that is not JSON; unicode, lone
surrogates as escapes, very long text; statuses other than 200 with any
body), served by the loopback parser service at addresses that carry
user-info and keys in their query. Each call gives exactly the documents the
reference builds, in order, or fails as the reference fails with nothing
returned; the file is closed, and the failure line names the address with no
credential in it."""
import json
import string

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from ingest_fixtures import ingestors, modules, opened, parser, parser_server, samples  # noqa: F401
from utils.exceptions import ApplicationError

SUCCESS = "call external parser API success! "
FAILED = "call external parser API failed! api server: "


# -- the reference ------------------------------------------------------------


def documents(body):
    """A 200 reply's documents: the body decoded as JSON text (UTF-8, as the
    reply's JSON type says), one Document per element of its array, in
    order, from the element's page_content and metadata; another top-level
    value is refused."""
    from corvane.protocol import Document

    decoded = json.loads(body.decode("utf-8", errors="replace"))
    if not isinstance(decoded, list):
        raise ApplicationError("Error: external parser reply is not a JSON array")
    return [Document(element["page_content"], metadata=element["metadata"]) for element in decoded]


def reference(status, body, shown):
    """The documents, or the failure; and the one line logged, which names
    the address as `shown` on a failed status."""
    if status != 200:
        return (ApplicationError, f"Error: Received response code {status}"), "ERROR " + FAILED + shown
    return outcome(documents, body), "INFO " + SUCCESS


def outcome(run, *args):
    """Each document's class, text and metadata (its repr keeps the order of
    nested members too), or the failure's class and text."""
    try:
        return [(type(d), d.page_content, repr(d.metadata)) for d in run(*args)]
    except Exception as exc:  # every failure the reference can meet is compared whole
        return type(exc), str(exc)


# -- the replies ----------------------------------------------------------------

TRICKY = ["", " ", "北京", "\ud800", "\udfff", "\ud83d\ude00", "😀", "\x00", '"', "\\", "\n", "\u2028", "\ufeff",
          "page_content", "metadata"]
# Very long texts, drawn now and then.
LONG = ["长" * 100_000, "a" * 300_000 + "\ud800", "😀\udc00" * 20_000]
MISSING = object()

text = st.one_of(st.text(st.characters(), max_size=12), st.sampled_from(TRICKY))
json_value = st.recursive(
    st.one_of(st.none(), st.booleans(), st.integers(-(10**30), 10**30), st.floats(allow_nan=False), text),
    lambda inner: st.one_of(st.lists(inner, max_size=3), st.dictionaries(text, inner, max_size=3)),
    max_leaves=6)
metadata = st.dictionaries(text, json_value, max_size=4)
content = st.one_of(*[text] * 12, st.sampled_from(LONG))
others = st.dictionaries(text.filter(lambda k: k not in ("page_content", "metadata")), json_value, max_size=2)
# Another type in place of the field, or none at all.
not_text = st.one_of(st.none(), st.booleans(), st.integers(), st.floats(allow_nan=False), st.lists(text, max_size=2),
                     metadata, st.just(MISSING))
not_object = st.one_of(st.none(), st.booleans(), st.integers(), text, st.lists(text, max_size=2),
                       st.just(MISSING))


@st.composite
def element(draw):
    """An element; mostly a good one, at times one whose fields are missing,
    null or of another type, or that is no object."""
    how = draw(st.integers(0, 19))
    if how == 19:
        return draw(st.one_of(st.none(), st.booleans(), st.integers(), text, st.lists(text, max_size=2)))
    fields = {"page_content": draw(not_text if how in (16, 18) else content),
              "metadata": draw(not_object if how in (17, 18) else metadata)}
    fields.update(draw(others) if how >= 12 else {})
    order = draw(st.permutations(list(fields)))
    return {name: fields[name] for name in order if fields[name] is not MISSING}


# Bodies that no dump of a value writes: not JSON, a BOM, repeated members
# (the last one counts), a literal the decoder takes, raw text around an array.
RAW = [b"", b"<html>parser error</html>", b"[", b"[1,]", b"[] []", b"\xef\xbb\xbf[]", b"  [ ]\n", b"NaN",
       b'[{"page_content": "a", "page_content": "b", "metadata": {}, "metadata": {"k": 1}}]',
       b'[{"page_content": "\\ud800\\udc00 \\udfff", "metadata": {"\\u0000": [Infinity, -0.0, 1e400]}}]',
       '[{"page_content": "北京", "metadata": {"来源": "文件"}}]'.encode(), b"\xff\xfe[]", b"null", b'"[]"', b"{}",
       b'{"page_content": "a", "metadata": {}}']


@st.composite
def body(draw):
    how = draw(st.integers(0, 19))
    if how == 19:
        return draw(st.sampled_from(RAW))
    if how == 18:
        value = draw(json_value)
    elif how == 17:
        value = []
    else:
        value = draw(st.lists(element(), min_size=1, max_size=6))
    ascii_only, indent = draw(st.booleans()), draw(st.sampled_from([None, 1]))
    try:
        return json.dumps(value, ensure_ascii=ascii_only, indent=indent).encode()
    except UnicodeEncodeError:  # a lone surrogate travels only as an escape
        return json.dumps(value, indent=indent).encode()


# No 1xx status: the client waits past one for the final reply.
FAILURES = [201, 202, 203, 204, 205, 206, 226, 299, 300, 301, 302, 303, 304, 307, 308, 400, 401, 403, 404, 413, 429,
            500, 502, 503, 504, 599]
status = st.integers(0, 3).flatmap(lambda how: st.sampled_from(FAILURES) if how == 3 else st.just(200))
replies = st.tuples(status, body())

# -- the addresses ----------------------------------------------------------------

# Names whose value is a credential, and names of other things (some merely
# contain a credential word).
CREDENTIAL_NAMES = ["api_key", "apikey", "apiKey", "X-Api-Key", "key", "token", "access_token", "AccessToken",
                    "sessionToken", "refresh_token", "password", "passwd", "pwd", "secret", "client_secret",
                    "private_key", "Authorization"]
OTHER_NAMES = ["mode", "page", "lang", "q", "prompt_tokens", "token_cost", "keyinfo", "monkey"]
# What a credential may hold in an address: base64 and URL-safe characters,
# the sub-delimiters a query value may carry raw, percent escapes, and raw
# "@" and ":" in the user-info.
secret_piece = st.sampled_from(list(string.ascii_letters + string.digits + "-._~+/=!$()*,;")
                               + ["%40", "%3A", "%26", "%2F"])
secret = st.lists(secret_piece, min_size=1, max_size=10).map("".join)
secret = st.one_of(secret, secret.map("=".__add__))  # "token==abc": the value is "=abc"
user_piece = st.sampled_from(list(string.ascii_letters + string.digits + "-._~!$*+,;=") + ["%40", "%3A", "%2F", "@",
                                                                                          ":"])
user = st.lists(user_piece, min_size=1, max_size=10).map("".join)
plain = st.text(string.ascii_letters + string.digits + "-._~", max_size=8)
pair = st.one_of(st.tuples(st.sampled_from(CREDENTIAL_NAMES), st.one_of(secret, secret, st.just("")), st.just(True)),
                 st.tuples(st.sampled_from(OTHER_NAMES), plain, st.just(False)))
addresses = st.tuples(st.one_of(st.none(), user), st.lists(pair, max_size=4))


def address_of(base, userinfo, pairs):
    """The address with that user-info and query, and the address as the
    failure line shows it: the user-info and every credential's value
    masked, all else as given."""
    scheme, rest = base.split("://")

    def query(masked):
        if not pairs:
            return ""
        return "?" + "&".join(f"{n}={'***' if masked and is_credential and v else v}" for n, v, is_credential in pairs)

    given_ = f"{scheme}://{userinfo + '@' if userinfo else ''}{rest}{query(False)}"
    shown = f"{scheme}://{'***@' if userinfo else ''}{rest}{query(True)}"
    return given_, shown


# -- the property -----------------------------------------------------------------


@pytest.fixture
def answered(ingestors, parser, samples, host_log, opened):
    """call_api at an address while the parser answers a status with a
    body: its outcome and the lines it logged; exactly one request is sent
    and the file is closed whatever happens."""
    service, _ = parser

    def call(status, body_, address):
        service.script[:] = [("reply", status, body_)]
        service.requests.clear()
        host_log.clear()
        opened.clear()
        got = outcome(ingestors.call_api, {"file_path": samples["md"]},
                      {"configurable": {"loader_type": "external", "loader_api_server": address}})
        assert len(service.requests) == 1
        assert len(opened) == 1 and opened[0].closed
        return got, list(host_log)

    return call


@pytest.mark.parametrize("status, body_", [
    # Both fields missing: the first one read is page_content, as for any
    # element lacking it.
    (200, b'[{}]'),
    (200, b'[{"page_content": "a", "metadata": {}}, {"other": 1}]'),
])
def test_an_element_without_its_fields_names_page_content_first(answered, parser, status, body_):
    got, lines = answered(status, body_, parser[1])
    assert got == reference(status, body_, parser[1])[0] == (KeyError, "'page_content'")
    assert lines == ["INFO " + SUCCESS]


@pytest.mark.parametrize("userinfo, pairs", [
    # In a query, what follows a name's first "=" is its value, even when it
    # starts with another "=".
    (None, [("token", "==abc", True), ("mode", "fast", False)]),
    ("u:p@ss", [("api_key", "=", True)]),
    ("tok%40en", [("X-Api-Key", "a=b", True), ("prompt_tokens", "5", False), ("password", "", True)]),
])
def test_the_failure_line_masks_each_credential_of_the_address(answered, parser, userinfo, pairs):
    address, shown = address_of(parser[1], userinfo, pairs)
    got, lines = answered(503, b"[]", address)
    assert got == (ApplicationError, "Error: Received response code 503")
    assert lines == ["ERROR " + FAILED + shown]


@settings(max_examples=200, derandomize=True, deadline=None, database=None,
          suppress_health_check=[HealthCheck.function_scoped_fixture, HealthCheck.too_slow,
                                 HealthCheck.data_too_large])
@given(replies, addresses)
def test_call_api_reads_the_reply_as_the_reference(answered, parser, reply, where):
    status, body_ = reply
    address, shown = address_of(parser[1], *where)
    got, lines = answered(status, body_, address)
    expected, line = reference(status, body_, shown)
    assert got == expected
    if status == 200 and isinstance(got, list):
        # Nothing lost, nothing invented: one document per element.
        assert len(got) == len(json.loads(body_.decode("utf-8", errors="replace")))
    assert lines == [line]
