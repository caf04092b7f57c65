"""A question-answering request on the stand-in host, step by step.

`bash scripts/demo.sh` builds everything first and runs it; alone, after
`bash scripts/setup.sh`: `.venv/bin/python examples/demo.py`. Each stage
that corvane offers shows what it did with the request.
"""
import pathlib
import sys
import warnings

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "host"))
# langchain-community announces its sunset on import; not this demo's concern.
warnings.filterwarnings("ignore", category=DeprecationWarning)

import asyncio  # noqa: E402
import uuid  # noqa: E402
from operator import itemgetter  # noqa: E402

from langchain_core.runnables import RunnableParallel  # noqa: E402

import configs  # noqa: E402  (the stand-in host's configuration)
from corvane.notices import RunnableNotice  # noqa: E402
from corvane.values import create_config_runnable, create_single_config_runnable  # noqa: E402
from embedding_service import EmbeddingHandler  # noqa: E402
from services import http_server, redis_server, use_redis  # noqa: E402


class Notice:
    """The host's notice object: a message, codes, and an action when raised."""

    def __init__(self, message, code):
        self.message, self.status_code, self.info_code = message, 200, code

    def __call__(self):
        print(f"    notice raised: {self.message}")


def configured_values():
    print("== configured values, chosen per call")
    top_k = create_config_runnable("Top K", "top_k", "3", "documents to retrieve", int)
    style = create_single_config_runnable(
        "Answer style", "style", "short", {"short": "Answer in one sentence.", "long": "Answer in detail."}, "", None)
    notice = RunnableNotice(info=Notice("retrieval settings chosen", 1001),
                            msg_callback=lambda request: f" (top_k={request['top_k']})")
    step = RunnableParallel(question=itemgetter("question"), top_k=top_k, style=style) | notice
    for configurable in ({}, {"top_k": "8", "style": "long"}):
        lists = {"debugs": [], "infos": [], "warnings": [], "errors": []}
        result = step.invoke({"question": "What is corvane?"},
                             {"configurable": configurable, "metadata": lists})
        print(f"  configurable={configurable}")
        print(f"    request: {result}")
        print(f"    recorded infos: {[n.message for n in lists['infos']]}")


ANSWER_TEMPLATE = "你是{company}的助手，请根据资料回答。\n资料：{context}\n问题：{question}"

KB_ID = "app_demo"
FILES = {
    "handbook": ["向量数据库按向量相似度检索文档。", "文档先切分成块，再按块写入向量数据库。"],
    "release-notes": ["Corvane stores chunks and document nodes of every file."],
}


# The host's package configuration: what each corvane module reads at import.
def host_config(embedding_url):
    return {
        "configurables": {
            "embeddings": {
                "LocalOpenAIEmbeddings": [
                    {"model_name": "Tessaly_Text_Embedding_Model", "openai_api_base": embedding_url + "/v1",
                     "openai_api_key": "demo-key", "length": 16}],
                "reranker": [],
            },
            "vectorstores": {"Holmvik": {}},
            "prompts": PROMPTS,
        },
        # Image uploads: this demo's documents carry no images.
        "service": {"qor_service": {"qor_host": "http://127.0.0.1:9", "extractor-files-upload": "/upload",
                                    "default_token": None}},
    }


PROMPTS = {
    "configurables": [
        {"type": "value", "name": "answer_prompt_template", "id": "answer_prompt_template",
         "default": ANSWER_TEMPLATE, "cast_fn": "str"},
        {"type": "single-option", "name": "free_mode", "id": "free_mode", "default": "off",
         "options": {"off": "off", "on": "on"}, "description": "answer without documents",
         "cast_fn": "str"},
    ],
    "variables": [
        {"name": "Chinese_answer_template", "type": "class", "class": "PromptTemplate",
         "kwargs": [{"type": "configurable", "key": "template", "value": "answer_prompt_template"}]},
        {"name": "free_prompt", "type": "class", "class": "PromptTemplate",
         "kwargs": [{"type": "str", "key": "template", "value": "{question}"}]},
    ],
    "mappings": {"off": {"type": "bool", "value": 0}, "on": {"type": "bool", "value": 1}},
}


