#!/usr/bin/env bash
# Build everything and run the question-answering demo on the stand-in host.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
.venv/bin/python examples/demo.py "$@"
# The metric service's client against its stand-in service.
.venv/bin/python examples/demo_metrics.py
# Retrieval for two users with different rights, over documents it ingests.
exec .venv/bin/python examples/demo_retrieval.py
