"""The streaming answer parser with citation numbering on, against an
identity RunnableGenerator over the same chunks, interleaved in one run.

2,000 and 20,000 model chunks as the stand-in model streams them (a mark
every few chunks, some split over two chunks, a repetition threshold set
that never hits), after the response variables that `charge` makes of one
recalled document. Reports the time per chunk of each and their ratio, and
how the parser's time grows from 2,000 to 20,000 chunks (at most 10.5x
wanted). The identity is there for scale: it reads nothing of the chunks.
The per-chunk goal, checked at 20,000 chunks, is at most 1.6 times the
identity:

- the work any parser of these chunks must do where the host can see it
  already takes about 1.2-1.25 times the identity on its own (the last
  floor line below measures it in the same run);
- at every output a parser also reads the message's finish reason, the
  window size and threshold settings (a host may change them mid-stream)
  and the first-character stamp, and runs the repetition check.

At 2,000 chunks the stream's fixed costs weigh in: three Redis round trips
through the executor's threads (the thought mark at the first output, the
usage and the thoughts for the record), one to three milliseconds here, or
0.05-0.1 of the identity's time. That figure is reported, and used for the
growth, but not held to the per-chunk goal. Exit status 1 on a miss.

For scale, the ratio again with the host's citation functions (Python,
called at every release step) finding no mark, and the ratio of a generator
that does nothing but pass each output's text through those functions: what
the host's calls alone take of the budget. Last, the ratio of a generator
that does only the work any parser must do where the host can see it: those
calls, each message's missing `reasoning_content` set to "", and the
record's answer renumbered whole at the end. No window, no repetition
check, no reads of the settings: a floor under every parser of these chunks.

Then 1,000 streams at once on one event loop, each with its own session
id, documents, usage and thoughts in Redis, beside 1,000 identity streams
over the same chunks: the time of each, and a check that every record
holds only its own session's data.
"""
import asyncio
import json
import pathlib
import re
import sys
import time
import warnings

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "host"))
warnings.filterwarnings("ignore", category=DeprecationWarning)

from langchain_core.messages import AIMessageChunk  # noqa: E402
from langchain_core.runnables import RunnableGenerator  # noqa: E402

import configs  # noqa: E402
from services import redis_server, use_redis  # noqa: E402


def script(n):
    pieces = []
    for i in range(n):
        k = i % 8
        if k == 3:
            pieces.append(f"<sup>{i % 5 + 1}</sup>")
        elif k == 6:
            pieces.append(f"词{i}<su")
        elif k == 7:
            pieces.append(f"p>{i % 3 + 1}</sup>")
        else:
            pieces.append(f"片段{i} ")
    return pieces


class Notice:
    status_code, info_code, message = 200, 1, "opening"


# The per-chunk goal (see above), checked at 20,000 chunks.
GOAL = 1.6


def variables(rf, session_id):
    """What `charge` makes of one recalled document: the first chunk of an
    answer stream, as the host's chain sends it."""
    from langchain_core.documents import Document

    docs = [Document(page_content=f"doc {session_id}", metadata={"score": 0.6, "source": f"/kb/{session_id}.pdf"})]
    return rf.charge.invoke({"recall_nodes": docs, "session_id": session_id})


def chunks(rf, pieces):
    # Fresh messages and variables per run: the parser sets
    # `reasoning_content` on the messages and keeps the variables.
    return [{"response_variables": variables(rf, "b")}] + [
        {"model_output": AIMessageChunk(content=p)} for p in pieces]


async def feed(items):
    for item in items:
        yield item


async def identity(stream):
    async for item in stream:
        yield item


def config():
    return {"metadata": {"infos": [Notice()], "time_stamp": {}}, "input": {"session_id": "b"},
            "response_subscript_enabled": "true",
            "configurable": {"duplicated_window_size": 40, "duplicated_threashold": 0.9}}


async def timed(runnable, items):
    out = []
    start = time.perf_counter()
    async for item in runnable.atransform(feed(items), config()):
        out.append(item)
    return time.perf_counter() - start, out


def interleaved(rf, parser, peer, pieces, runs=5):
    """The best times of `runs` interleaved runs of each over fresh chunks,
    with the last outputs."""
    best_rf = best_id = float("inf")
    for _ in range(runs):
        t_rf, out = asyncio.run(timed(parser, chunks(rf, pieces)))
        t_id, same = asyncio.run(timed(peer, chunks(rf, pieces)))
        best_rf, best_id = min(best_rf, t_rf), min(best_id, t_id)
    return best_rf, best_id, out, same


def answered(out):
    """The parser's fragments must add up to its record's answer."""
    assert "".join(x for x in out if isinstance(x, str)) == out[-1]["answer"], "outputs differ"


def unnumbered(answer):
    """The answer with its marks' numbers left out."""
    return re.sub(r"<sup>\d+</sup>", "<sup></sup>", answer)


def host_work_only(rf, messages_and_record):
    """For scale, not a peer: each model output's text through the host's
    citation functions once, as the parser's window passes it, and out. It
    makes fewer calls than the parser (a mark split over two outputs is
    never renumbered), so its time is a floor for any parser.

    With `messages_and_record`, also what every parser does to the messages
    and the record: a missing `reasoning_content` set to "" (straight into
    pydantic's extra store, the cheapest way there is) and the whole answer
    renumbered once for the record."""
    async def run(stream):
        yield {"event": "info"}  # the parser's opening notice: LangChain then stops adding outputs up
        manager = rf.CitationManager()
        texts = []
        async for chunk in stream:
            output = chunk.get("model_output")
            if output is None:
                continue
            text = output.content
            if messages_and_record:
                extra = output.__pydantic_extra__
                if "reasoning_content" not in extra:
                    extra["reasoning_content"] = ""
                    output.__pydantic_fields_set__.add("reasoning_content")
                texts.append(text)
            numbers = rf.extract_sup_numbers(text)
            for number in numbers:
                manager.get_mapped_number(number)
            if numbers:
                text = rf.map_sup_numbers(text, manager.mapping)
            yield text
        if messages_and_record:
            yield {"answer": rf.map_sup_numbers("".join(texts), manager.mapping)}

    return RunnableGenerator(run)


