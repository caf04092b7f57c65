"""The host's string output parser: a model reply in, its text out."""
from langchain_core.output_parsers import StrOutputParser

__all__ = ["qorStrOutputParser"]


class qorStrOutputParser(StrOutputParser):  # noqa: N801 - the host's own spelling
    """Takes the text of a model message (or passes text through)."""
