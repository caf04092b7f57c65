# Sourced by scripts/lint.sh and scripts/format.sh: the files each checker
# covers and the pinned checkers themselves.
#   CLANG_FORMAT  the clang-format to use (default: clang-format-19, else a
#                 clang-format of major version 19); installed with apt-get
#                 when missing and run as root
# shellcheck shell=bash

# clang-format's layout differs between major versions, so the one that
# .clang-format was tuned with is the one that checks it.
CLANG_FORMAT_MAJOR=19
PYTHON_DIRS=(host tests bench scripts examples)

style_say() { echo "$(basename "$0" .sh): $*" >&2; }

cpp_files() {
  find corvane tests/cpp -type f \( -name '*.cc' -o -name '*.h' \) | sort
}

clang_format_major() {
  "$1" --version 2>/dev/null | sed -n 's/.*clang-format version \([0-9][0-9]*\)\..*/\1/p' | head -n 1
}

# Sets CLANG_FORMAT to a clang-format of the pinned major version, or fails
# saying which one was found instead.
find_clang_format() {
  local want=clang-format-$CLANG_FORMAT_MAJOR found major
  if [ -z "${CLANG_FORMAT:-}" ]; then
    if command -v "$want" >/dev/null 2>&1; then
      CLANG_FORMAT=$want
    elif command -v clang-format >/dev/null 2>&1 && [ "$(clang_format_major clang-format)" = "$CLANG_FORMAT_MAJOR" ]; then
      CLANG_FORMAT=clang-format
    elif [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
      style_say "installing $want"
      apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$want" >/dev/null
      CLANG_FORMAT=$want
    else
      found=$(command -v clang-format 2>/dev/null || true)
      style_say "clang-format $CLANG_FORMAT_MAJOR is needed (apt-get install $want)${found:+; $found is version $(clang_format_major "$found")}"
      exit 1
    fi
  fi
  command -v "$CLANG_FORMAT" >/dev/null 2>&1 || { style_say "CLANG_FORMAT=$CLANG_FORMAT: not found"; exit 1; }
  major=$(clang_format_major "$CLANG_FORMAT")
  if [ "$major" != "$CLANG_FORMAT_MAJOR" ]; then
    style_say "$CLANG_FORMAT is clang-format ${major:-of an unknown version}; the style is checked with major version $CLANG_FORMAT_MAJOR, whose layout differs (apt-get install $want)"
    exit 1
  fi
}

# Sets RUFF to the virtualenv's ruff at the version pyproject.toml pins,
# installing that version into .venv when it differs.
find_ruff() {
  local pin
  pin=$(sed -n 's/^ *"ruff==\([^"]*\)".*/\1/p' pyproject.toml)
  [ -n "$pin" ] || { style_say "pyproject.toml pins no ruff version"; exit 1; }
  [ -x .venv/bin/python ] || { style_say "no .venv: run bash scripts/setup.sh first"; exit 1; }
  RUFF=.venv/bin/ruff
  if [ "$("$RUFF" --version 2>/dev/null)" != "ruff $pin" ]; then
    style_say "installing ruff $pin into .venv"
    .venv/bin/python -m pip install -q "ruff==$pin" 2>&1 | sed "/^WARNING: Location '.*' is ignored/d" >&2
  fi
}
