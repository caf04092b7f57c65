"""corvane.splitters: a 1 MB and a 4 MB document (Chinese and English
paragraphs) through `splitter.invoke` then `post_processes`, against what a
host would write instead: the same token splitter built with the same
keywords, `split_documents` called directly, then the same stamping in a
Python loop. Runs interleaved, checks the chunks and their metadata are
equal, reports the ratios. Then the stamping steps alone (ingestors'
`insert_metadata`, splitters' `update_metadata`) on 10,000 and 40,000
chunks, each beside the same stamping in a Python loop.

Exit status 1 when the package path takes more than 1.1 times the direct
call at either size, the 4 MB document more than 4.5 times the 1 MB one, or
a stamping step more than 4.5 times as long for 40,000 chunks as for 10,000
and more than 1.25 times the growth of the host's loop on the same chunks
(where the machine's memory makes that loop itself grow past 4x).

    .venv/bin/python bench/bench_splitters.py [--rounds 3]
"""
import argparse
import gc
import json
import os
import pathlib
import random
import statistics
import sys
import time
import uuid
import warnings

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path[:0] = [str(ROOT / "host")]
warnings.filterwarnings("ignore", category=DeprecationWarning)
os.environ.setdefault("USER_AGENT", "corvane-bench")  # read by langchain-community's web loaders

from langchain_core.documents import Document  # noqa: E402

import configs  # noqa: E402
from community.text_splitters import RecursiveCharacterTextSplitterByToken  # noqa: E402
from utils.logger import records as log_records  # noqa: E402

SEPARATORS = ["\n\n", "\n", "。", ". "]
SPLITTER = "RecursiveCharacterTextSplitterByToken"
SECTIONS = {
    "loaders": {"configurables": {}, "defaults": {}},
    "splitters": {
        "configurables": {SPLITTER: {"configs": [
            {"type": "value", "name": "separators", "default": json.dumps(SEPARATORS), "cast_fn": "str"},
            {"type": "value", "name": "chunk_size", "default": "400", "cast_fn": "int"},
            {"type": "value", "name": "chunk_overlap", "default": "50", "cast_fn": "int"},
        ]}},
        "defaults": {"default": SPLITTER},
    },
}

CHINESE = "向量数据库按块保存文档检索时按相似度找回加载器读取文件切分器把文本切成块每块带有编号和来源"
ENGLISH = "corvane loads files splits them into chunks and stamps every chunk with its position source and type".split()


def document(megabytes):
    rng = random.Random(7)
    parts, size = [], 0
    while size < megabytes * 1_000_000:
        if rng.random() < 0.5:
            sentences = ["".join(rng.choice(CHINESE) for _ in range(rng.randint(12, 30))) + "。"
                         for _ in range(rng.randint(2, 6))]
            paragraph = "".join(sentences)
        else:
            sentences = [" ".join(rng.choice(ENGLISH) for _ in range(rng.randint(8, 20))).capitalize() + "."
                         for _ in range(rng.randint(2, 6))]
            paragraph = " ".join(sentences)
        parts.append(paragraph)
        size += len(paragraph.encode())
    return [Document(page_content="\n\n".join(parts), metadata={"source": f"{megabytes}mb.md"})]


def python_stamp(chunks):
    """The chunk stamping a host would write."""
    header = None
    for i, chunk in enumerate(chunks):
        m = chunk.metadata
        m["chunk_id"] = str(uuid.UUID(int=i))
        m["groupby_id"] = m["chunk_id"]
        m["data_type"] = m.get("data_type") or "doc-chunk"
        m["doc_content"] = ""
        m["show_content"] = ""
        m["doc_content_type"] = m.get("doc_content_type") or "text"
        m["source"] = m.get("source", "")
        m["summary"] = ""
        if i == 0:
            if m["source"].endswith(".xls") or m["source"].endswith(".xlsx"):
                header = chunk.page_content.split("\n\n\n")[0]
        elif header:
            chunk.page_content = header + "\n\n\n" + chunk.page_content
    return chunks


def python_insert(docs):
    """The loaded documents' stamping a host would write."""
    for i, doc in enumerate(docs):
        m = doc.metadata
        m["chunk_id"] = str(uuid.UUID(int=i))
        m["groupby_id"] = m["chunk_id"]
        m["data_type"] = "doc-chunk"
        m["show_content"] = m.get("show_content", "")
        m["doc_content_type"] = m.get("doc_content_type") or "text"
        m["source"] = m.get("source", "")
        m["summary"] = m.get("summary") or ""
    return {"docs": docs}


