"""Host Redis helpers over redis-py (filled in as modules need them).

The client connects to CORVANE_REDIS_URL (default redis://127.0.0.1:6379/0)
when first used, so tests can point it at their own server first.
"""
