"""corvane.synonyms against the same work written directly in Python.

One request: a 2,000-character question and a 20-turn history (40
messages) against 1,000 synonym groups (tenant- and application-level),
automaton cached. corvane side: `init_synonym_word_actree`,
`synonym_word_detect` and `synonym_history_detect`, awaited directly. Peer:
the same steps in Python over pyahocorasick (flatten and merge, sorted key
text, an `lru_cache`d build, `iter`, count and replace, the same log lines).
Redis is left out of both: both read the group records through one
in-memory stand-in of the two Redis functions, which hands out fresh
records as the real ones do. The outputs are checked equal, the runs are
interleaved, and the ratio of the medians is reported (goal: at most 1.5).
It also checks that the automaton is built again only when the variants
change. Then the history's messages alone, one text at a time, beside the
same Python rewrite (the per-text cost of deciding how to rewrite).

Long questions: a question made of the same groups' variants among filler,
of 100,000 and of 400,000 characters, through `synonym_word_detect`, beside
a Python peer over pyahocorasick that builds the rewritten text in one
left-to-right pass over the matches (the same text as the match-by-match
rewrite whenever no variant meets another variant or a canonical word, as
here; checked once against the match-by-match peer on a shorter question).
Interleaved, outputs checked equal; it reports each size's ratio to the
peer and the growth from the shorter to the longer question (goal: 4x the
length within 4.5x the time).

Shapes whose variants meet one another, at 100,000 and 1,000,000
characters, through `synonym_word_detect`: a pair of variants that are each
other's canonical words (`汽车 -> 轿车`, `轿车 -> 汽车`); one overlapping group
among 100,000 groups that meet nothing; one variant nested inside all the
others; and that pair beside a variant overlapping both, which rewrites most
of the text at every match and must stop with the step's budget error. Goal:
each ends, with its text or that error, within 2 s (the engine's time;
where the loop runs it is the other question). Their texts are checked: the
pair's against the last match's canonical word everywhere, the others
against the match-by-match rewrite on a 5,000-character text of the same
shape. `--shapes-only` runs just these (also against an older build, where
`--shape-limit S` gives up on a shape after S seconds by running each in a
child process); `--no-shapes` leaves them out. Run with the package
installed:

    .venv/bin/python bench/bench_synonyms.py [--rounds N] [--long-rounds N] [--shapes-only | --no-shapes]
"""
import argparse
import asyncio
import copy
import json
import logging
import pathlib
import random
import statistics
import sys
import time
from functools import lru_cache

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "host"))

import ahocorasick  # noqa: E402

from utils.logger import logger, records  # noqa: E402

SEP = "\n-\n"


def make_store(seed=7):
    rng = random.Random(seed)
    alphabet = "数据分析报表客户订单产品价格市场销售服务平台系统用户管理"
    groups = {}
    for gid in range(1000):
        field = f"kb{gid}" if gid % 2 else str(gid)
        word = "".join(rng.choice(alphabet) for _ in range(4)) + f"{gid}"
        variants = ["".join(rng.choice(alphabet) for _ in range(3)) + f"v{gid}x{k}" for k in range(3)]
        groups[field] = json.dumps([{"word": word, "synonyms": variants}], ensure_ascii=False)
    return groups


class Store:
    """In-memory stand-in of get_redis_data / getall_redis_data."""

    def __init__(self, groups, app_ids):
        self.groups, self.app_ids = groups, app_ids

    def get_redis_data(self, name, field):
        if field == "synonym_ids":
            return list(self.app_ids)
        text = self.groups.get(str(field))
        return json.loads(text) if text else None

    def getall_redis_data(self, name):
        return dict(self.groups)


def texts(store, rng):
    variants = [v for t in store.groups.values() for g in json.loads(t) for v in g["synonyms"]]
    words = "请帮我查询一下上个月的经营情况以及相关的指标明细"

    def sentence(n):
        out = []
        while len("".join(out)) < n:
            out.append(rng.choice(variants) if rng.random() < 0.2 else words[: rng.randint(4, 12)])
        return "".join(out)[:n]

    return sentence(2000), [{"role": "human" if i % 2 == 0 else "ai", "content": sentence(120)} for i in range(40)]


# -- the peer: what a host writes without corvane ----------------------------


@lru_cache(maxsize=128)
def py_build(words_str):
    tree = ahocorasick.Automaton()
    for index, word in enumerate(words_str.split(SEP)):
        tree.add_word(word, (index, word))
    tree.make_automaton()
    return tree


