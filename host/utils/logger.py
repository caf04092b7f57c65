"""Host logger: a standard logger whose formatted lines are also kept in
`records`, so tests can read what was logged."""
import logging
import os

log_level = int(os.environ.get("CORVANE_HOST_LOG_LEVEL", logging.DEBUG))

records: list = []


class _Keep(logging.Handler):
    def emit(self, record):
        records.append(f"{record.levelname} {record.getMessage()}")


logger = logging.getLogger("host")
logger.setLevel(log_level)
logger.addHandler(_Keep())
logger.propagate = False
