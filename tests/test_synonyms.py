"""Synonym rewriting as the host runs it: group records in the real Redis
server, the three chains through ainvoke, the automata shared by a memo."""
import asyncio
import json
import sys
import threading

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from synonym_fixtures import syn  # noqa: F401  (fixture)

SEP = "\n-\n"


@pytest.fixture
def store(redis_db):
    """Writes an application's synonym ids and the group records by id."""

    def put(records=None, app_ids=None, app_key="app:1"):
        for field, groups in (records or {}).items():
            redis_db.hset("synonyms", str(field), json.dumps(groups, ensure_ascii=False))
        if app_ids is not None:
            redis_db.hset(app_key, "synonym_ids", json.dumps(app_ids))

    return put


@pytest.fixture
def reads(syn, monkeypatch):
    """Every Redis read of the module, in order, still answered by Redis."""
    seen = []
    for name in ("get_redis_data", "getall_redis_data"):
        real = getattr(syn, name)

        def record(*args, real=real, name=name):
            seen.append((name,) + args)
            return real(*args)

        monkeypatch.setattr(syn, name, record)
    return seen


class Trace:
    def __init__(self):
        self.events = []

    def span(self, name):
        trace = self

        class Span:
            def end(self):
                trace.events.append(("end", name))

        self.events.append(("open", name))
        return Span()


def group(word, *variants):
    return {"word": word, "synonyms": list(variants)}


def run(coroutine):
    return asyncio.run(coroutine)


# -- loading: ids, levels, merge ---------------------------------------------


@pytest.mark.parametrize("request_keys", [{}, {"app_key": ""}, {"app_key": "app:1", "synonym_ids": []}],
                         ids=["no-app-key", "empty-app-key", "empty-ids"])
async def test_no_synonyms_reads_nothing(syn, reads, store, request_keys):
    store({"1": [group("X", "x1")]}, app_ids=[1])
    history = [{"role": "human", "content": "x1"}]
    out = await syn.init_synonym_word_actree({"question": "x1", "history": history, **request_keys}, {})
    assert list(out) == ["question", "history"] and out["history"] is history
    assert reads == []


async def test_missing_question_and_history_get_defaults(syn):
    out = await syn.init_synonym_word_actree({}, None)
    assert out == {"question": "", "history": []}


@pytest.mark.parametrize("ids, expected", [
    (None, {"t1": "T", "k1": "K"}),              # read from the application's hash
    ([1, "kb2"], {"t1": "T", "k1": "K"}),
    (["-1"], {"m1": "M"}),                        # a text "-1" is an ordinary tenant id
    ([-1, "kb2"], {"t1": "T", "k1": "K", "m1": "M"}),  # every record, other ids not read
], ids=["from-redis", "given", "text-minus-one", "every-record"])
async def test_id_table(syn, store, reads, ids, expected):
    store({"1": [group("T", "t1")], "kb2": [group("K", "k1")], "-1": [group("M", "m1")]}, app_ids=[1, "kb2"])
    req = {"app_key": "app:1", "question": "q"}
    if ids is not None:
        req["synonym_ids"] = ids
    out = await syn.init_synonym_word_actree(req, {})
    assert out["synonym_word_new"] == expected
    if ids and -1 in ids and "-1" not in ids:
        assert [r[0] for r in reads] == ["getall_redis_data"]
    if ids is None:
        assert reads[0] == ("get_redis_data", "app:1", "synonym_ids")


async def test_application_level_wins(syn, store):
    store({"1": [group("T", "a1", "t1"), group("U", "a2")], "kb1": [group("A", "a1", "a2"), group("B", "a2")]})
    out = await syn.init_synonym_word_actree({"app_key": "a", "synonym_ids": [1, "kb1"]}, {})
    # The tenant group keeps t1 only; U loses its only variant and goes.
    assert out["synonym_word_new"] == {"t1": "T", "a1": "A", "a2": "B"}
    tree = out["synonym_word_actree"]
    assert tree is syn.build_actree(SEP.join(["a1", "a2", "a2", "t1"]))
    assert sorted(tree.values()) == [(0, "a1"), (2, "a2"), (3, "t1")]


async def test_missing_field_contributes_nothing(syn, store):
    store({"1": [group("", "x"), group("W", ), {"synonyms": ["y"]}]})
    out = await syn.init_synonym_word_actree({"app_key": "a", "synonym_ids": [1, 404]}, {})
    assert list(out) == ["question", "history"]


