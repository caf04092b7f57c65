"""The host's sparse "bm25" embedding, computed locally.

Terms are lower-cased words (runs of letters and digits) and single CJK
characters; a term's index is a stable 31-bit hash of it, so documents and
queries embedded in different processes meet in the same index space. A
document's value for a term is the BM25 term-frequency weight (k1 = 1.2,
b = 0.75 against a fixed average length); a query's value is 1 per distinct
term. The inverse document frequency is the vector database's part.
"""
import hashlib
import re
from collections import Counter
from typing import Dict, List

_TERM = re.compile(r"[\u3400-\u4dbf\u4e00-\u9fff\uf900-\ufaff]|[^\W_]+", re.UNICODE)
K1, B, AVERAGE_LENGTH = 1.2, 0.75, 256.0


def terms(text: str) -> List[str]:
    return [t.lower() for t in _TERM.findall(text or "")]


def term_index(term: str) -> int:
    return int.from_bytes(hashlib.blake2b(term.encode("utf-8"), digest_size=4).digest(), "big") & 0x7FFFFFFF


def _vector(weights: Dict[int, float]) -> Dict[str, list]:
    indices = sorted(weights)
    return {"indices": indices, "values": [weights[i] for i in indices]}


class SparseEmbedding:
    def __init__(self, model_name: str = "bm25", /):  # the package passes the name by position
        self.model_name = model_name

    def __repr__(self):
        return f"SparseEmbedding({self.model_name!r})"

    def embed_documents(self, texts: List[str]) -> List[Dict[str, list]]:
        out = []
        for text in texts:
            counts = Counter(terms(text))
            length = sum(counts.values())
            norm = K1 * (1 - B + B * length / AVERAGE_LENGTH)
            weights: Dict[int, float] = {}
            for term, tf in counts.items():
                index = term_index(term)
                weights[index] = weights.get(index, 0.0) + tf * (K1 + 1) / (tf + norm)
            out.append(_vector(weights))
        return out

    def embed_query(self, text: str) -> Dict[str, list]:
        return _vector({term_index(t): 1.0 for t in set(terms(text))})

    async def aembed_documents(self, texts: List[str]) -> List[Dict[str, list]]:
        return self.embed_documents(texts)

    async def aembed_query(self, text: str) -> Dict[str, list]:
        return self.embed_query(text)
