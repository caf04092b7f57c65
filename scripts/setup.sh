#!/usr/bin/env bash
# Set up a development environment: Python 3.10 virtualenv in .venv, the
# pinned dependencies, the package built from source (with the test-only
# probe module) and the system packages the tests use.
#
# A warm run is quick: the dependencies are reinstalled only when
# pyproject.toml changed, and the package only when a source under corvane/,
# CMakeLists.txt, pyproject.toml or the CMake options changed since the last
# successful build. The developer build lives in build/dev, apart from the
# build/<wheel tag> directory that a plain `pip install .` uses, so switching
# between the two does not rebuild everything.
#
# Environment:
#   PYTHON              the Python 3.10 to build .venv from (default: the
#                       first 3.10 found: python3.10, python3, pyenv's 3.10)
#   CORVANE_CMAKE_ARGS  extra scikit-build settings for the C++ build, e.g.
#                       "-Ccmake.define.CORVANE_WERROR=ON"
#   CORVANE_BUILD_DIR   the build directory (default build/dev); a build with
#                       other CMake settings keeps its own, so that switching
#                       back and forth recompiles nothing
set -euo pipefail
cd "$(dirname "$0")/.."

VENV=.venv
BUILD_DIR=${CORVANE_BUILD_DIR:-build/dev}
BUILD_REQUIREMENTS=("scikit-build-core>=0.10" "pybind11>=3.0,<4" cmake ninja)
# shellcheck disable=SC2206  # the extra settings are words, split on purpose
CMAKE_SETTINGS=(-Cbuild-dir="$BUILD_DIR" -Ccmake.define.CORVANE_PROBE=ON ${CORVANE_CMAKE_ARGS:-})

# pip's and CMake's routine lines around the build, not worth a reader's time.
BUILD_CHATTER='/^(Using pip|Looking in|Processing |Building wheels for|Successfully built|Installing collected)/d
/^ +(Preparing metadata|Running command|Building wheel for|Created wheel for|Stored in directory)/d
/^ +(Attempting uninstall|Found existing installation|Uninstalling|Removing file or directory|Successfully uninstalled)/d
/^ +(-- Detecting|-- Check for|-- Performing Test|-- Install configuration|-- Installing:|-- Up-to-date:|loading initial cache)/d
/^ +\*\*\* (scikit-build-core|Making wheel|Created|Installing project)/d'

. scripts/progress.sh
say() { echo "setup: $*" >&2; }
die() { say "$*"; exit 1; }

# One setup at a time per checkout: two runs at once (two terminals, a demo
# beside the tests) would both make .venv and both pip-install into it, and
# one of them breaks half-way. The later run waits, then finds everything
# done. The lock is the open file, so it goes with the process, however it
# ends.
if command -v flock >/dev/null 2>&1; then
  mkdir -p build
  exec 9>build/.setup.lock
  if ! flock -n 9; then
    say "another setup is running in this checkout; waiting for it to finish" \
      "(a first setup takes a few minutes, a warm one a moment)"
    start_ticking "setup: waiting for the other setup"
    flock 9
    stop_ticking
  fi
fi

# This machine's pip configuration names local indexes that may not exist;
# pip warns about each one on every run. Those lines say nothing about this
# project, so they are dropped from what the user sees.
quiet_pip() {
  "$VENV/bin/python" -m pip "$@" 2>&1 | sed -u "/^WARNING: Location '.*' is ignored/d"
}

# "3.10" for a Python 3.10, else nothing. The interpreter is run rather than
# looked up: a pyenv shim exists on the PATH even when its version is not
# active, and fails (noisily) only when run; its noise is discarded here.
python_version() {
  "$1" -c 'import sys; print("%d.%d" % sys.version_info[:2])' 2>/dev/null
}

