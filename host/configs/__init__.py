"""Host configuration: sections of one mapping, handed out by name."""
import copy
import json
import os
import threading

_lock = threading.Lock()
_configs: dict = {}


def _load_file():
    path = os.environ.get("CORVANE_HOST_CONFIG")
    if path:
        with open(path, encoding="utf-8") as f:
            try:
                return json.load(f)
            except json.JSONDecodeError as e:
                # The reader needs to know which file: the position alone
                # does not say.
                raise json.JSONDecodeError(f"CORVANE_HOST_CONFIG names {path}, which is not JSON: {e.msg}", e.doc,
                                           e.pos) from None
    return {}


def set_configs(configs: dict) -> None:
    """Replace the whole configuration (tests and the demo call this)."""
    global _configs
    with _lock:
        _configs = copy.deepcopy(configs)


def get_configs(section: str):
    """The section's value; a missing section raises KeyError as the host does."""
    with _lock:
        return _configs[section]


class Parameters(dict):
    """Attribute access over a settings mapping."""

    def __getattr__(self, name):
        try:
            return self[name]
        except KeyError as e:
            raise AttributeError(name) from e


_configs = _load_file()
