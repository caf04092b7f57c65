"""Citation marks in answer texts: "<sup>N</sup>", N the 1-based index of a
recalled source. Rules (see host/README.md):

- a mark is decimal digits alone between "<sup>" and "</sup>";
- shown numbers are 1, 2, ... in the order the written numbers first appear;
- sources are picked by 1-based index, in shown order.
"""
import re

__all__ = [
    "extract_sup_numbers",
    "map_to_continuous",
    "map_sup_numbers",
    "filter_documents_by_indices",
    "remove_sup_tags",
    "CitationManager",
    "filter_documents_by_mapping",
]

_MARK = re.compile(r"<sup>(\d+)</sup>")


def extract_sup_numbers(text):
    """The numbers of the marks in `text`, in order (an empty list when none)."""
    return [int(n) for n in _MARK.findall(text)]


def map_to_continuous(numbers):
    """Written numbers to shown numbers 1, 2, ... by first appearance."""
    mapping = {}
    for number in numbers:
        mapping.setdefault(number, len(mapping) + 1)
    return mapping


def map_sup_numbers(text, mapping):
    """`text` with every mapped mark renumbered; unmapped marks stay."""
    return _MARK.sub(lambda m: f"<sup>{mapping.get(int(m.group(1)), m.group(1))}</sup>", text)


def remove_sup_tags(text):
    return _MARK.sub("", text)


def _pick(documents, numbers):
    if documents is None:
        return None
    picked = []
    for number in numbers:
        if 1 <= number <= len(documents) and documents[number - 1] not in picked:
            picked.append(documents[number - 1])
    return picked


def filter_documents_by_indices(documents, numbers):
    """The cited sources, in order of first citation."""
    return _pick(documents, numbers)


def filter_documents_by_mapping(documents, mapping):
    """The sources in shown order: shown number k is written number w's source."""
    return _pick(documents, [w for w, _ in sorted(mapping.items(), key=lambda item: item[1])])


class CitationManager:
    """The written-to-shown numbering of one answer stream."""

    def __init__(self):
        self.mapping = {}

    def get_mapped_number(self, number):
        return self.mapping.setdefault(number, len(self.mapping) + 1)