# The interpreter named in PYTHON, or the reason it is refused.
check_given_python() {
  local given=$1 path version err
  if [[ $given == */* ]]; then
    [ -e "$given" ] || die "PYTHON=$given refused: no such file"
    [ -f "$given" ] && [ -x "$given" ] || die "PYTHON=$given refused: not an executable file"
    path=$given
  else
    path=$(command -v "$given" 2>/dev/null) || die "PYTHON=$given refused: not found on the PATH"
  fi
  local status=0
  version=$("$path" -c 'import sys; print("%d.%d.%d" % sys.version_info[:3])' 2>&1) || status=$?
  if [ "$status" != 0 ]; then
    # The first line of what it said (a pyenv shim names the missing
    # version), or else its exit status.
    err=${version%%$'\n'*}
    die "PYTHON=$given refused: it does not run as Python (${err:-exit status $status})"
  fi
  version=${version##*$'\n'}
  [[ $version == 3.10.* ]] || die "PYTHON=$given refused: it is Python $version; corvane needs Python 3.10"
  echo "$path"
}

find_python() {
  if [ -n "${PYTHON:-}" ]; then
    check_given_python "$PYTHON"
    return
  fi
  local root candidate
  root=$(pyenv root 2>/dev/null || echo "$HOME/.pyenv")
  for candidate in python3.10 python3 "$root"/versions/3.10.*/bin/python /usr/bin/python3.10 /usr/local/bin/python3.10; do
    if [ "$(python_version "$candidate")" = 3.10 ]; then
      command -v "$candidate"
      return
    fi
  done
  if command -v pyenv >/dev/null 2>&1; then
    say "no Python 3.10 found; installing 3.10.13 with pyenv"
    pyenv install -s 3.10.13 >&2 && echo "$root/versions/3.10.13/bin/python" && return
  fi
  die "corvane needs Python 3.10: none found (set PYTHON=/path/to/python3.10)"
}

# The installation a Python runs on (a virtualenv's base, or its own prefix).
base_prefix() { "$1" -c 'import os, sys; print(os.path.realpath(sys.base_prefix))' 2>/dev/null; }

# --- system packages --------------------------------------------------------
# The package builds with g++ (whose libasan and libubsan the sanitizer
# build links); the tests start their own redis-server, and make a
# self-signed certificate with openssl for the HTTPS service; command ->
# Debian package.
missing=()
for need in g++:g++ redis-server:redis-server openssl:openssl; do
  command -v "${need%%:*}" >/dev/null 2>&1 || missing+=("${need#*:}")
done
if [ "${#missing[@]}" -gt 0 ]; then
  if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
    say "installing ${missing[*]} (the tests use them)"
    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
  else
    say "warning: not installed: ${missing[*]} (apt-get install ${missing[*]})"
  fi
fi

# --- the virtualenv ---------------------------------------------------------
# An existing .venv is kept unless PYTHON names another installation or the
# .venv no longer runs (its base interpreter removed) or is no longer a
# virtualenv: a .venv/bin/python whose pyvenv.cfg is gone runs as its base
# interpreter, and pip would install into that installation.
is_venv() { "$1" -c 'import sys; sys.exit(sys.prefix == sys.base_prefix)' 2>/dev/null; }
usable_venv() { [ "$(python_version "$VENV/bin/python")" = 3.10 ] && is_venv "$VENV/bin/python"; }
if [ -n "${PYTHON:-}" ] || ! usable_venv; then
  PY=$(find_python)
  if ! usable_venv || [ "$(base_prefix "$VENV/bin/python")" != "$(base_prefix "$PY")" ]; then
    say "making $VENV with $PY"
    rm -rf "$VENV"
    "$PY" -m venv "$VENV"
  fi
fi

# --- dependencies -----------------------------------------------------------
# Reinstalled when pyproject.toml or the build requirements change.
deps_stamp="$VENV/.corvane-deps"
deps_hash=$( { cat pyproject.toml; echo "${BUILD_REQUIREMENTS[*]}"; } | sha256sum | cut -d' ' -f1)
if [ "$(cat "$deps_stamp" 2>/dev/null)" != "$deps_hash" ]; then
  say "installing the dependencies pinned in pyproject.toml (about a minute; pip is quiet meanwhile)"
  start_ticking "setup: installing the dependencies"
  quiet_pip install -q --upgrade pip
  # Build requirements first, so the package builds without isolation
  # (incremental rebuilds in $BUILD_DIR).
  quiet_pip install -q "${BUILD_REQUIREMENTS[@]}"
  # The runtime and test dependencies as pyproject.toml pins them, without
  # building the package (that is the next step, with its progress shown).
  "$VENV/bin/python" - > "$VENV/.corvane-requirements.txt" <<'EOF'
try:
    import tomllib
except ImportError:
    import tomli as tomllib  # scikit-build-core depends on it before 3.11
with open("pyproject.toml", "rb") as f:
    project = tomllib.load(f)["project"]
print("\n".join(project["dependencies"] + project["optional-dependencies"]["test"]))
EOF
  quiet_pip install -q -r "$VENV/.corvane-requirements.txt"
  stop_ticking
  echo "$deps_hash" > "$deps_stamp"
fi

# --- the package ------------------------------------------------------------
# Rebuilt when a source, the build description or the CMake settings change;
# the stamp is written only after a successful install.
build_stamp="$VENV/.corvane-build"
build_hash=$( {
  find corvane CMakeLists.txt pyproject.toml -type f \
    ! -path '*/__pycache__/*' ! -name '*.pyc' ! -name '*.so' -print0 | sort -z | xargs -0 sha256sum
  echo "${CMAKE_SETTINGS[*]}"
} | sha256sum | cut -d' ' -f1)
# The installed files as pip recorded them: an install made some other way
# since (a plain `pip install .`, without the probe module) no longer matches.
installed() { cat "$VENV"/lib/python3.10/site-packages/corvane-*.dist-info/RECORD 2>/dev/null | sha256sum | cut -d' ' -f1; }
if [ "$(cat "$build_stamp" 2>/dev/null)" = "$build_hash $(installed)" ]; then
  say "corvane is up to date (nothing changed since the last build)"
  exit 0
fi
rm -f "$build_stamp"
# CMake keeps a define in its cache after it is no longer passed (a build
# once made with warnings as errors would stay so), so a build directory
# configured with other settings is configured afresh. Only the objects whose
# compile commands change are then recompiled.
settings_file="$BUILD_DIR/.corvane-cmake-settings"
if [ -e "$BUILD_DIR/CMakeCache.txt" ] && [ "$(cat "$settings_file" 2>/dev/null)" != "${CMAKE_SETTINGS[*]}" ]; then
  say "the CMake settings changed: configuring $BUILD_DIR afresh"
  rm -f "$BUILD_DIR/CMakeCache.txt"
fi
if [ -e "$BUILD_DIR/build.ninja" ]; then
  say "rebuilding corvane in $BUILD_DIR (only what changed is recompiled)"
else
  say "building corvane's C++ modules in $BUILD_DIR: the first build takes a few minutes"
fi
# pip's -v shows the build's own output (CMake, then one line per compiled
# file, with any compiler message in full); pip's bookkeeping around it is
# dropped.
quiet_pip install -v --no-build-isolation --no-deps . "${CMAKE_SETTINGS[@]}" | sed -u -E "$BUILD_CHATTER"
echo "${CMAKE_SETTINGS[*]}" > "$settings_file"
echo "$build_hash $(installed)" > "$build_stamp"
say "done"
