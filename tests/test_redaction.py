"""The one redaction every module applies to a peer's text before logging
it or raising an error built from it, and the bound on such log lines.
Driven through the test-only probe module."""
import re

import pytest
from hypothesis import example, given, settings
from hypothesis import strategies as st

from corvane import _probe as probe

LIMIT = 65_536


@pytest.mark.parametrize("text, held, shown", [
    # held values, wherever they stand
    ("refused key sk-held-0001.", ["sk-held-0001"], "refused key ***."),
    ("xsk-held-0001sk-held-0001y", ["sk-held-0001"], "x***y"),
    # overlapping held values go as one run: no tail of either is left
    ("id AAAAbbbbCCCC end", ["AAAAbbbb", "bbbbCCCC"], "id *** end"),
    # a held value under 8 characters is not looked for
    ("sql-key in sql-keys", ["sql-key"], "sql-key in sql-keys"),
    ("None and empty", ["", "None"], "None and empty"),
    # address user-info
    ("cannot reach postgres://bob:pw@db:5432/x", [], "cannot reach postgres://***@db:5432/x"),
    ("http://tok@h/a and https://h/p?mail=a@b.c", [], "http://***@h/a and https://h/p?mail=a@b.c"),
    # credential-shaped text: only the value goes
    ("401 Unauthorized: Incorrect API key provided: Bearer sk-abc123",
     [], "401 Unauthorized: Incorrect API key provided: Bearer ***"),
    ("Authorization: Basic QWxhZGRpbjpvcGVu== rest", [], "Authorization: Basic *** rest"),
    ("Authorization: abcdef, next", [], "Authorization: ***, next"),
    ("{'Authorization': 'Bearer abc', 'Accept': '*/*'}", [], "{'Authorization': '***', 'Accept': '*/*'}"),
    ("GET /v1?api_key=abc&page=2", [], "GET /v1?api_key=***&page=2"),
    ("GET /v1?token==abc&page=2&key==", [], "GET /v1?token=***&page=2&key=***"),
    ("GET /v1?token=abc(def),g;h&page=2#top", [], "GET /v1?token=***&page=2#top"),
    ("'http://x/?api_key=a[b]{c}' sent", [], "'http://x/?api_key=***' sent"),
    ("GET /v1?page=2&token=", [], "GET /v1?page=2&token="),
    ('{"apiKey": "abc", "access_token":"t0k", "X-Api-Key": k}',
     [], '{"apiKey": "***", "access_token":"***", "X-Api-Key": ***}'),
    ('{\\"password\\": \\"hunter2\\"}', [], '{\\"password\\": \\"***\\"}'),
    ('FATAL: password authentication failed; dsn "host=db password=\'p w\' user=bob"',
     [], 'FATAL: password authentication failed; dsn "host=db password=\'***\' user=bob"'),
    ("secret = s3, client_secret:x, passwd=y, token=z", [], "secret = ***, client_secret:***, passwd=***, token=***"),
    # ordinary words that contain "key" or "token" stay
    ("metadata.tags=[1] prompt_tokens=5 token_cost=3 max_tokens: 9 keyinfo=a KeyError: 'k'",
     [], "metadata.tags=[1] prompt_tokens=5 token_cost=3 max_tokens: 9 keyinfo=a KeyError: 'k'"),
    ("WHERE token == 1 AND key::text", [], "WHERE token == 1 AND key::text"),
    ("token=", [], "token="),
    # lone surrogates pass through whole
    ("x\ud800 token=a\udfffb y", [], "x\ud800 token=*** y"),
    ("\ud800held-value-1\udc00", ["held-value-1"], "\ud800***\udc00"),
])
def test_what_is_masked_and_what_stays(text, held, shown):
    assert probe.redact(text, held) == shown


def test_a_long_line_is_cut_with_a_note_within_the_limit():
    text = "a" * 100_000
    line = probe.redact_line("result:", text, [], LIMIT)
    assert len(line) == LIMIT
    kept = re.fullmatch(r"result:(a+) \.\.\. \((\d+) more characters left out\)", line)
    assert kept and len(kept[1]) + int(kept[2]) == len(text)
    # A line within the limit is whole and has no note.
    assert probe.redact_line("result:", "a" * (LIMIT - 7), [], LIMIT) == "result:" + "a" * (LIMIT - 7)
    # The cut counts characters, not bytes, and never splits one.
    wide = probe.redact_line("", "\u4e2d\ud800" * 50, [], 40)
    assert len(wide) <= 40 and wide.startswith("\u4e2d\ud800")


def test_a_credential_across_the_cut_shows_no_part_of_itself():
    secret = "sk-straddle-0123456789"
    text = "x" * 30 + secret + "y" * 100
    line = probe.redact_line("", text, [secret], 40)
    assert "sk-" not in line and len(line) <= 40


# ---- properties ----

ordinary = st.text(st.characters(blacklist_characters=":=", blacklist_categories=("Cs",)))
# Held values: at least 8 characters, no "*" (which the mask itself is made of).
held_value = st.text(st.characters(blacklist_characters="*"), min_size=8, max_size=24)
surrounding = st.text(st.characters(), max_size=40)


@settings(max_examples=300, deadline=None)
@given(before=surrounding, after=surrounding, secret=held_value, other=held_value)
@example(before="token=", after="", secret="abc def12345", other="zzzzzzzz")
@example(before="", after="", secret="xxxxxxxxAB", other="ABCDEFGHIJ")
def test_no_held_value_survives_whatever_surrounds_it(before, after, secret, other):
    text = before + secret + after + other + secret
    shown = probe.redact(text, [secret, other])
    assert secret not in shown and other not in shown


@settings(max_examples=300, deadline=None)
@given(text=ordinary)
def test_text_without_credential_shapes_is_unchanged(text):
    if re.search(r"(?i)bearer", text):
        return
    assert probe.redact(text, []) == text


@settings(max_examples=300, deadline=None)
@given(text=st.text(st.characters(), max_size=200), limit=st.integers(60, 300))
def test_redaction_is_stable_and_lines_stay_bounded(text, limit):
    once = probe.redact(text, [])
    assert probe.redact(once, []) == once
    line = probe.redact_line("p:", text, [], limit)
    assert len(line) <= limit
    assert line == "p:" + once if len(once) + 2 <= limit else "more characters left out)" in line
