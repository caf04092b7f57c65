"""Administrative settings of the host application."""
import copy

_global_config: dict = {}


def get_global_config_info(key=None):
    """The global settings, or one entry of them (None when missing)."""
    if key is None:
        return copy.deepcopy(_global_config)
    return _global_config.get(key)