def ingest_documents():
    print(f"== ingestion: {len(FILES)} files into the knowledge base {KB_ID}")
    from langchain_core.documents import Document

    from corvane import embeddings, nodevault  # read the "embeddings" and "vectorstores" sections
    from holm_vik_client.http.models import Distance, SparseVectorParams, VectorParams
    from utils.connections import config, holmvik_client, opensearch_client

    # The chunk collection is made by the host, one dense vector per model.
    models = embeddings.get_embedding_runnables()["default_embedding"]
    holmvik_client.create_collection(
        KB_ID,
        vectors_config={d["model_name"]: VectorParams(size=d["dimension"], distance=Distance.COSINE) for d in models},
        sparse_vectors_config={"bm25": SparseVectorParams()})
    # The handbook already has its search-index document; the release notes don't.
    opensearch_client.index(index=config["opensearch_index"], id="document_handbook", body={"document_plaintext": ""})
    for doc_id, texts in FILES.items():
        nodes = [Document(page_content=t, metadata={"node_id": str(uuid.uuid5(uuid.NAMESPACE_URL, f"{doc_id}/{i}"))})
                 for i, t in enumerate(texts)]
        request = {"kb_id": KB_ID, "doc_id": doc_id, "origin_file_name": f"{doc_id}.txt", "to_opensearch": True,
                   "org": [-1], "loader_result": {"docs": nodes},
                   "docs": [Document(page_content=n.page_content, metadata=dict(n.metadata)) for n in nodes]}
        for step in (nodevault.save_to_minio, nodevault.save_to_vs, nodevault.save_to_os, nodevault.save_summary):
            step.invoke(request)
    for name in (KB_ID, KB_ID + "_document_nodes", KB_ID + "_wholepage"):
        print(f"    vector database {name}: {holmvik_client.count(name).count} points")
    handbook = opensearch_client.get(index=config["opensearch_index"], id="document_handbook")["_source"]
    print(f"    search index document_handbook: {handbook}")
    print(f"    release-notes had no search-index document: its text went to {KB_ID}_wholepage")


def retrieve(question):
    print(f"== retrieval for {question!r} through the knowledge base's vector stores")
    from corvane import embeddings, nodevault

    stores = nodevault.create_vs.invoke({"kb_id": KB_ID})
    models = {d["model_name"]: d for d in embeddings.get_embedding_runnables()["default_embedding"]}
    found = []
    for store in stores:
        vector = asyncio.run(models[store.vector_name]["runnable"].ainvoke({"query": question}))
        for doc, score in store.similarity_search_with_score_by_vector(vector, k=2):
            print(f"    {score:.3f} {doc.page_content}")
            found.append(doc)
    return found


def rendered_prompt(question, documents):
    print("== the prompt chain renders the template a request names")
    from corvane import prompts  # reads its "prompts" section now, once

    request = {"template_name": "Chinese_answer_template", "question": question,
               "context": "\n".join(d.page_content for d in documents), "recall_nodes": documents}
    prompt = prompts.chain.invoke(request, config={"input": {"custom_items": {"company": "Corvane"}}})
    for line in prompt.to_string().splitlines():
        print(f"    {line}")


def main():
    # The stand-in host's services: Redis (registry, knowledge-base records)
    # and an embedding service speaking the OpenAI protocol.
    with redis_server() as redis_url, http_server(EmbeddingHandler) as embedding_url:
        use_redis(redis_url)
        configs.set_configs(host_config(embedding_url))
        configured_values()
        ingest_documents()
        question = "向量数据库怎样检索文档？"
        rendered_prompt(question, retrieve(question))


if __name__ == "__main__":
    main()
