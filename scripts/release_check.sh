#!/usr/bin/env bash
# The wheel a user gets: built with the default settings (no test-only probe
# module, no warnings-as-errors) from a clean build directory, installed with
# its dependencies into a fresh virtualenv of the same Python 3.10 as the
# developer setup, then checked there: it holds every module with its type
# stub and nothing test-only, every module imports with the stand-in host,
# and the README's usage snippet runs (tests/test_readme.py, whose snippet
# extraction and checks are the ones the test suite uses).
#
# pip's cache is reused, so only the C++ build takes time: every module is
# compiled once (the developer build's objects differ in their settings).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD

say() { echo "release_check: $*" >&2; }

# The interpreter the developer setup chose (it finds or installs a 3.10).
[ -x .venv/bin/python ] || bash scripts/setup.sh
BASE=$(.venv/bin/python -c 'import sys; print(sys._base_executable)')

WORK=$(mktemp -d "${TMPDIR:-/tmp}/corvane-release.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
"$BASE" -m venv "$WORK/venv"
PY=$WORK/venv/bin/python
# pip's configuration on some machines names local indexes that are absent;
# its warning about each is noise here.
pip_release() {
  "$PY" -m pip "$@" 2>&1 | sed -u "/^WARNING: Location '.*' is ignored/d"
  return "${PIPESTATUS[0]}"
}
pip_release install -q --upgrade pip

say "building the release wheel (every module compiles once: a few minutes)"
# A build directory of its own: a CMake cache left by another build could
# carry its options (the probe module) into this one.
pip_release wheel -q --no-deps -w "$WORK/dist" -Cbuild-dir="$WORK/build" .
WHEEL=$(echo "$WORK"/dist/corvane-*.whl)

say "installing $(basename "$WHEEL") with its dependencies into a fresh virtualenv"
pip_release install -q "$WHEEL"
# What the stand-in host imports beside the package (its Redis helpers and
# document loaders) and what the check runs with, as the test dependencies
# pin them.
.venv/bin/python - redis pypdf docx2txt openpyxl langchain-text-splitters pytest pytest-asyncio \
  > "$WORK/check-requirements.txt" <<'PY'
import re, sys
try:
    import tomllib
except ImportError:
    import tomli as tomllib  # scikit-build-core depends on it before 3.11
with open("pyproject.toml", "rb") as f:
    test = tomllib.load(f)["project"]["optional-dependencies"]["test"]
wanted = set(sys.argv[1:])
pins = [r for r in test if re.match(r"[\w.-]+", r).group(0).lower() in wanted]
if len(pins) != len(wanted):
    sys.exit(f"release_check: the test dependencies pin {pins}, not all of {sorted(wanted)}")
print("\n".join(pins))
PY
pip_release install -q -r "$WORK/check-requirements.txt"

say "checking the wheel's contents"
"$PY" - "$WHEEL" <<'PY'
import pathlib, sys, zipfile
names = set(zipfile.ZipFile(sys.argv[1]).namelist())
modules = {n.split("/")[1].split(".")[0] for n in names if n.startswith("corvane/") and n.endswith(".so")}
stubs = {n[len("corvane/"):-len(".pyi")] for n in names if n.startswith("corvane/") and n.endswith(".pyi")}
expected = {p.stem for p in pathlib.Path("corvane").glob("*.pyi")}
problems = []
if modules != expected:
    problems.append(f"modules {sorted(modules)}, expected {sorted(expected)}")
if stubs != expected:
    problems.append(f"stubs {sorted(stubs)}, expected {sorted(expected)}")
for needed in ("corvane/__init__.py", "corvane/py.typed"):
    if needed not in names:
        problems.append(f"{needed} missing")
sources = sorted(n for n in names if n.endswith((".cc", ".h")))
if sources:
    problems.append(f"sources shipped: {sources}")
if problems:
    sys.exit("release_check: the wheel is wrong: " + "; ".join(problems))
PY

say "importing the installed package, every module with the stand-in host, and the README's usage snippet"
# The package from outside the repository, whose corvane/ holds an
# __init__.py of its own: the installed one must be complete by itself.
# The modules then import from the installed wheel wherever they run.
(
  cd "$WORK"
  PYTHONPATH="$ROOT/host" CORVANE_HOST_CONFIG="$ROOT/host/example_config.json" "$PY" - <<'PY'
import pathlib, sys
import corvane
where = pathlib.Path(corvane.__file__).resolve()
if pathlib.Path(sys.prefix).resolve() not in where.parents:
    sys.exit(f"release_check: corvane imported from {where}, not from the installed wheel")
PY
)
"$PY" -m pytest -q tests/test_readme.py
