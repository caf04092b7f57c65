#!/usr/bin/env bash
# Set up a development environment: Python 3.10 virtualenv in .venv, the
# pinned dependencies, the package built from source (with the test-only
# probe module) and the system packages the tests use.
set -euo pipefail
cd "$(dirname "$0")/.."

find_python() {
  for candidate in "${PYTHON:-}" python3.10 "$HOME/.pyenv/versions/3.10.13/bin/python" /root/.pyenv/versions/3.10.13/bin/python; do
    [ -n "$candidate" ] || continue
    if command -v "$candidate" >/dev/null 2>&1 && "$candidate" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 10))'; then
      command -v "$candidate"; return 0
    fi
  done
  if command -v pyenv >/dev/null 2>&1; then
    pyenv install -s 3.10.13 >&2 && echo "$(pyenv root)/versions/3.10.13/bin/python" && return 0
  fi
  echo "corvane needs Python 3.10 (set PYTHON=/path/to/python3.10)" >&2
  return 1
}

if ! command -v redis-server >/dev/null 2>&1; then
  if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq redis-server >/dev/null
  else
    echo "warning: redis-server is not installed (apt-get install redis-server)" >&2
  fi
fi

PY=$(find_python)
[ -x .venv/bin/python ] || "$PY" -m venv .venv
.venv/bin/python -m pip install -q --upgrade pip
# Build requirements first, so the package builds without isolation (fast
# incremental rebuilds in build/).
.venv/bin/python -m pip install -q "scikit-build-core>=0.10" "pybind11>=3.0" cmake ninja
.venv/bin/python -m pip install -q --no-build-isolation ".[test]" -Ccmake.define.CORVANE_PROBE=ON
