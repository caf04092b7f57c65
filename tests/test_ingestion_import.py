"""What importing corvane.ingestors and corvane.splitters makes of their
configuration. Each case imports in a new interpreter: a process reads the
settings once."""
import copy
import json
import os
import subprocess
import sys

import pytest

from ingest_config import LOADERS, SPLITTERS

HOST = os.path.join(os.path.dirname(__file__), "..", "host")


# Each configuration is tried in turn in one new interpreter: a failed
# import leaves nothing behind, so the next one reads its settings afresh.
TRY_EACH = """
import importlib, json, sys
import configs
results = []
for sections in json.loads(sys.stdin.read()):
    configs.set_configs({"configurables": sections})
    try:
        m = importlib.import_module("corvane." + sys.argv[1])
    except Exception as e:
        results.append([None, type(e).__name__ + ": " + str(e)])
    else:
        results.append([len(getattr(m, sys.argv[2])), None])
        del sys.modules[m.__name__]
print(json.dumps(results))
"""


def import_each(module, configurations):
    """(chains built, None) or (None, "ErrorClass: message") per configuration."""
    env = {k: v for k, v in os.environ.items() if not k.startswith(("PYTHON", "CORVANE_HOST_CONFIG"))}
    env.update(PYTHONPATH=os.path.abspath(HOST))
    chains = "loader_chains" if module == "ingestors" else "splitter_chains"
    proc = subprocess.run([sys.executable, "-W", "ignore", "-c", TRY_EACH, module, chains], env=env,
                          input=json.dumps(configurations), capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    return [tuple(r) for r in json.loads(proc.stdout)]


def with_item(section, owner, item):
    section = copy.deepcopy(section)
    section["configurables"][owner]["configs"].append(item)
    return section


COMPLETE = "complete the host's configuration (e.g. CORVANE_HOST_CONFIG=host/example_config.json for the stand-in host)"
ITEM = {"type": "value", "name": "extra", "default": "1", "cast_fn": "str"}
LOADER = "通用csv解析器"
SPLITTER = "RecursiveCharacterTextSplitterByToken"


def missing(key):
    return f"KeyError: \"corvane.{{m}} needs the configuration section configurables.{{s}}: '{key}'; {COMPLETE}\""


def without(key):
    return {k: v for k, v in ITEM.items() if k != key}


ITEM_ERRORS = [
    (dict(ITEM, type="Value"), "ValueError: corvane.{m} needs the configuration section configurables.{s}: "
                               "wrong type: Value"),
    (dict(ITEM, cast_fn="eval"), "ValueError: corvane.{m} needs the configuration section configurables.{s}: "
                                 "unknown cast_fn: 'eval'"),
    (dict(ITEM, cast_fn=["str"]), "ValueError: corvane.{m} needs the configuration section configurables.{s}: "
                                  "unknown cast_fn: ['str']"),
    (dict(ITEM, name=7), "TypeError: corvane.{m} needs the configuration section configurables.{s}: "
                         "config item name is not text: 7"),
    (without("type"), missing("type")),
    (without("default"), missing("default")),
    (without("cast_fn"), missing("cast_fn")),
    (dict(ITEM, type="single-option"), missing("options")),
    (["a", "list"], "TypeError: corvane.{m} needs the configuration section configurables.{s}: "
                    "config item is not a mapping: ['a', 'list']"),
]


@pytest.mark.parametrize("module, section, owner", [
    ("ingestors", "loaders", LOADER),
    ("splitters", "splitters", SPLITTER),
])
def test_bad_configurations_fail_the_import_naming_the_fault(module, section, owner):
    good = LOADERS if section == "loaders" else SPLITTERS
    absent = missing(section).format(m=module, s=section)
    cases = [({section: with_item(good, owner, item)}, (None, error.format(m=module, s=section)))
             for item, error in ITEM_ERRORS]
    cases += [({}, (None, absent)), ({section: None}, (None, absent)),
              ({section: good}, (len(good["configurables"]), None))]
    if module == "ingestors":
        cases += [({"loaders": changed(good, change)}, (None, error)) for change, error in LOADER_ERRORS]
    results = import_each(module, [sections for sections, _ in cases])
    for (sections, (chains, error)), got in zip(cases, results):
        # A full message is compared whole; a class name alone, as a prefix.
        assert got[0] == chains and (got[1] is None if error is None else got[1].startswith(error)), (sections, got)


def changed(section, change):
    section = copy.deepcopy(section)
    change(section)
    return section


LOADER_ERRORS = [
    (lambda s: s["configurables"].__setitem__(LOADER, {"configs": None}), "TypeError"),
    (lambda s: s["configurables"].__setitem__(LOADER, {}), "KeyError"),
    (lambda s: s["configurables"].__setitem__(LOADER, ["configs"]), "TypeError"),
    (lambda s: s.__setitem__("loader_api_read_timeout", "5"),
     "ValueError: corvane.ingestors needs the configuration section configurables.loaders: "
     "loader_api_read_timeout must be a positive number of seconds: '5'"),
    (lambda s: s.__setitem__("loader_api_connect_timeout", 0), "ValueError"),
    # "Infinity" in the JSON configuration: every request with it would fail.
    (lambda s: s.__setitem__("loader_api_read_timeout", float("inf")),
     "ValueError: corvane.ingestors needs the configuration section configurables.loaders: "
     "loader_api_read_timeout must be a positive number of seconds: inf"),
]