@pytest.mark.parametrize("records", [(group("W", "w"),), {"word": "W", "synonyms": ["w"]}, None, "w"])
def test_flatten_takes_only_a_list(syn, records):
    assert syn.synonym_word_redis_data_handle(records) == ([], {})


def test_flatten_keeps_duplicates_and_the_later_word(syn):
    variants, words = syn.synonym_word_redis_data_handle([group("A", "x", "y"), group("B", "x"), {"word": "C"}])
    assert variants == ["x", "y", "x"] and words == {"x": "B", "y": "A"}


# -- tracing -----------------------------------------------------------------


@pytest.mark.parametrize("records, spans", [
    ({"1": [group("X", "x1")]}, ["redis_synonym", "build_actree"]),
    ({"1": [group("", "x1")]}, ["redis_synonym"]),
    (None, ["redis_synonym"]),
])
async def test_spans(syn, store, records, spans):
    store(records)
    trace = Trace()
    req = {"app_key": "a" if records else None, "synonym_ids": [1]}
    await syn.init_synonym_word_actree(req, {"metadata": {"langfuse_trace": trace}})
    expected = [e for name in spans for e in (("open", name), ("end", name))]
    assert trace.events == expected
    await syn.init_synonym_word_actree(req, {"metadata": {}})  # tracing off: nothing to open


# -- the memo ----------------------------------------------------------------


def test_memo_shares_and_evicts(syn):
    first = syn.build_actree(SEP.join(["m-a", "m-b"]))
    assert syn.build_actree(SEP.join(["m-a", "m-b"])) is first
    for i in range(127):
        syn.build_actree(f"m-other-{i}")
    assert syn.build_actree(SEP.join(["m-a", "m-b"])) is first  # still among the last 128
    for i in range(128):
        syn.build_actree(f"m-more-{i}")
    assert syn.build_actree(SEP.join(["m-a", "m-b"])) is not first


def test_memo_hit_makes_an_automaton_the_most_recent(syn):
    first = syn.build_actree("r-first")
    oldest = syn.build_actree("r-0")
    for i in range(1, 127):
        syn.build_actree(f"r-{i}")
    assert syn.build_actree("r-first") is first  # a hit makes it the most recent ...
    syn.build_actree("r-127")  # ... so r-0 is the one dropped
    assert syn.build_actree("r-first") is first
    assert syn.build_actree("r-0") is not oldest


async def test_memo_follows_variants_not_words(syn, store):
    req = {"app_key": "a", "synonym_ids": [1, 2]}
    store({"1": [group("X", "v2", "v1")], "2": [group("Y", "v3")]})
    first = (await syn.init_synonym_word_actree(req, {}))["synonym_word_actree"]
    store({"1": [group("Y", "v3")], "2": [group("Z", "v1", "v2")]})
    again = await syn.init_synonym_word_actree(req, {})
    assert again["synonym_word_actree"] is first and again["synonym_word_new"]["v1"] == "Z"
    store({"2": [group("Z", "v1", "v4")]})
    assert (await syn.init_synonym_word_actree(req, {}))["synonym_word_actree"] is not first