def py_init(store, input_data):
    out = {"question": input_data.get("question", ""), "history": input_data.get("history", [])}
    ids = input_data.get("synonym_ids")
    if ids is None:
        ids = store.get_redis_data(input_data["app_key"], "synonym_ids") or []
    tenant, app = [], []
    for i in ids:
        records = store.get_redis_data("synonyms", str(i)) or []
        (app if str(i).startswith("kb") else tenant).extend(records)
    taken = {v for r in app for v in r.get("synonyms", [])}
    kept = []
    for r in tenant:
        r["synonyms"] = [v for v in r.get("synonyms", []) if v not in taken]
        if r["synonyms"]:
            kept.append(r)
    variants, mapping = [], {}
    for r in kept + app:
        word, syns = r.get("word", ""), r.get("synonyms", [])
        if word and syns:
            variants.extend(syns)
            for v in syns:
                mapping[v] = word
    if variants:
        out["synonym_word_actree"] = py_build(SEP.join(sorted(variants)))
        out["synonym_word_new"] = mapping
    return out


def py_rewrite(tree, mapping, text):
    matches = list(tree.iter(text))
    running, applied = text, {}
    for _, (_, v) in matches:
        c = mapping.get(v)
        if c is None:
            continue
        if c.count(v) and running.count(c):
            continue
        running = running.replace(v, c)
        applied[v] = c
    if applied:
        logger.info("synonym_word: from\n{}\nto\n{}".format(text, running))
    else:
        logger.info("no need synonym replace: {}".format(running))
    return running


def py_rewrite_once(tree, mapping, text):
    """One pass over the matches; exact only when the variants found never
    overlap and no replacement can form or complete another variant."""
    pieces, last, applied = [], 0, False
    for end, (_, v) in tree.iter(text):
        c = mapping.get(v)
        if c is None:
            continue
        start = end - len(v) + 1
        pieces.append(text[last:start])
        pieces.append(c)
        last, applied = end + 1, True
    pieces.append(text[last:])
    running = "".join(pieces)
    if applied:
        logger.info("synonym_word: from\n{}\nto\n{}".format(text, running))
    else:
        logger.info("no need synonym replace: {}".format(running))
    return running


def py_request(store, req):
    ctx = py_init(store, req)
    q = py_rewrite(ctx["synonym_word_actree"], ctx["synonym_word_new"], ctx["question"])
    history = ctx["history"]
    for i in range(len(history)):
        m = history[i]
        m["content"] = py_rewrite(ctx["synonym_word_actree"], ctx["synonym_word_new"], m["content"])
    return q, history


def corvane_request(syn, req):
    async def run():
        ctx = await syn.init_synonym_word_actree(req, {})
        q = await syn.synonym_word_detect(ctx)
        h = await syn.synonym_history_detect(ctx)
        return q, h

    coroutine = run()
    try:
        coroutine.send(None)  # the steps never suspend
    except StopIteration as done:
        return done.value
    raise RuntimeError("a step suspended")


def long_question(store, n, seed=3):
    """n characters, mostly variants of the store's groups."""
    rng = random.Random(seed)
    variants = [v for t in store.groups.values() for g in json.loads(t) for v in g["synonyms"]]
    filler = ["，", "请问", "的", "和", "？"]
    out, size = [], 0
    while size < n:
        piece = rng.choice(variants) if rng.random() < 0.8 else rng.choice(filler)
        out.append(piece)
        size += len(piece)
    return "".join(out)[:n]


def long_questions(syn, store, rounds):
    ctx = corvane_request_ctx(syn, store)
    tree, mapping = ctx["synonym_word_actree"], ctx["synonym_word_new"]

    def ours(question):
        return drive(syn.synonym_word_detect({**ctx, "question": question}))

    short = long_question(store, 20_000)
    assert ours(short) == py_rewrite_once(tree, mapping, short) == py_rewrite(tree, mapping, short)
    times = {}
    for n in (100_000, 400_000):
        question = long_question(store, n)
        assert ours(question) == py_rewrite_once(tree, mapping, question)
        mine, peer = [], []
        for i in range(rounds):
            pair = [(mine, ours), (peer, lambda q: py_rewrite_once(tree, mapping, q))]
            if i % 2:
                pair.reverse()
            for bucket, fn in pair:
                start = time.perf_counter()
                fn(question)
                bucket.append(time.perf_counter() - start)
        times[n] = (statistics.median(mine), statistics.median(peer))
        a, b = times[n]
        print(f"{n:>7} chars: corvane {a * 1e3:8.2f} ms, one-pass python {b * 1e3:8.2f} ms, ratio {a / b:5.2f}")
    (a1, b1), (a4, b4) = times[100_000], times[400_000]
    print(f"growth for 4x the length: corvane {a4 / a1:5.2f}x (goal <= 4.5), python {b4 / b1:5.2f}x")


