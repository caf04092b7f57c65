#!/usr/bin/env bash
# The type stubs shipped in the wheel (corvane/<module>.pyi, corvane/py.typed)
# match the built modules: regenerated from them they come out unchanged, and
# mypy's stubtest finds every published name, signature and function kind as
# the stubs declare it. On a failure, rerun .venv/bin/python scripts/make_stubs.py
# and commit the result.
#
# Then mypy reads a host's calls into the package (tests/typing/host_calls.py)
# as a strict host would: the right calls pass, and each wrong one fails with
# the error its comment names, so a stub that loses a type fails here.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
echo "check_stubs: comparing the stubs with the built modules" >&2
.venv/bin/python scripts/make_stubs.py --check
echo "check_stubs: a host's calls under mypy --strict (tests/typing/host_calls.py)" >&2
.venv/bin/python -m mypy --config-file tests/typing/mypy.ini tests/typing/host_calls.py
