"""Document ingestion on the stand-in host: the sample files under
examples/samples (made by host/sample_files.py) loaded through
`document_loader`, split through `splitter`, stamped by `post_processes`,
then stored in a knowledge base.

Most files are routed by their extension; the PDF by a loader name in the
run configuration; the Markdown note through the stand-in external parser.
`bash scripts/demo.sh` runs it; alone, after `bash scripts/setup.sh`:
`.venv/bin/python examples/demo_ingest.py`.
"""
import json
import os
import pathlib
import sys
import warnings

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "host"))
warnings.filterwarnings("ignore", category=DeprecationWarning)
os.environ.setdefault("USER_AGENT", "corvane-demo")  # read by langchain-community's web loaders

import configs  # noqa: E402
from embedding_service import EmbeddingHandler  # noqa: E402
from parser_service import ParserService  # noqa: E402
from services import http_server, redis_server, use_redis  # noqa: E402

SAMPLES = ROOT / "examples" / "samples"
KB_ID = "kb_ingest_demo"
MODEL = "Tessaly_Text_Embedding_Model"  # the example configuration's model

# file name -> the run configuration's `configurable` entries for it
FILES = {
    "chinese_gb18030.txt": {},
    "page.html": {},
    "cities.csv": {},
    "release.json": {},
    "sentence.conllu": {},
    "sample.docx": {},
    "staff.xlsx": {"chunk_size": "60"},  # small chunks: the header block repeats
    "sample.pdf": {"loader_name": "Quorvalpdf解析器"},
    "notes.md": {"loader_type": "external"},  # the address is added below
}


def host_config(embedding_url):
    """The example configuration, its embedding model pointed at the demo's
    embedding service."""
    config = json.loads((ROOT / "host" / "example_config.json").read_text(encoding="utf-8"))
    for model in config["configurables"]["embeddings"]["LocalOpenAIEmbeddings"]:
        model["openai_api_base"] = embedding_url + "/v1"
    return config


def how_loaded(ingestors, path, configurable):
    if configurable.get("loader_type") == "external":
        return "external parser"
    if "loader_name" in configurable:
        return f"{configurable['loader_name']} (run configuration)"
    return f"{ingestors.route({'loader_name': 'auto', 'file_path': str(path)})} (extension)"


def ingest(parser_url):
    from corvane import ingestors, nodevault, splitters
    from holm_vik_client.http.models import Distance, SparseVectorParams, VectorParams
    from utils.connections import holmvik_client

    holmvik_client.create_collection(KB_ID, vectors_config={MODEL: VectorParams(size=16, distance=Distance.COSINE)},
                                     sparse_vectors_config={"bm25": SparseVectorParams()})
    print(f"== ingestion of {len(FILES)} sample files into {KB_ID}")
    for name, configurable in FILES.items():
        path = SAMPLES / name
        if configurable.get("loader_type") == "external":
            configurable = dict(configurable, loader_api_server=parser_url)
        config = {"configurable": configurable}
        loaded = ingestors.document_loader.invoke({"file_path": str(path), "urls": None}, config)
        split = splitters.splitter.invoke({"docs": loaded["docs"]}, config)
        chunks = splitters.post_processes.invoke(split["docs"])
        print(f"  {name}: {how_loaded(ingestors, path, configurable)}")
        print(f"    {len(loaded['docs'])} documents, {len(chunks)} chunks, "
              f"first ids {[c.metadata['chunk_id'] for c in chunks[:2]]}")
        if name.endswith(".xlsx") and len(chunks) > 1:
            print(f"    header on chunk 2: {chunks[1].page_content.splitlines()[0]!r}")
        nodevault.save_to_vs.invoke({"kb_id": KB_ID, "doc_id": path.stem, "origin_file_name": name,
                                     "loader_result": loaded, "docs": chunks})
    print(f"    vector database {KB_ID}: {holmvik_client.count(KB_ID).count} chunks stored")


def main():
    parser = ParserService()
    with redis_server() as redis_url, http_server(EmbeddingHandler) as embedding_url, \
            http_server(parser.handler()) as parser_url:
        use_redis(redis_url)
        configs.set_configs(host_config(embedding_url))
        ingest(parser_url + "/parse")


if __name__ == "__main__":
    main()
