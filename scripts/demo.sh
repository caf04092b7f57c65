#!/usr/bin/env bash
# Build everything and run the question-answering demo on the stand-in host.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
.venv/bin/python examples/demo.py "$@"
# Question understanding: synonyms, then fields extracted by the model.
.venv/bin/python examples/demo_understanding.py
# The metric service's client against its stand-in service.
.venv/bin/python examples/demo_metrics.py
# Retrieval for two users with different rights, over documents it ingests.
.venv/bin/python examples/demo_retrieval.py
# Question-to-SQL over two agents' rows, restricted to one agent.
.venv/bin/python examples/demo_sql.py
# Sample files loaded, split, stamped and stored.
.venv/bin/python examples/demo_ingest.py
# The answer streamed over documents a user retrieved, citations renumbered.
exec .venv/bin/python examples/demo_answer.py
