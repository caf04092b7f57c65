#!/usr/bin/env bash
# Apply the style in place: clang-format (.clang-format) to the C++ under
# corvane/ and tests/cpp/, and ruff's own fixes (import order, the rules in
# pyproject.toml) to the Python in host/, tests/, bench/, scripts/ and
# examples/. What ruff cannot fix by itself it reports; mend those by hand.
# scripts/lint.sh checks the same without changing anything.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/style_tools.sh
find_clang_format
find_ruff

cpp_files | xargs -d '\n' "$CLANG_FORMAT" -i
"$RUFF" check --fix "${PYTHON_DIRS[@]}"
