#!/usr/bin/env bash
# The type stubs shipped in the wheel (corvane/<module>.pyi, corvane/py.typed)
# match the built modules: regenerated from them they come out unchanged, and
# mypy's stubtest finds every published name, signature and function kind as
# the stubs declare it. On a failure, rerun .venv/bin/python scripts/make_stubs.py
# and commit the result.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
echo "check_stubs: comparing the stubs with the built modules" >&2
.venv/bin/python scripts/make_stubs.py --check
