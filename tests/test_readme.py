"""The README's usage snippet runs as written: pasted line by line into the
interactive interpreter the README opens, with the environment it tells the
reader to set."""
import os
import pathlib
import re
import shlex
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
SECTION = "## How a host uses corvane"


def section(text: str, title: str) -> str:
    start = text.index(title)
    end = text.find("\n## ", start + len(title))
    return text[start:] if end < 0 else text[start:end]


def code_blocks(text: str, language: str) -> list:
    return re.findall(rf"^```{language}\n(.*?)^```$", text, flags=re.S | re.M)


def documented_environment(text: str) -> dict:
    """The variables of the section's `export` lines."""
    env = {}
    for block in code_blocks(text, "sh"):
        for line in block.splitlines():
            words = shlex.split(line)
            if words[:1] == ["export"]:
                env.update(word.split("=", 1) for word in words[1:])
    return env


# The interactive interpreter, fed one line at a time as a paste feeds it:
# a blank line ends an indented block there, and a statement after a block
# needs one. Any error it shows (syntax or run time) fails the paste.
PASTE = """
import code, sys

class Console(code.InteractiveConsole):
    def showsyntaxerror(self, filename=None):
        super().showsyntaxerror(filename)
        sys.exit(1)

    def showtraceback(self):
        super().showtraceback()
        sys.exit(1)

console, more = Console(), False
for line in sys.stdin.read().splitlines():
    more = console.push(line)
sys.exit(2 if more else 0)
"""


def test_usage_snippet_pastes_into_the_interpreter_and_runs():
    usage = section((ROOT / "README.md").read_text(encoding="utf-8"), SECTION)
    snippets = code_blocks(usage, "python")
    documented = documented_environment(usage)
    assert snippets and {"PYTHONPATH", "CORVANE_HOST_CONFIG"} <= documented.keys()
    # Only what the README says: nothing of this test run's own set-up.
    env = {k: v for k, v in os.environ.items() if not k.startswith(("PYTHON", "CORVANE_"))}
    env.update(documented)
    proc = subprocess.run([sys.executable, "-c", PASTE], input="".join(snippets), cwd=ROOT, env=env,
                          capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr or "the paste ended inside a block"
    # The notice was called, and the configured template rendered the request.
    assert "notice: retrieval settings chosen" in proc.stdout
    assert "Question: What is corvane?" in proc.stdout


IMPORT_EVERY_MODULE = """
import importlib, pkgutil
import corvane
names = sorted(m.name for m in pkgutil.iter_modules(corvane.__path__) if not m.name.startswith("_"))
for name in names:
    importlib.import_module("corvane." + name)
print(" ".join(names))
"""


def test_example_configuration_imports_every_module(redis_url):
    """Each module reads its sections of the example configuration (and
    Redis) when imported; a module added later needs its sections there."""
    env = {k: v for k, v in os.environ.items() if not k.startswith(("PYTHON", "CORVANE_"))}
    env.update(PYTHONPATH="host", CORVANE_HOST_CONFIG="host/example_config.json", CORVANE_REDIS_URL=redis_url)
    proc = subprocess.run([sys.executable, "-W", "ignore", "-c", IMPORT_EVERY_MODULE], cwd=ROOT, env=env,
                          capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert {"values", "notices", "prompts"} <= set(proc.stdout.split())
