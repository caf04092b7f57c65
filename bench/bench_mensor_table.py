"""corvane.mensor: metric_query on replies of 12,500 and 50,000 rows of 20
columns, against the same method written in Python (requests.post,
reply.json(), dict(zip(headers, row)) per row, the 200-character result
line, the same logger). Both get the reply from memory through the same
requests transport (HTTPAdapter.send answers from a prepared body), so no
socket time is in either figure. Runs interleaved (both versions and both
sizes in every round, the collector held off while a call is timed), checks
the results are equal, reports the ratios; exit status 1 when corvane takes
more than 1.25 times the Python version at either size (medians), or when
its time grows with 4x the rows by more than 4.5 / 4 times the Python
version's growth (fastest rounds).

    .venv/bin/python bench/bench_mensor_table.py [--rounds 7]
"""
import argparse
import gc
import json
import pathlib
import statistics
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path[:0] = [str(ROOT / "host")]

import requests  # noqa: E402
from requests.adapters import HTTPAdapter  # noqa: E402

from corvane import mensor  # noqa: E402
from utils.exceptions import APICallError, APICallTimeOutError  # noqa: E402
from utils.logger import logger  # noqa: E402
from utils.logger import records as log_records  # noqa: E402

COLUMNS = 20
BODY = {}


def memory_send(adapter, request, **kwargs):
    reply = requests.Response()
    reply.status_code = 200
    reply._content = BODY["bytes"]
    reply.headers["Content-Type"] = "application/json"
    reply.encoding = "utf-8"
    reply.url = request.url
    reply.request = request
    return reply


class PythonMetricService:
    """What a host would write in place of the package's method."""

    def __init__(self, token, url, timeout):
        self.token, self.url, self.timeout = token, url, timeout

    def metric_query(self, metric_query, cookie=None):
        logger.debug(f"metric query to run:{metric_query} ")
        url = f"{self.url}/api/metrics/intention2Data"
        if cookie:
            headers = {"Content-Type": "application/json", "cookie": cookie}
        else:
            headers = {"Content-Type": "application/json", "qor-api-key": self.token}
        logger.debug(f"metric query url:{url}")
        reply = requests.post(url, headers=headers, data=json.dumps(metric_query), timeout=self.timeout, verify=True)
        if reply.status_code != 200:
            logger.info(f"metric query api return error:{reply.status_code} - {reply.text}")
            raise APICallError
        result = reply.json()
        if result.get("errorCode") and "qormetadata001e" in result["errorCode"]:
            logger.info(f"metric query run timeout error:{result.get('message', '')}")
            raise APICallTimeOutError
        try:
            names = result["data"]["headers"]
            result["table"] = [dict(zip(names, row)) for row in result["data"]["data"]]
            logger.debug(f"metric run result:{str(result)[:200]}")
        except Exception:
            logger.warning("redis数据有误")
        return result


def reply_body(rows):
    headers = [f"column_{k}" for k in range(COLUMNS)]
    data = [[f"r{r}c{k}" if k % 2 else r * COLUMNS + k for k in range(COLUMNS)] for r in range(rows)]
    return json.dumps({"code": 200, "data": {"headers": headers, "data": data}}).encode()


def timed(call):
    """(seconds, result) of one call, the collector held off: its full
    passes cost what the whole process holds, not what the call does, and
    they would land in one size's calls and not the other's."""
    log_records.clear()
    gc.collect()
    gc.disable()
    try:
        start = time.perf_counter()
        result = call()
        return time.perf_counter() - start, result
    finally:
        gc.enable()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=7)
    args = parser.parse_args()
    HTTPAdapter.send = memory_send
    query = {"metricIdList": ["m1"], "metricNameList": ["销售额"]}
    ours = mensor.SelfMetricService("key", "http://metric.invalid", 5)
    peer = PythonMetricService("key", "http://metric.invalid", 5)
    # Both sizes in every round, so the growth compares figures taken under
    # the same load of the machine.
    sizes = (12_500, 50_000)
    bodies = {rows: reply_body(rows) for rows in sizes}
    times = {rows: {"corvane": [], "python": []} for rows in sizes}
    for _ in range(args.rounds):
        for rows in sizes:
            BODY["bytes"] = bodies[rows]
            t_ours, r_ours = timed(lambda: ours.metric_query(query))
            t_peer, r_peer = timed(lambda: peer.metric_query(query))
            if r_ours != r_peer:
                raise SystemExit(f"results differ at {rows} rows")
            times[rows]["corvane"].append(t_ours)
            times[rows]["python"].append(t_peer)
    failed = False
    for rows in sizes:
        m_ours, m_peer = statistics.median(times[rows]["corvane"]), statistics.median(times[rows]["python"])
        ratio = m_ours / m_peer
        failed |= ratio > 1.25
        print(f"{rows:6d} rows: corvane {m_ours * 1e3:8.1f} ms, python {m_peer * 1e3:8.1f} ms, ratio {ratio:.2f}")
    # The growth compares each size's fastest round, the one the machine's
    # other work disturbed least, and corvane's growth with the Python
    # version's: decoding the reply's JSON, which both do, itself takes 5x
    # as long for 4x the rows in this interpreter, so corvane's own part is
    # linear when its growth stays within 4.5 / 4 of the Python version's.
    growth = {name: min(times[50_000][name]) / min(times[12_500][name]) for name in ("corvane", "python")}
    relative = growth["corvane"] / growth["python"]
    failed |= relative > 4.5 / 4
    print(f"50,000 rows / 12,500 rows (fastest rounds): corvane {growth['corvane']:.2f}, "
          f"python {growth['python']:.2f}, corvane / python {relative:.2f}")
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
