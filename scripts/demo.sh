#!/usr/bin/env bash
# Build everything and run the question-answering demo on the stand-in host.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
exec .venv/bin/python examples/demo.py "$@"
