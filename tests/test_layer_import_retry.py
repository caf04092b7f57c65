"""A corvane module whose import failed can be imported again in the same
process: here corvane.embeddings, which reads Redis at import, first with
Redis down and then once it is back."""
import json
import os
import subprocess
import sys

from embedding_config import embedding_service, embeddings_section  # noqa: F401

HOST = os.path.join(os.path.dirname(__file__), "..", "host")

RETRY = """
import os, sys
from services import free_port, redis_server, use_redis
use_redis(f"redis://127.0.0.1:{free_port()}/0")  # nothing listens there
try:
    import corvane.embeddings
except Exception as e:
    print("first:", type(e).__name__, "corvane.embeddings" in sys.modules)
with redis_server() as url:
    use_redis(url)
    import corvane.embeddings as e
    print("second:", sorted(e.embedding_runnables))
"""


def test_an_import_that_failed_while_redis_was_down_succeeds_once_it_is_back(tmp_path, embedding_service):
    path = tmp_path / "config.json"
    path.write_text(json.dumps({"configurables": {"embeddings": embeddings_section(embedding_service)}}))
    env = {k: v for k, v in os.environ.items() if not k.startswith(("OPENAI_", "PYTHON"))}
    env.update(CORVANE_HOST_CONFIG=str(path), PYTHONPATH=os.path.abspath(HOST))
    proc = subprocess.run([sys.executable, "-W", "ignore", "-c", RETRY], env=env, capture_output=True, text=True,
                          timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == [
        "first: ConnectionError False",
        "second: ['default_embedding', 'internal_embedding']",
    ]
