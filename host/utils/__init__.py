from utils.logger import logger  # noqa: F401  (the host re-exports its logger)