def short_texts(syn, store, history, rounds):
    """The history's 120-character messages (a few variants each) one by one
    through `synonym_word_detect`, beside the Python rewrite: what a request
    pays per text for deciding how to rewrite it."""
    ctx = corvane_request_ctx(syn, store)
    tree, mapping = ctx["synonym_word_actree"], ctx["synonym_word_new"]
    contents = [m["content"] for m in history]
    contexts = [{**ctx, "question": c} for c in contents]
    assert [drive(syn.synonym_word_detect(c)) for c in contexts] == [py_rewrite(tree, mapping, c) for c in contents]
    mine, peer = [], []
    for i in range(rounds):
        pair = [(mine, lambda: [drive(syn.synonym_word_detect(c)) for c in contexts]),
                (peer, lambda: [py_rewrite(tree, mapping, c) for c in contents])]
        if i % 2:
            pair.reverse()
        for bucket, fn in pair:
            start = time.perf_counter()
            fn()
            bucket.append(time.perf_counter() - start)
    a, b = statistics.median(mine) / len(contents), statistics.median(peer) / len(contents)
    print(f"short texts: corvane {a * 1e6:6.2f} us/text, python {b * 1e6:6.2f} us/text, ratio {a / b:5.2f}")


def corvane_request_ctx(syn, store):
    req = {"app_key": "app:1", "question": "", "history": []}
    return drive(syn.init_synonym_word_actree(req, {}))


def drive(coroutine):
    try:
        coroutine.send(None)  # the steps never suspend
    except StopIteration as done:
        return done.value
    raise RuntimeError("a step suspended")


# -- shapes whose variants meet one another ----------------------------------

PAIR = {"汽车": "轿车", "轿车": "汽车"}


def shape(name, n):
    """(mapping from variant to canonical word, question of n characters)."""
    rng = random.Random(n)
    filler = ["，请问", "的", "和", "？", "今天"]
    if name == "pair":
        mapping, pieces = dict(PAIR), ["汽车", "轿车", "汽车", "轿车"] + filler
    elif name == "budget":
        mapping, pieces = {**PAIR, "车辆": "车"}, ["汽车", "轿车", "车辆", "汽车辆"] + filler
    elif name == "group":
        # 100,000 groups that meet nothing, and one whose variants overlap.
        mapping = {f"〔{i}〕": f"【{i}】" for i in range(100_000)}
        mapping.update({"数据库": "数据平台", "据库表": "数据表"})
        pieces = list(mapping) + ["数据库表"] * 1000 + filler * 2000
    elif name == "nested":
        # "车" lies inside every other variant.
        mapping = {f"{i}号车": f"第{i}号" for i in range(100_000)}
        mapping["车"] = "车辆"
        pieces = list(mapping) + filler * 2000
    out, size = [], 0
    while size < n:
        piece = rng.choice(pieces)
        out.append(piece)
        size += len(piece)
    return mapping, "".join(out)[:n]


def shape_tree(mapping):
    return py_build(SEP.join(sorted(mapping)))


def run_shape(name, n):
    """(seconds, rewritten text or the error, the loop's longest stall) for
    one shape and length, the step awaited on a running loop while a task
    on the same loop ticks every millisecond."""
    import corvane.synonyms as syn

    mapping, question = shape(name, n)
    ctx = {"question": question, "history": [], "synonym_word_actree": shape_tree(mapping),
           "synonym_word_new": mapping}

    async def awaited():
        stall = 0.0
        step = asyncio.ensure_future(syn.synonym_word_detect(ctx))
        last = time.perf_counter()
        while not step.done():
            await asyncio.sleep(0.001)
            now = time.perf_counter()
            stall, last = max(stall, now - last), now
        try:
            return step.result(), stall
        except ValueError as error:
            return error, stall

    start = time.perf_counter()
    out, stall = asyncio.run(awaited())
    return time.perf_counter() - start, out, stall


def check_shape(name, n, out):
    mapping, question = shape(name, n)
    if name == "budget":
        assert isinstance(out, ValueError) and str(out).startswith(
            f"synonym_word_detect: the synonym rewrite of a text of {n} characters was stopped"), out
        return
    assert isinstance(out, str), out
    if name == "pair":
        last = mapping[list(shape_tree(mapping).iter(question))[-1][1][1]]
        assert out == question.replace("汽车", last).replace("轿车", last)


