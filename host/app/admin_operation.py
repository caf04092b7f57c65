"""Administrative settings of the host application."""
import copy

_global_config: dict = {}


def get_global_config_info(key=None):
    """The global settings, or one entry of them (None when missing)."""
    if key is None:
        return copy.deepcopy(_global_config)
    return _global_config.get(key)


def set_global_config_info(key, value=None):
    """Set one global setting; a value of None removes it."""
    if value is None:
        _global_config.pop(key, None)
    else:
        _global_config[key] = value
