#!/usr/bin/env bash
# The whole test suite against a build with AddressSanitizer and
# UndefinedBehaviorSanitizer, kept apart from the developer build: its own
# virtualenv (.venv-asan) and build directory (build/asan).
#
# The interpreter itself is not instrumented, so the sanitizer runtimes are
# preloaded; leak detection is off because the interpreter keeps objects
# alive until exit on purpose; Python's allocator hands memory to malloc so
# that ASan sees every Python object the extensions touch. Any finding fails
# the run, as does any failing test.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/progress.sh

PY=.venv/bin/python
[ -x "$PY" ] || bash scripts/setup.sh  # the developer setup finds the interpreter and system packages
BASE=$("$PY" -c 'import sys; print(sys._base_executable)')
[ -x .venv-asan/bin/python ] || "$BASE" -m venv .venv-asan
# pip's configuration on some machines names local indexes that are absent;
# its warning about each is noise here.
pip_asan() {
  .venv-asan/bin/python -m pip "$@" 2>&1 | sed -u "/^WARNING: Location '.*' is ignored/d"
  return "${PIPESTATUS[0]}"
}
echo "sanitize: installing the build tools into .venv-asan" >&2
pip_asan install -q --upgrade pip
pip_asan install -q "scikit-build-core>=0.10" "pybind11>=3.0,<4" cmake ninja
echo "sanitize: building the instrumented modules in build/asan (the first time about 4 minutes on a quiet" \
  "machine, longer on a busy one; a moment when nothing changed), then installing them with the test" \
  "dependencies" >&2
start_ticking "sanitize: building"
pip_asan install -q --no-build-isolation ".[test]" \
  -Cbuild-dir=build/asan -Ccmake.build-type=RelWithDebInfo \
  -Ccmake.define.CORVANE_PROBE=ON -Ccmake.define.CORVANE_SANITIZE=ON
stop_ticking
echo "sanitize: running the tests" >&2

runtime() { gcc -print-file-name="$1"; }
ASAN=$(runtime libasan.so)
UBSAN=$(runtime libubsan.so)
[ -f "$ASAN" ] && [ -f "$UBSAN" ] || { echo "sanitize: gcc's libasan/libubsan not found" >&2; exit 1; }

export LD_PRELOAD="$ASAN $UBSAN"
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:strict_init_order=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export PYTHONMALLOC=malloc
exec .venv-asan/bin/pytest "$@"
