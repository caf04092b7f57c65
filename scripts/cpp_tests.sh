#!/usr/bin/env bash
# The C++ tests of the engines that need no interpreter (tests/cpp/): built
# with doctest (Debian's doctest-dev, installed here when missing) and run
# with ctest. `--sanitize` builds them with AddressSanitizer and
# UndefinedBehaviorSanitizer into a build directory of their own.
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD=build/cpp-tests
ARGS=()
if [ "${1:-}" = --sanitize ]; then
  BUILD=build/cpp-tests-asan
  ARGS=(-DCORVANE_SANITIZE=ON)
fi
if [ ! -f /usr/include/doctest/doctest.h ]; then
  if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
    echo "cpp_tests: installing doctest-dev" >&2
    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq doctest-dev >/dev/null
  else
    echo "cpp_tests: doctest is not installed (apt-get install doctest-dev)" >&2
    exit 1
  fi
fi
# CMake from the virtualenv the setup made, else the system's.
CMAKE=cmake
[ -x .venv/bin/cmake ] && CMAKE=.venv/bin/cmake
CTEST=ctest
[ -x .venv/bin/ctest ] && CTEST=.venv/bin/ctest
# Ninja from the virtualenv, as the package's own build uses: a fresh
# machine need not have make.
GEN=()
[ -x .venv/bin/ninja ] && GEN=(-G Ninja -DCMAKE_MAKE_PROGRAM="$PWD/.venv/bin/ninja")
# A directory configured with another generator refuses to configure again.
if [ -f "$BUILD/CMakeCache.txt" ] && ! grep -q "CMAKE_GENERATOR:INTERNAL=${GEN:+Ninja}" "$BUILD/CMakeCache.txt"; then
  rm -rf "$BUILD"
fi
"$CMAKE" -S tests/cpp -B "$BUILD" "${GEN[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${ARGS[@]}" >/dev/null
"$CMAKE" --build "$BUILD" -j "$(nproc)" >/dev/null
"$CTEST" --test-dir "$BUILD" --output-on-failure
