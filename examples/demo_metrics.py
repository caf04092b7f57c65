"""The metric-service client on the stand-in metric service: the catalogue
(dimensions, metrics, the directory tree), one metric's dates, a metric
query's rows, and a query on a metric the key may not read.

Run it after `bash scripts/setup.sh`: `.venv/bin/python examples/demo_metrics.py`.
"""
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "host"))

from corvane.mensor import SelfMetricService  # noqa: E402
from metric_service import API_KEY, metric_service  # noqa: E402
from utils.exceptions import NoPermissionError  # noqa: E402


def main():
    with metric_service() as (url, _service):
        client = SelfMetricService(API_KEY, url, 10)
        print("dimensions:", client.fetch_dimensions())
        for name, metric in client.fetch_metrics().items():
            print(f"metric {name}: business domain {metric['directory']}")
        print("directory tree:", client.fetch_metric_tree())
        print("dates of m-sales:", client.metric_time_query("m-sales"))
        reply = client.metric_query({"metricIdList": ["m-sales", "m-orders"],
                                     "metricNameList": ["销售额", "订单量"]})
        for row in reply["table"]:
            print("row:", row)
        try:
            client.metric_query({"metricIdList": ["m-sales", "m-margin"], "metricNameList": ["销售额", "毛利率"]})
        except NoPermissionError as error:
            print(f"refused: {error.no_permission_metric} (code {error.status_code})")


if __name__ == "__main__":
    main()
