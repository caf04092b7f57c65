"""Host tracing: the trace object of a run.

A traced run carries its trace under the run configuration's metadata key
"langfuse_trace"; an untraced run has none and gets None.
"""


def get_langfuse_trace(config):
    if not config:
        return None
    metadata = config.get("metadata") or {}
    return metadata.get("langfuse_trace")


class RecordingSpan:
    """A span that remembers whether it was ended."""

    def __init__(self, name):
        self.name = name
        self.ended = 0

    def end(self):
        self.ended += 1


class RecordingTrace:
    """A trace that keeps the spans opened on it (tests read `spans`)."""

    def __init__(self):
        self.spans = []

    def span(self, name):
        opened = RecordingSpan(name)
        self.spans.append(opened)
        return opened