STREAMS = 1000


def session_chunks(rf, i):
    """One stream's chunks: `charge` over its own document, then a short
    answer citing it."""
    pieces = [f"答{i}", "，见", "<sup>1</sup>", "。", "另", "<su", "p>1</sup>", "完"]
    return [{"response_variables": variables(rf, f"c{i}")}] + [
        {"model_output": AIMessageChunk(content=p)} for p in pieces]


def session_config(i):
    return {"metadata": {"infos": [Notice()], "time_stamp": {}}, "input": {"session_id": f"c{i}"},
            "response_subscript_enabled": "true"}


async def many(runnable, streams):
    async def one(i, items):
        return [x async for x in runnable.atransform(feed(items), session_config(i))]

    start = time.perf_counter()
    outs = await asyncio.gather(*(one(i, items) for i, items in enumerate(streams)))
    return time.perf_counter() - start, outs


def concurrent(rf, peer, client):
    for i in range(STREAMS):
        client.hset(f"usage:c{i}", "chat-small", json.dumps({"input_tokens": i, "output_tokens": 1,
                                                            "total_tokens": i + 1}))
        client.hset(f"thought:c{i}", "step", f"t{i}")
    best_rf = best_id = float("inf")
    for _ in range(3):
        t_rf, outs = asyncio.run(many(rf.astreaming_parser, [session_chunks(rf, i) for i in range(STREAMS)]))
        t_id, same = asyncio.run(many(peer, [session_chunks(rf, i) for i in range(STREAMS)]))
        best_rf, best_id = min(best_rf, t_rf), min(best_id, t_id)
    for i, items in enumerate(outs):
        record = items[-1]
        answer = f"答{i}，见<sup>1</sup>。另<sup>1</sup>完"
        assert "".join(x for x in items if isinstance(x, str)) == record["answer"] == answer, "outputs differ"
        assert record["session_id"] == f"c{i}" and record["thoughts"] == {"step": f"t{i}", "end": "1"}
        assert [s["title"] for s in record["sources_documents"]] == [f"c{i}.pdf"]
        assert record["usage"]["token_cost"][0]["input_tokens"] == i
        assert len(same[i]) == 9, "outputs differ"
    print(f"{STREAMS} concurrent streams: parser {best_rf * 1e3:.0f} ms, identity {best_id * 1e3:.0f} ms,"
          f" ratio {best_rf / best_id:.2f}")


def main():
    with redis_server() as url:
        use_redis(url)
        configs.set_configs({"configurables": {"thoughts": {"wait_time": 2, "max_time": 30}}})
        import corvane.replyforge as rf

        peer = RunnableGenerator(identity)
        ok = True
        per, answers = {}, {}
        for n in (2000, 20000):
            best_rf, best_id, out, same = interleaved(rf, rf.astreaming_parser, peer, script(n))
            answered(out)
            # The record took its usual path: the cited document is there.
            assert [d["title"] for d in out[-1]["sources_documents"]] == ["b.pdf"], "outputs differ"
            assert len(same) == n + 1, "outputs differ"
            per[n], answers[n] = best_rf, out[-1]["answer"]
            ratio = best_rf / best_id
            print(f"{n} chunks: parser {best_rf / n * 1e6:.1f} us/chunk, identity {best_id / n * 1e6:.1f} us/chunk,"
                  f" ratio {ratio:.2f}" + (f" (goal at most {GOAL})" if n == 20000 else ""))
            if n == 20000:
                ok &= ratio <= GOAL
        # The host's citation functions are Python, called at every release
        # step: the same stream with them finding no mark (so nothing is
        # renumbered either) shows what the parser costs by itself.
        saved = rf.extract_sup_numbers
        rf.extract_sup_numbers = lambda text: []
        try:
            best_rf, best_id, out, _ = interleaved(rf, rf.astreaming_parser, peer, script(20000))
            answered(out)
            print(f"20000 chunks, the host's citation functions finding no mark: ratio {best_rf / best_id:.2f}")
        finally:
            rf.extract_sup_numbers = saved
        floor = host_work_only(rf, messages_and_record=False)
        best_floor, best_id, out, _ = interleaved(rf, floor, peer, script(20000))
        assert len(out) == 20001, "outputs differ"
        print(f"20000 chunks, only the host's citation calls on each output: ratio {best_floor / best_id:.2f}")
        work = host_work_only(rf, messages_and_record=True)
        best_work, best_id, out, _ = interleaved(rf, work, peer, script(20000))
        # The same answer; its marks may be numbered in another order, since
        # a mark split over two outputs enters the mapping only at the end.
        assert unnumbered(out[-1]["answer"]) == unnumbered(answers[20000]), "outputs differ"
        print(f"20000 chunks, only the work the host can see (those calls, reasoning set, record's answer):"
              f" ratio {best_work / best_id:.2f}")
        growth = per[20000] / per[2000]
        print(f"20,000 against 2,000 chunks: {growth:.2f}x the time")
        ok &= growth <= 10.5

        import redis

        client = redis.Redis.from_url(url)
        try:
            concurrent(rf, peer, client)
        finally:
            client.flushdb()
            client.close()
        return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
