"""Host tracing: the trace object of a run.

A traced run carries its trace under the run configuration's metadata key
"langfuse_trace"; an untraced run has none and gets None.
"""


def get_langfuse_trace(config):
    if not config:
        return None
    metadata = config.get("metadata") or {}
    return metadata.get("langfuse_trace")
