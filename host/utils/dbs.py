"""Host Redis and vector-collection helpers.

The Redis helpers live in utils.redis_store, the vector-collection helpers in
utils.vector_collections; this module is the one name the package imports.
"""
from utils.redis_store import *  # noqa: F401,F403
from utils.vector_collections import *  # noqa: F401,F403