def stamped(result):
    """The chunks of a stamping step's result: a list, or {"docs": list}."""
    return result["docs"] if isinstance(result, dict) else result


def timed(call):
    log_records.clear()
    gc.collect()  # garbage of the previous run is not this one's cost
    start = time.perf_counter()
    result = call()
    return time.perf_counter() - start, result


def interleaved(round_, run_ours, run_peer):
    """(ours, peer) from one run of each; the peer goes first in odd rounds,
    so neither always pays for the other's leftovers."""
    if round_ % 2:
        peer = run_peer()
        return run_ours(), peer
    ours = run_ours()
    return ours, run_peer()


def fresh(docs):
    return [Document(page_content=d.page_content, metadata=dict(d.metadata)) for d in docs]


def same_chunks(a, b):
    return [(c.page_content, c.metadata) for c in a] == [(c.page_content, c.metadata) for c in b]


def direct(docs):
    """What a host writes: the splitter built per call, then the stamping."""
    splitter = RecursiveCharacterTextSplitterByToken(separators=SEPARATORS, chunk_size=400, chunk_overlap=50)
    return python_stamp(splitter.split_documents(fresh(docs)))


def split_sizes(splitters, rounds):
    ours_by_size, failed = {}, False
    for megabytes in (1, 4):
        docs = document(megabytes)
        pairs = []
        for round_ in range(rounds):
            ours, peer = interleaved(
                round_,
                lambda: timed(
                    lambda: splitters.post_processes.invoke(
                        splitters.splitter.invoke({"docs": fresh(docs)})["docs"])),  # noqa: B023 - called in this pass
                lambda: timed(lambda: direct(docs)))  # noqa: B023 - called in this pass
            if not same_chunks(ours[1], peer[1]):
                raise SystemExit(f"chunks differ at {megabytes} MB")
            pairs.append((ours[0], peer[0]))
        ours_s, peer_s = (statistics.median(column) for column in zip(*pairs))
        ours_by_size[megabytes] = ours_s
        failed |= ours_s > 1.1 * peer_s
        print(f"{megabytes} MB ({len(peer[1])} chunks): corvane {ours_s:7.3f} s, direct {peer_s:7.3f} s, "
              f"ratio {ours_s / peer_s:.3f}")
    growth = ours_by_size[4] / ours_by_size[1]
    failed |= growth > 4.5
    print(f"corvane 4 MB / 1 MB: {growth:.2f}")
    return failed


def stamp_sizes(name, stamp, peer, rounds):
    fastest, loop = {}, {}
    for count in (10_000, 40_000):
        chunks = [Document(page_content=f"row {i}", metadata={"source": "a.xlsx"}) for i in range(count)]
        chunks[0].page_content = "name | role\n\n\nrow 0"
        if not same_chunks(stamped(stamp(fresh(chunks))), stamped(peer(fresh(chunks)))):
            raise SystemExit(f"{name} differs from the host's loop at {count} chunks")

        def on_copy(step):
            copy = fresh(chunks)  # noqa: B023 - called within this pass; made outside the timed call
            return timed(lambda: step(copy))[0]

        pairs = [interleaved(round_, lambda: on_copy(stamp), lambda: on_copy(peer)) for round_ in range(rounds)]
        ours, theirs = zip(*pairs)
        # The fastest runs: at these few milliseconds, anything else the
        # machine does only ever adds.
        fastest[count], loop[count] = min(ours), min(theirs)
        print(f"{name} {count:6d} chunks: {fastest[count] * 1e3:7.1f} ms, host's loop {min(theirs) * 1e3:7.1f} ms,"
              f" ratio {fastest[count] / min(theirs):.2f}")
    growth, loop_growth = fastest[40_000] / fastest[10_000], loop[40_000] / loop[10_000]
    print(f"{name} 40,000 / 10,000 chunks: {growth:.2f} (host's loop {loop_growth:.2f})")
    # Four times the chunks take more than four times as long on a machine
    # whose caches hold 10,000 chunks' objects but not 40,000: the host's own
    # loop over the same chunks grows past 4x there too. What the check is
    # for, stamping work that grows faster than the chunks, shows against
    # that loop in the same run as well as against the flat limit.
    return growth > max(4.5, 1.25 * loop_growth)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    configs.set_configs({"configurables": SECTIONS})
    from corvane import ingestors, splitters

    failed = split_sizes(splitters, args.rounds)
    failed |= stamp_sizes("insert_metadata", ingestors.insert_metadata, python_insert, args.rounds * 3)
    failed |= stamp_sizes("update_metadata", splitters.update_metadata, python_stamp, args.rounds * 3)
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
