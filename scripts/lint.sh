#!/usr/bin/env bash
# Check the style without changing anything: the C++ under corvane/ and
# tests/cpp/ against .clang-format, and the Python in host/, tests/, bench/,
# scripts/ and examples/ against ruff's rules in pyproject.toml (lint and
# import order). A failure names each file and place; `bash scripts/format.sh`
# fixes the layout and whatever ruff can fix by itself. At most three places
# are shown per C++ file.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/style_tools.sh
find_clang_format
find_ruff

status=0
cpp_files | xargs -d '\n' "$CLANG_FORMAT" --dry-run --Werror --ferror-limit=3 || status=1
"$RUFF" check --no-fix "${PYTHON_DIRS[@]}" || status=1
if [ "$status" != 0 ]; then
  style_say "style check failed: bash scripts/format.sh fixes the layout and import order"
fi
exit "$status"