def shape_in_child(name, n, limit):
    """run_shape in a child process, given up after `limit` seconds."""
    import subprocess

    code = (f"import sys; sys.argv=['x']; sys.path.insert(0, {str(ROOT / 'bench')!r}); import bench_synonyms as b; "
            f"b.quiet(); t, out, stall = b.run_shape({name!r}, {n}); "
            f"print(t, 'error' if isinstance(out, Exception) else 'text', stall)")
    try:
        done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=limit)
    except subprocess.TimeoutExpired:
        return None, "gave up", None
    seconds, kind, stall = done.stdout.split()
    return float(seconds), kind, float(stall)


def shapes(limit=None):
    import corvane.synonyms as syn

    # The same shapes, short: the rewrite agrees with the match-by-match one.
    for name in ("pair", "group", "nested"):
        mapping, question = shape(name, 5_000)
        tree = shape_tree(mapping)
        ctx = {"question": question, "history": [], "synonym_word_actree": tree, "synonym_word_new": mapping}
        assert drive(syn.synonym_word_detect(ctx)) == py_rewrite(tree, mapping, question)
    worst = worst_stall = 0.0
    for name in ("pair", "group", "nested", "budget"):
        for n in (100_000, 1_000_000):
            if limit is None:
                seconds, out, stall = run_shape(name, n)
                check_shape(name, n, out)
                kind = "error" if isinstance(out, ValueError) else "text"
            else:
                seconds, kind, stall = shape_in_child(name, n, limit)
            records.clear()
            shown = f"{seconds:7.3f} s" if seconds is not None else f"> {limit} s"
            stalled = f"{stall:.3f} s" if stall is not None else "-"
            print(f"shape {name:>6} {n:>9} chars: {shown} ({kind}), loop's longest stall {stalled}")
            worst = max(worst, seconds if seconds is not None else float("inf"))
            worst_stall = max(worst_stall, stall if stall is not None else float("inf"))
    print(f"longest shape: {worst:.3f} s (goal <= 2); loop's longest stall {worst_stall:.3f} s (goal < 0.1)")
    return worst <= 2 and worst_stall < 0.1


def quiet():
    logger.setLevel(logging.INFO)
    logger.handlers.clear()
    logger.addHandler(logging.NullHandler())


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=200)
    parser.add_argument("--long-rounds", type=int, default=9)
    parser.add_argument("--shapes-only", action="store_true")
    parser.add_argument("--shape-limit", type=float, default=None)
    parser.add_argument("--no-shapes", action="store_true")
    args = parser.parse_args()
    quiet()
    if args.shapes_only:
        sys.exit(0 if shapes(args.shape_limit) else 1)
    import corvane.synonyms as syn

    groups = make_store()
    store = Store(groups, list(groups))
    syn.get_redis_data = store.get_redis_data
    syn.getall_redis_data = store.getall_redis_data
    question, history = texts(store, random.Random(1))

    def request():
        return {"app_key": "app:1", "question": question, "history": copy.deepcopy(history)}

    assert corvane_request(syn, request()) == py_request(store, request())

    # The automaton follows the variants, not the canonical words.
    first = asyncio.run(syn.init_synonym_word_actree(request(), {}))["synonym_word_actree"]
    assert asyncio.run(syn.init_synonym_word_actree(request(), {}))["synonym_word_actree"] is first
    changed = dict(groups)
    field = next(iter(changed))
    record = json.loads(changed[field])
    record[0]["word"] = "换了的词"
    changed[field] = json.dumps(record, ensure_ascii=False)
    store.groups = changed
    assert asyncio.run(syn.init_synonym_word_actree(request(), {}))["synonym_word_actree"] is first
    record[0]["synonyms"][0] = "新的变体"
    changed[field] = json.dumps(record, ensure_ascii=False)
    assert asyncio.run(syn.init_synonym_word_actree(request(), {}))["synonym_word_actree"] is not first
    store.groups = groups

    ours, peers = [], []
    for i in range(args.rounds):
        pair = [(ours, lambda req: corvane_request(syn, req)), (peers, lambda req: py_request(store, req))]
        if i % 2:
            pair.reverse()
        for bucket, fn in pair:
            req = request()  # the history copy is not part of the work
            start = time.perf_counter()
            fn(req)
            bucket.append(time.perf_counter() - start)
    a, b = statistics.median(ours), statistics.median(peers)
    print(f"corvane: {a * 1e3:8.3f} ms/request")
    print(f"python:  {b * 1e3:8.3f} ms/request")
    print(f"ratio:   {a / b:8.2f} (goal <= 1.5)")
    records.clear()
    short_texts(syn, store, history, args.rounds)
    records.clear()
    long_questions(syn, store, args.long_rounds)
    records.clear()
    if not args.no_shapes and not shapes(args.shape_limit):
        sys.exit(1)


if __name__ == "__main__":
    main()
