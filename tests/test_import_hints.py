"""What a failed import tells its reader: the corvane module, what it needed
(a configuration section named by its path, quoted once however deep the
sibling that failed first) and what to do about it; and an interrupted
import or run, which is not a failure, left as it is."""
import json
import os
import pathlib
import subprocess
import sys
import tempfile
import urllib.parse

import pytest

from ingest_config import LOADERS
from services import free_port, redis_server

HOST = pathlib.Path(__file__).resolve().parent.parent / "host"
EXAMPLE = str(HOST / "example_config.json")
COMPLETE = "complete the host's configuration (e.g. CORVANE_HOST_CONFIG=host/example_config.json for the stand-in host)"
MEND = "mend the host's configuration (for the stand-in host, the file CORVANE_HOST_CONFIG names)"
REDIS = "Start Redis at that address, or point the host at one that runs (CORVANE_REDIS_URL for the stand-in host)."

# The last line of the trace, as the interpreter prints it.
LAST_LINE = """
import importlib, sys, traceback
try:
    importlib.import_module(sys.argv[1])
except BaseException as e:
    print(traceback.format_exception_only(type(e), e)[-1].rstrip())
"""


def no_config(root):
    return {}


def not_json(root):
    (root / "config.json").write_text('{"configurables": ')
    return {"CORVANE_HOST_CONFIG": str(root / "config.json")}


def loader_timeout_in_text(root):
    loaders = dict(LOADERS, loader_api_read_timeout="5")
    (root / "config.json").write_text(json.dumps({"configurables": {"loaders": loaders}}))
    return {"CORVANE_HOST_CONFIG": str(root / "config.json")}


def redis_down(root):
    return {"CORVANE_HOST_CONFIG": EXAMPLE, "CORVANE_REDIS_URL": f"redis://127.0.0.1:{free_port()}/0"}


def host_logger_raising(statement):
    def make(root):
        (root / "utils").mkdir()
        (root / "utils" / "__init__.py").write_text("")
        (root / "utils" / "logger.py").write_text(statement + "\n")
        return {"PYTHONPATH": f"{root}{os.pathsep}{HOST}"}
    return make


@pytest.mark.parametrize("module, make, last", [
    # A missing section: named by its path, its key quoted once, what to do.
    ("corvane.prompts", no_config,
     "KeyError: \"corvane.prompts needs the configuration section configurables.prompts: 'configurables'; "
     f"{COMPLETE}\""),
    ("corvane.embeddings", no_config,
     "KeyError: \"corvane.embeddings needs the configuration section configurables.embeddings: 'configurables'; "
     f"{COMPLETE}\""),
    ("corvane.replyforge", no_config,
     "KeyError: \"corvane.replyforge needs the configuration section configurables.thoughts: 'configurables'; "
     f"{COMPLETE}\""),
    # Through siblings, two levels deep: still quoted once, hinted once.
    ("corvane.kvminer", no_config,
     "KeyError: \"corvane.kvminer needs corvane.prompts.chain: corvane.prompts needs the configuration section "
     f"configurables.prompts: 'configurables'; {COMPLETE}\""),
    ("corvane.retrievers", no_config,
     "KeyError: \"corvane.retrievers needs corvane.nodevault.create_vs: corvane.nodevault needs "
     "corvane.embeddings.get_embedding_runnables: corvane.embeddings needs the configuration section "
     f"configurables.embeddings: 'configurables'; {COMPLETE}\""),
    # A section that is there but wrong.
    ("corvane.ingestors", loader_timeout_in_text,
     "ValueError: corvane.ingestors needs the configuration section configurables.loaders: "
     f"loader_api_read_timeout must be a positive number of seconds: '5'; {MEND}"),
    # A configuration file that is not JSON: its name.
    ("corvane.prompts", not_json,
     "json.decoder.JSONDecodeError: corvane.prompts needs configs.get_configs: CORVANE_HOST_CONFIG names "
     "{root}/config.json, which is not JSON: Expecting value: line 1 column 19 (char 18)"),
    ("corvane.embeddings", redis_down,
     "redis.exceptions.ConnectionError: corvane.embeddings failed to import: Error 111 connecting to "
     "127.0.0.1:{port}. Connection refused. " + REDIS),
    # An interrupted import is not a failed one: no label.
    ("corvane.notices", host_logger_raising("raise KeyboardInterrupt"), "KeyboardInterrupt"),
    ("corvane.notices", host_logger_raising("raise SystemExit('stopped')"), "SystemExit: stopped"),
], ids=["prompts", "embeddings", "replyforge", "kvminer-via-prompts", "retrievers-via-two", "malformed-section",
        "not-json", "redis-down", "keyboard-interrupt", "system-exit"])
def test_a_failed_import_says_what_to_do(tmp_path, module, make, last):
    env = {k: v for k, v in os.environ.items() if not k.startswith(("PYTHON", "CORVANE_"))}
    env.update(PYTHONPATH=str(HOST))
    env.update(make(tmp_path))
    proc = subprocess.run([sys.executable, "-W", "ignore", "-c", LAST_LINE, module], env=env, cwd=tmp_path,
                          capture_output=True, text=True, timeout=120)
    port = urllib.parse.urlsplit(env.get("CORVANE_REDIS_URL", "")).port
    assert proc.stdout.strip() == last.format(root=tmp_path, port=port), proc.stderr


def test_an_interrupted_shutdown_still_removes_redis_working_directory(monkeypatch):
    made = []
    real_mkdtemp, real_wait = tempfile.mkdtemp, subprocess.Popen.wait

    def mkdtemp(*args, **kwargs):
        made.append(real_mkdtemp(*args, **kwargs))
        return made[-1]

    def interrupted(proc, timeout=None):
        monkeypatch.setattr(subprocess.Popen, "wait", real_wait)
        real_wait(proc, timeout)  # the server is gone; the interrupt comes after
        raise KeyboardInterrupt

    monkeypatch.setattr(tempfile, "mkdtemp", mkdtemp)
    with pytest.raises(KeyboardInterrupt):
        with redis_server():
            monkeypatch.setattr(subprocess.Popen, "wait", interrupted)
    assert made and not os.path.exists(made[0])