def test_memo_under_threads(syn):
    keys = [SEP.join([f"th{i}", "shared"]) for i in range(8)]
    got = [[] for _ in range(8)]

    def work(n):
        for _ in range(50):
            for key in keys:
                got[n].append((key, syn.build_actree(key)))

    threads = [threading.Thread(target=work, args=(n,)) for n in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for key in keys:
        assert len({id(a) for row in got for k, a in row if k == key}) == 1
    assert len({id(a) for row in got for _, a in row}) == 8


# -- rewriting ---------------------------------------------------------------


def context(syn, words, question="", history=None):
    variants, mapping = syn.synonym_word_redis_data_handle([group(w, *v) for w, v in words])
    return {"question": question, "history": history if history is not None else [],
            "synonym_word_actree": syn.build_actree(SEP.join(sorted(variants))), "synonym_word_new": mapping}


@pytest.mark.parametrize("words, question, expected", [
    ([("X", ["x1"]), ("Y", ["y1"])], "x1 y1 x1", "X Y X"),
    ([("AI assistant", ["AI"])], "AI assistant and AI", None),   # its canonical word is already there
    ([("P", ["AB"]), ("Q", ["B"])], "AB", "P"),
    ([("PB", ["AB"]), ("Q", ["B"])], "AB", "PQ"),                 # a later match rewrites a written word
    ([("X", ["x1"])], "nothing here", None),
    ([("苹果", ["Apple", "apple"])], "我的apple和Apple", "我的苹果和苹果"),
])
async def test_rewriting_table(syn, host_log, words, question, expected):
    out = await syn.synonym_word_detect(context(syn, words, question))
    if expected is None:
        assert out == question and host_log == [f"INFO no need synonym replace: {question}"]
    else:
        assert out == expected and host_log == [f"INFO synonym_word: from\n{question}\nto\n{expected}"]


async def test_history_rewritten_in_place(syn, host_log):
    class Message:
        def __init__(self, role, content):
            self.role, self.content = role, content

        def dict(self):
            return {"role": self.role, "content": self.content}

    first = {"role": "human", "content": "x1?"}
    history = [first, Message("ai", "y1"), {"role": "system", "content": "none"}]
    out = await syn.synonym_history_detect(context(syn, [("X", ["x1"]), ("Y", ["y1"])], history=history))
    assert out is history and history[0] is first
    assert history == [{"role": "human", "content": "X?"}, {"role": "ai", "content": "Y"},
                       {"role": "system", "content": "none"}]
    assert host_log[-1] == "INFO no need synonym replace: none"


@pytest.mark.parametrize("bad, error", [({"role": "human"}, KeyError), (object(), AttributeError)])
async def test_bad_history_message_changes_nothing(syn, bad, error):
    first = {"role": "human", "content": "x1"}
    history = [first, bad]
    with pytest.raises(error):
        await syn.synonym_history_detect(context(syn, [("X", ["x1"])], history=history))
    assert history == [{"role": "human", "content": "x1"}, bad] and history[0] is first


async def test_no_automaton(syn, host_log):
    assert await syn.synonym_word_detect({}) == ""
    history = []
    assert await syn.synonym_history_detect({"history": history}) is history
    assert await syn.synonym_history_detect({}) == []
    assert host_log == ["INFO no synonym_word_actree "] * 3


# -- the chains --------------------------------------------------------------


def test_chain_names(syn):
    assert syn.synonym_word_detect_chain.name == "synonym_word_detect_chain"
    assert syn.synonym_history_detect_chain.name == "synonym_word_detect_chain"
    assert syn.chain.name == "synonyms_chain_branch"


@pytest.mark.parametrize("req, expected, logged", [
    ({"question": "x1"}, "x1", []),
    ({}, None, []),
    ({"app_id": 1, "question": "x1"}, "x1", ["INFO no synonym_word_actree "]),
    ({"app_id": 1}, "", ["INFO no synonym_word_actree "]),
    ({"app_id": 1, "app_key": "app:1", "question": "x1"}, "X", ["INFO synonym_word: from\nx1\nto\nX"]),
])
async def test_chain_branch(syn, store, reads, host_log, req, expected, logged):
    store({"1": [group("X", "x1")]}, app_ids=[1])
    assert await syn.chain.ainvoke(req) == expected
    assert host_log == logged
    if "app_id" not in req:
        assert reads == []


async def test_history_chain(syn, store):
    store({"kb1": [group("X", "x1")]}, app_ids=["kb1"])
    history = [{"role": "human", "content": "x1"}]
    out = await syn.synonym_history_detect_chain.ainvoke({"app_key": "app:1", "history": history})
    assert out is not None and out == [{"role": "human", "content": "X"}]
    assert await syn.synonym_history_detect_chain.ainvoke({"app_key": "app:1"}) == []


@pytest.mark.parametrize("variants, question, expected", [
    ([""], "a b", "a b"),
    (["", ""], "a b", "a b"),
    (["", "b"], "a b", "a W"),
    ([f"x{SEP}y"], "x and y", "x and y"),  # pieces without a canonical word stay
])
async def test_odd_variants_never_break_rewriting(syn, store, variants, question, expected):
    store({"1": [group("W", *variants)]}, app_ids=[1])
    req = {"app_id": 1, "app_key": "app:1", "question": question, "history": [{"role": "ai", "content": question}]}
    assert await syn.chain.ainvoke(dict(req)) == expected
    assert await syn.synonym_word_detect_chain.ainvoke(dict(req)) == expected
    out = await syn.synonym_history_detect_chain.ainvoke(req)
    assert out == [{"role": "ai", "content": expected}]


# -- rewriting against the plain algorithm ----------------------------------


def plain_rewrite(tree, mapping, text, limit=None):
    """The rewrite as plain Python: every match found in the text as given,
    then applied one after another to the running text (a piece without a
    canonical word, or an empty variant, is left alone). Gives the text and
    the log line; None once the running texts it has rewritten add up to
    more than `limit` characters."""
    running, applied, work = text, {}, 0
    for _, (_, variant) in list(tree.iter(text)):
        word = mapping.get(variant)
        if word is None or variant == "":
            continue
        if word.count(variant) and running.count(word):
            continue
        running = running.replace(variant, word)
        applied[variant] = word
        work += len(running)
        if limit is not None and work > limit:
            return None
    if applied:
        line = f"synonym_word: from\n{text}\nto\n{running}"
    else:
        line = f"no need synonym replace: {running}"
    return running, "INFO " + logged(line)


def logged(line, limit=65_536):
    """A line as the log writes it: a lone surrogate as its escape, and at
    most `limit` characters, the longest start that leaves room for the note
    of what was left out."""
    line = line.encode("utf-8", "backslashreplace").decode()
    if len(line) <= limit:
        return line
    for room in range(limit, 0, -1):
        note = f" ... ({len(line) - room} more characters left out)"
        if room + len(note) <= limit:
            return line[:room] + note


def drive(coroutine):
    """The value of a coroutine that never suspends, without an event loop."""
    try:
        coroutine.send(None)
    except StopIteration as done:
        return done.value
    raise AssertionError("the step suspended")


def mapped_context(syn, mapping, question):
    return {"question": question, "history": [],
            "synonym_word_actree": syn.build_actree(SEP.join(sorted(mapping))), "synonym_word_new": mapping}


@pytest.mark.parametrize("mapping, question, expected", [
    ({"b": "a", "xa": "Z"}, "xb xa", "Z Z"),           # a replacement completes a later variant
    ({"b": "a", "ay": "W", "yq": "Z"}, "b ay yq byq", "a W Z Wq"),  # ... before that one's own turn
    ({"B": "A", "xAy": "Z"}, "xBy xAy", "Z Z"),        # ... around the written word
    ({"ab": "Xa"}, "abb ab", "XXa Xa"),                # ... or the same variant again
    ({"aa": "a"}, "aaaa aa", "a a"),                   # each repeated match rewrites again
    ({"bc": "X", "ab": "Y"}, "bc abc", "X aX"),        # the first variant seen wins the overlap
    ({"ab": "", "xy": "Z"}, "xaby xy", "Z Z"),         # removing a variant joins its neighbours
    ({"a": "ab", "b ": "Q"}, "a b a", "aQQab"),        # a skipped match depends on the running text
    ({"\ud800": "\udc00x", "😀": "\ud800"}, "😀\ud800 😀", "\udc00x\udc00x \udc00x"),
    ({"数据": "数据库", "库": "仓"}, "数据和库", "数据仓和仓"),
])
def test_interacting_variants(syn, host_log, mapping, question, expected):
    ctx = mapped_context(syn, mapping, question)
    assert drive(syn.synonym_word_detect(ctx)) == expected
    assert plain_rewrite(ctx["synonym_word_actree"], mapping, question) == (expected, host_log[-1])


@st.composite
def rewrite_cases(draw):
    # Small alphabets, so variants overlap one another, sit inside canonical
    # words and meet across replacements; a wider one, so they often do not.
    # Canonical words are often other groups' variants (pairs rewritten back
    # and forth, chains, cycles).
    alphabet = draw(st.sampled_from(["ab", "abc", "aé\ud800😀", "abcdefghij"]))
    chars = st.sampled_from(list(alphabet))
    pool = draw(st.lists(st.text(chars, min_size=1, max_size=3), min_size=1, max_size=5))
    variant = st.one_of(st.sampled_from(pool), st.text(chars, min_size=1, max_size=3))
    word = st.one_of(st.sampled_from(pool), st.text(chars, min_size=1, max_size=4))
    groups = draw(st.lists(st.tuples(word, st.lists(variant, min_size=1, max_size=3)), min_size=1, max_size=4))
    pieces = [v for _, vs in groups for v in vs] + [w for w, _ in groups]
    question = "".join(draw(st.lists(st.one_of(st.sampled_from(pieces), chars), max_size=24)))
    return groups, question


# A rewrite whose running texts add up to no more than this is modest, and
# always given in full; past it the step may stop with its budget error.
MODEST = 50_000


@settings(max_examples=1500, derandomize=True, deadline=None, database=None)
@given(rewrite_cases())
def test_rewrite_matches_the_plain_algorithm(case):
    import corvane.synonyms as syn
    from utils.logger import records

    groups, question = case
    variants, mapping = syn.synonym_word_redis_data_handle([group(w, *vs) for w, vs in groups])
    tree = syn.build_actree(SEP.join(sorted(variants)))
    plain = plain_rewrite(tree, mapping, question, limit=MODEST)
    records.clear()
    # The question alone (a few matches in a short text are applied as the
    # rule reads), and followed by filler that no variant meets, which takes
    # the ways that avoid a pass per match.
    for text in (question, question + "。" * 6000):
        history = [{"role": "human", "content": text}]
        ctx = {"question": text, "history": history, "synonym_word_actree": tree, "synonym_word_new": mapping}
        try:
            got = drive(syn.synonym_word_detect(ctx)), drive(syn.synonym_history_detect(ctx))[0]["content"]
            logged = list(records)
        except ValueError as error:
            assert plain is None and "was stopped" in str(error)
            continue
        finally:
            records.clear()
        expected, line = plain_rewrite(tree, mapping, text)
        assert got == (expected, expected) and logged == [line, line]


# A pair rewritten back and forth beside a variant that overlaps both: most
# matches rewrite most of the text.
COSTLY = {"汽车": "轿车", "轿车": "汽车", "车辆": "车"}


def shape_question(mapping, n, extra=()):
    pieces = [*mapping, *extra, "，请问", "的"]
    return "".join(pieces[(i * 7 + i // 5) % len(pieces)] for i in range(n))[:n]


@pytest.mark.parametrize("mapping, extra, n", [
    ({"汽车": "轿车", "轿车": "汽车"}, (), 3000),                                   # each other's canonical words
    ({"a": "b", "b": "c", "c": "a"}, (), 3000),                                      # a cycle of three
    ({**{f"〔{i}〕": f"【{i}】" for i in range(300)}, "数据库": "数据平台", "据库表": "数据表"},
     ("数据库表",), 3000),                                                           # one overlapping group
    ({**{f"{i}号车": f"第{i}号" for i in range(300)}, "车": "车辆"}, (), 3000),     # one variant inside all others
    (COSTLY, ("汽车辆",), 400),  # every match rewrites the whole text: modest only while short
    (COSTLY, ("汽车辆",), 3000),  # past what tracking occurrences affords, within what the rule as it reads does
], ids=["pair", "cycle", "overlapping-group", "nested", "costly", "costly-literal"])
def test_shapes_that_meet_agree_with_the_plain_algorithm(syn, host_log, mapping, extra, n):
    question = shape_question(mapping, n, extra)
    ctx = mapped_context(syn, mapping, question)
    assert (drive(syn.synonym_word_detect(ctx)), host_log[-1]) == plain_rewrite(ctx["synonym_word_actree"], mapping,
                                                                                 question)


@pytest.mark.parametrize("step", ["synonym_word_detect", "synonym_history_detect"])
@pytest.mark.parametrize("on_loop", [False, True], ids=["in-place", "awaited"])
def test_rewrite_past_its_budget_stops_the_step(syn, step, on_loop):
    question = shape_question(COSTLY, 30_000, ("汽车辆",))
    history = [{"role": "human", "content": "汽车"}, {"role": "ai", "content": question}]
    ctx = {**mapped_context(syn, COSTLY, question), "history": history}
    with pytest.raises(ValueError, match=f"^{step}: the synonym rewrite of a text of 30000 characters was stopped"):
        if on_loop:  # a long text is rewritten off the loop's thread
            asyncio.run(getattr(syn, step)(ctx))
        else:
            drive(getattr(syn, step)(ctx))
    assert history == [{"role": "human", "content": "汽车"}, {"role": "ai", "content": question}]


def long_question(n):
    """Variants that never meet one another or a canonical word, among filler."""
    pieces = ["数据分析", "报表v1", "客户名单", "订单v2", "，请问", "价格v3", "😀", "\ud800"]
    return "".join(pieces[(i * 7 + i // 3) % len(pieces)] for i in range(n))


LONG_WORDS = {"报表v1": "统计表1", "订单v2": "交易单2", "价格v3": "售价3", "\ud800": "乙"}


def test_long_question_is_rewritten_whole(syn, host_log):
    question = long_question(4000)
    ctx = mapped_context(syn, LONG_WORDS, question)
    out = drive(syn.synonym_word_detect(ctx))
    assert (out, host_log[-1]) == plain_rewrite(ctx["synonym_word_actree"], LONG_WORDS, question)


def test_long_rewrite_lets_other_threads_run(syn):
    # With a switch interval this long the interpreter never takes the GIL
    # from a thread by itself: the waiting thread runs only if the rewrite
    # gives the GIL up.
    question = long_question(200_000)
    ctx = mapped_context(syn, LONG_WORDS, question)
    go, done, ran = threading.Event(), threading.Event(), []

    def other():
        go.wait()
        ran.append(True)
        done.wait()

    thread = threading.Thread(target=other)
    thread.start()
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1000)
    try:
        go.set()
        for _ in range(5):  # a busy machine may wake the other thread late
            out = drive(syn.synonym_word_detect(ctx))
            if ran:
                break
        seen = bool(ran)
    finally:
        sys.setswitchinterval(interval)
        done.set()
        thread.join()
    expected = question
    for variant, word in LONG_WORDS.items():
        expected = expected.replace(variant, word)
    assert out == expected and seen


class Message:
    def __init__(self, content):
        self.content = content

    def dict(self):
        return {"role": "ai", "content": self.content}


# 16 KiB of UTF-8 and more is rewritten on the package's executor, less on
# the loop: "汽" is three bytes, so 5,462 of them are past the line and
# 5,461 short of it.
@pytest.mark.parametrize("step, text, off_loop", [
    ("question", "x1 " * 10, False),
    ("question", "x1" + "汽" * 5460, False),
    ("question", "x1" + "汽" * 5461, True),
    ("question", "x1 " * 6000, True),
    ("history", "x1 " * 10, False),
    ("history", "x1 " * 6000, True),
    ("message", "x1 " * 6000, True),
])
async def test_long_texts_are_rewritten_off_the_loop(syn, host_records, step, text, off_loop):
    history = [{"role": "human", "content": "x1"}, {"role": "human", "content": text}]
    if step == "message":
        history[1] = Message(text)
    ctx = context(syn, [("X", ["x1"])], question=text, history=history)
    if step == "question":
        assert await syn.synonym_word_detect(ctx) == text.replace("x1", "X")
    else:
        assert await syn.synonym_history_detect(ctx) is history
        assert [m["content"] for m in history] == ["X", text.replace("x1", "X")]
    threads = {r.threadName for r in host_records}
    assert len(threads) == 1 and threads.pop().startswith("corvane-off-loop") == off_loop


async def test_a_cancelled_history_step_leaves_the_history_as_it_was(syn, host_records):
    text = "x1 " * 8000  # long enough to be rewritten off the loop
    history = [{"role": "human", "content": text}]
    ctx = context(syn, [("X", ["x1"])], question="", history=history)
    step = asyncio.ensure_future(syn.synonym_history_detect(ctx))
    await asyncio.sleep(0)  # the rewrite is on the executor now
    step.cancel()
    for _ in range(500):  # it still ends there, and logs as it does
        if any(r.getMessage().startswith("synonym_word: from") for r in host_records):
            break
        await asyncio.sleep(0.01)
    await asyncio.sleep(0.2)
    assert step.cancelled() and history == [{"role": "human", "content": text}]


# -- faults ------------------------------------------------------------------


async def test_faults_propagate_and_leave_nothing_behind(syn, store, redis_db, monkeypatch):
    redis_db.hset("synonyms", "1", "not json")
    req = {"app_id": 1, "app_key": "app:1", "question": "x1", "synonym_ids": [-1]}
    with pytest.raises(json.JSONDecodeError):
        await syn.chain.ainvoke(req)

    def down(*args):
        raise ConnectionError("redis is down")

    monkeypatch.setattr(syn, "get_redis_data", down)
    with pytest.raises(ConnectionError, match="redis is down"):
        await syn.chain.ainvoke({**req, "synonym_ids": [1]})
    monkeypatch.undo()
    store({"1": [group("X", "x1")]})
    assert await syn.chain.ainvoke(req) == "X"
