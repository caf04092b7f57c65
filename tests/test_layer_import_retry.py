"""A corvane module whose import failed says which module failed and why,
leaves nothing behind, and can be imported again in the same process once
the cause is gone."""
import json
import os
import pathlib
import subprocess
import sys

import pytest

from embedding_config import embedding_service, embeddings_section  # noqa: F401

HOST = pathlib.Path(__file__).resolve().parent.parent / "host"
ON_PATH = "put the host's modules on the path (e.g. PYTHONPATH=host for the stand-in host)"
SUPPLIED = "the host supplies it: put the directory that holds the host's corvane/"

RETRY = """
import os, sys
from services import free_port, redis_server, use_redis
port = free_port()
use_redis(f"redis://127.0.0.1:{port}/0")  # nothing listens there
try:
    import corvane.embeddings
except Exception as e:
    print("first:", type(e).__name__, "corvane.embeddings" in sys.modules)
    text = str(e)
    print("named:", text.startswith("corvane.embeddings failed to import: Error ")
          and f"connecting to 127.0.0.1:{port}. Connection refused. Start Redis" in text)
with redis_server() as url:
    use_redis(url)
    import corvane.embeddings as e
    print("second:", sorted(e.embedding_runnables))
"""


def test_an_import_that_failed_while_redis_was_down_succeeds_once_it_is_back(tmp_path, embedding_service):
    path = tmp_path / "config.json"
    path.write_text(json.dumps({"configurables": {"embeddings": embeddings_section(embedding_service)}}))
    env = {k: v for k, v in os.environ.items() if not k.startswith(("OPENAI_", "PYTHON"))}
    env.update(CORVANE_HOST_CONFIG=str(path), PYTHONPATH=str(HOST))
    proc = subprocess.run([sys.executable, "-W", "ignore", "-c", RETRY], env=env, capture_output=True, text=True,
                          timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == [
        "first: ConnectionError False",
        "named: True",
        "second: ['default_embedding', 'internal_embedding']",
    ]


# Imports `module` with `broken` (a directory of host modules, or nothing)
# first on the path; then mends the path as the hint says (the real host
# first, its corvane/ on the package's path) and imports again.
TRY_THEN_MEND = """
import importlib, json, sys
module, host, broken = sys.argv[1:4]
try:
    importlib.import_module(module)
except Exception as e:
    import corvane
    first = {"class": type(e).__name__, "text": str(e), "left": module in sys.modules
             or hasattr(corvane, module.rpartition(".")[2])}
else:
    first = None
if broken:
    sys.path.remove(broken)
    for name, m in list(sys.modules.items()):
        if (getattr(m, "__file__", None) or "").startswith(broken):
            del sys.modules[name]
sys.path.insert(0, host)
import corvane
corvane.__path__.append(host + "/corvane")
importlib.invalidate_caches()
again = importlib.import_module(module)
print(json.dumps({"first": first, "again": again.__name__}))
"""

NO_NAME = "log_level = LOG_LEVEL\n"  # a host module with a fault of its own
NO_ATTRIBUTE = "logger = None\n"
NO_LIBRARY = "import missing_library\n"
NO_CONNECTION = "import errno\nraise OSError(errno.ECONNREFUSED, 'Connection refused')\n"


def host_without_corvane(root):
    """The stand-in host without the corvane/ it supplies to the package."""
    for entry in HOST.iterdir():
        if entry.name != "corvane":
            (root / entry.name).symlink_to(entry)


def broken_logger(text):
    def make(root):
        (root / "utils").mkdir()
        (root / "utils" / "__init__.py").write_text("")
        (root / "utils" / "logger.py").write_text(text)
    return make


@pytest.mark.parametrize("module, make, error, original, hint", [
    # No host at all: the hint says what to do, once, however deep the
    # sibling whose import failed first.
    ("corvane.notices", None, "ModuleNotFoundError", "No module named 'utils'", ON_PATH),
    ("corvane.prompts", None, "ModuleNotFoundError", "No module named 'utils'", ON_PATH),
    # The host on the path, without what it supplies to the package.
    ("corvane.splitters", host_without_corvane, "ModuleNotFoundError", "No module named 'corvane.protocol'",
     SUPPLIED),
    # A host module that is there but faulty: its own error, no hint.
    ("corvane.notices", broken_logger(NO_NAME), "NameError", "name 'LOG_LEVEL' is not defined", None),
    ("corvane.notices", broken_logger(NO_ATTRIBUTE), "AttributeError",
     "module 'utils.logger' has no attribute 'log_level'", None),
    ("corvane.notices", broken_logger(NO_LIBRARY), "ModuleNotFoundError", "No module named 'missing_library'",
     None),
    ("corvane.notices", broken_logger(NO_CONNECTION), "ConnectionRefusedError", "Connection refused", None),
])
def test_a_failed_import_names_the_module_keeps_the_error_and_can_be_retried(tmp_path, module, make, error,
                                                                             original, hint):
    broken = ""
    if make:
        make(tmp_path)
        broken = str(tmp_path)
    env = {k: v for k, v in os.environ.items() if not k.startswith(("PYTHON", "CORVANE_"))}
    env.update(CORVANE_HOST_CONFIG=str(HOST / "example_config.json"))
    if broken:
        env.update(PYTHONPATH=broken)
    proc = subprocess.run([sys.executable, "-W", "ignore", "-c", TRY_THEN_MEND, module, str(HOST), broken],
                          env=env, capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    result = json.loads(proc.stdout)
    first = result["first"]
    assert first is not None and first["class"] == error and not first["left"]
    assert module + " needs " in first["text"] and original in first["text"]
    if hint:
        assert first["text"].count(hint) == 1
    else:
        assert ON_PATH not in first["text"] and SUPPLIED not in first["text"]
    assert result["again"] == module
