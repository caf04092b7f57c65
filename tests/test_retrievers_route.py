"""The route chains of `retrievers` as the host runs them (ainvoke), over
documents stored through the real nodevault: filter merge, search settings,
routing, and what nothing shared may learn from a request."""
import asyncio
import copy

import pytest
from langchain_core.documents import Document

from community.retrievers.qor import VectorStoreRecommender, VectorStoreRetriever, set_external_corpus
from embedding_config import INTERNAL_MODEL, vector
from retriever_fixtures import *  # noqa: F401,F403  (fixtures)
from retriever_fixtures import BASE_FILTER, chunk, ingest, make_chunk_collection, node_id, request

# Two users; the documents each may see, and two that a filter merge which
# widens the base filter would leak.
ANN = {"tags": [[1]], "org": [10]}
BOB = {"tags": [[2]], "org": [20]}
DOCS = {
    "ann": ({"tags": [1], "org": [10], "data_type": "note"}, "apple plan of ann"),
    "bob": ({"tags": [2], "org": [20], "data_type": "note"}, "apple plan of bob"),
    "public": ({"tags": [-1], "org": [-1], "data_type": "note"}, "apple public notice"),
    # tagged for another user, but matching the base filter's `should`
    "carol": ({"tags": [3], "org": [30], "data_type": "featured"}, "apple featured for carol"),
    # public, but excluded by the base filter's `must_not`
    "archived": ({"tags": [-1], "org": [-1], "data_type": "archived"}, "apple archived notice"),
}
REQUEST_FILTER = {
    "should": [{"key": "metadata.data_type", "match": {"any": ["note", "featured", "archived"]}}],
    "must_not": [{"key": "metadata.data_type", "match": {"value": "archived"}}],
}
SEES = {"ann": {"ann", "public"}, "bob": {"bob", "public"}}


def hidden_text(name):
    return f"hidden detail of {name}"


@pytest.fixture
async def corpus(rv, vault):
    """kb1 holding the five documents; each chunk's node has a child node
    whose text only the rebuilt chunk shows."""
    make_chunk_collection("kb1")
    for i, (name, (metadata, text)) in enumerate(DOCS.items()):
        top, child = node_id(10 * i + 1), node_id(10 * i + 2)
        nodes = [Document(page_content=text, metadata={"node_id": top, "child_nodes": [child]}),
                 Document(page_content=hidden_text(name), metadata={"node_id": child})]
        await ingest(vault, "kb1", name, nodes,
                     [chunk(text, node_id=top, child_nodes=[child], doc_id=name, **metadata)])
    return rv


class Searches:
    """What each host retriever was built with and asked."""

    def __init__(self):
        self.calls = []


@pytest.fixture
def searches(monkeypatch):
    seen = Searches()
    for cls in (VectorStoreRetriever, VectorStoreRecommender):
        real = cls._search

        def record(self, x, real=real):
            seen.calls.append((type(self).__name__, self, dict(x)))
            return real(self, x)

        monkeypatch.setattr(cls, "_search", record)
    return seen.calls


def names(docs):
    return sorted(d.metadata["doc_id"] for d in docs)


@pytest.mark.parametrize("settings", [{"dense_vector": ["on"]}, {"sparse_vector": ["on"]}, {}],
                         ids=["dense", "sparse", "both"])
async def test_each_user_sees_only_their_documents(corpus, settings):
    chain = corpus.retrievers["vs_retriever"]
    for user, who in (("ann", ANN), ("bob", BOB)):
        req = request("kb1", "apple", filter=REQUEST_FILTER, retriever_settings={"kb1": settings}, **who)
        before = copy.deepcopy(req)
        docs = await chain.ainvoke(req)
        assert set(names(docs)) == SEES[user]
        assert req == before  # the request (and its filter) is never changed
        for doc in docs:
            assert doc.page_content == f"{DOCS[doc.metadata['doc_id']][1]}\n{hidden_text(doc.metadata['doc_id'])}"
        shown = "\n".join(d.page_content for d in docs)
        assert not any(hidden_text(n) in shown for n in DOCS if n not in SEES[user])


async def test_the_recommender_gets_the_merged_filter(corpus, searches):
    chain = corpus.retrievers["vs_recommender"]
    for user, who in (("ann", ANN), ("bob", BOB)):
        req = request("kb1", "apple", filter=REQUEST_FILTER, negative_query="banana",
                      negative_embedding={INTERNAL_MODEL: vector(INTERNAL_MODEL, "banana")}, **who)
        docs = await chain.ainvoke(req)
        assert set(names(docs)) == SEES[user]
    kind, recommender, x = searches[-1]
    assert kind == "VectorStoreRecommender"
    assert list(x) == ["query", "negative_query", "embedding", "negative_embedding", "vs"]
    assert x["negative_embedding"] == vector(INTERNAL_MODEL, "banana") and x["negative_query"] == "banana"


async def merged_filter(rv, searches, req):
    await rv.retrievers["vs_retriever"].ainvoke(req)
    return searches[-1][1].search_kwargs["filter"]


async def test_merged_filter_shape(corpus, searches):
    req = request("kb1", "apple", filter=REQUEST_FILTER, **ANN)
    f = await merged_filter(corpus, searches, req)
    user = corpus.make_user_filter([[1]], [10], [[-1]], {}, [], [], None)
    assert f.must == user.must + [{"should": user.should}]
    assert f.should == REQUEST_FILTER["should"]
    assert f.must_not == REQUEST_FILTER["must_not"] + user.must_not
    # A base without `should` takes the user's alternatives as its own.
    f = await merged_filter(corpus, searches,
                            request("kb1", "apple", filter={"must": [{"is_null": {"key": "x"}}]}, **ANN))
    assert f.must == [{"is_null": {"key": "x"}}] + user.must and f.should == user.should


@pytest.mark.parametrize("given, archived_visible", [(None, False), ({}, False), ({"must": []}, True)])
async def test_configured_filter_stands_in_for_an_empty_request_filter(corpus, given, archived_visible):
    req = request("kb1", "apple")
    if given is not None:
        req["filter"] = given
    for _ in range(2):  # the configured object is copied, never extended
        docs = await corpus.retrievers["vs_retriever"].ainvoke(req)
        assert ("archived" in names(docs)) is archived_visible
    smith = corpus.Slotsmith(corpus.variables, corpus.configurables, corpus.mappings, {}, vars(corpus))
    configured = smith.get("filter")
    assert (configured.must, configured.should, configured.must_not) == (None, None, BASE_FILTER["must_not"])


async def test_no_base_filter_fails_before_anything_is_searched(corpus, searches, monkeypatch):
    monkeypatch.setattr(corpus, "variables", [])
    with pytest.raises(ValueError) as e:
        await corpus.retrievers["vs_retriever"].ainvoke(request("kb1", "apple", filter={}))
    assert str(e.value) == ('no base filter: the request\'s "filter" is empty and the configuration has no '
                            'variable "filter"')
    assert searches == []


async def test_two_users_at_once_through_one_chain(corpus):
    chain = corpus.retrievers["vs_retriever"]
    mappings = copy.deepcopy(corpus.mappings)
    reqs = [request("kb1", "apple", filter=REQUEST_FILTER, **who) for who in (ANN, BOB, ANN, BOB)]
    results = await asyncio.gather(*(chain.ainvoke(r) for r in reqs))
    assert [set(names(d)) for d in results] == [SEES["ann"], SEES["bob"], SEES["ann"], SEES["bob"]]
    assert corpus.mappings == mappings


@pytest.mark.parametrize("settings, k, threshold, post_process", [
    ({}, 10, -1.0, {"weight": 1.0}),
    ({"recall_topk": 0, "recall_threshold_score": 0}, 10, 0, {"weight": 1.0}),
    ({"recall_topk": 2, "recall_threshold_score": None, "weight": "0.5",
      "embedding_model": {"embedding_name": INTERNAL_MODEL, "embedding_id": "internal_embedding"}},
     2, -1.0, {"dense_weight": 1.0, "sparse_weight": 0.5, "weight": 0.5}),
    ({"embedding_model": {"embedding_name": INTERNAL_MODEL}}, 10, -1.0,
     {"dense_weight": 1.0, "sparse_weight": 0.5, "weight": 1.0}),
    ({"embedding_model": {"embedding_name": INTERNAL_MODEL, "embedding_id": "default_embedding"}}, 10, -1.0,
     {"weight": 1.0}),
    ({"embedding_model": {"embedding_name": "other", "embedding_id": ""}, "weight": 2}, 10, -1.0, {"weight": 2.0}),
])
async def test_search_settings(corpus, searches, settings, k, threshold, post_process):
    docs = await corpus.retrievers["vs_retriever"].ainvoke(
        request("kb1", "apple", retriever_settings={"kb1": settings}))
    kind, retriever, x = searches[-1]
    assert (retriever.name, retriever.search_type) == ("QORRetriever", "similarity")
    assert list(retriever.search_kwargs) == ["k", "score_threshold", "filter"]
    assert (retriever.search_kwargs["k"], retriever.search_kwargs["score_threshold"]) == (k, threshold)
    assert retriever.post_process_kwargs == post_process
    assert names(docs) == ["public"]
    assert corpus.mappings["retriever"]["post_process_kwargs"] == {"dense_weight": 1.0, "sparse_weight": 0.5}


@pytest.mark.parametrize("settings, embedding, bm25", [
    ({}, True, True),
    ({"dense_vector": [None, ""], "sparse_vector": [0]}, True, True),
    ({"dense_vector": ["d"]}, True, False),
    ({"sparse_vector": ["s"]}, False, True),
    ({"dense_vector": ["d"], "sparse_vector": ["s"]}, True, True),
])
async def test_store_input_follows_the_configured_vectors(corpus, searches, host_log, settings, embedding, bm25):
    req = request("kb1", "apple", retriever_settings={"kb1": settings}, user_dict={"u": 1})
    await corpus.retrievers["vs_retriever"].ainvoke(req)
    _, retriever, x = searches[-1]
    assert list(x) == ["query", "embedding", "bm25", "vs", "user_dict"]
    assert x["query"] == "apple" and x["user_dict"] == {"u": 1} and x["vs"] is retriever.vectorstore
    assert (x["embedding"] is not None, x["bm25"] is not None) == (embedding, bm25)
    assert f"DEBUG Retriever sparse_vector: {settings.get('sparse_vector')} " in host_log


async def test_bad_input_errors(corpus, searches, monkeypatch):
    chain = corpus.retrievers["vs_retriever"]
    with pytest.raises(ValueError, match=r"^weight is not a number: 'heavy'$"):
        await chain.ainvoke(request("kb1", "q", retriever_settings={"kb1": {"weight": "heavy"}}))
    with pytest.raises(ValueError, match=r"^weight is not a number: \[1\]$"):
        await chain.ainvoke(request("kb1", "q", retriever_settings={"kb1": {"weight": [1]}}))
    with pytest.raises(TypeError, match=r"^allow entry 3 is not text \(int\)$"):
        await chain.ainvoke(request("kb1", "q", allow=[3]))
    with pytest.raises(ValueError, match="No runnable associated with key 'vs_recommender'"):
        await corpus.retrievers["vs_recommender"].ainvoke(request("kb1", "q"))
    with pytest.raises(KeyError, match="kb_id"):
        await chain.ainvoke({"query": "q"})
    with pytest.raises(ValueError, match="^kb not exists:nowhere$"):
        await chain.ainvoke(request("nowhere", "q"))
    # A section without mapping specifications (and so without variables).
    monkeypatch.setattr(corpus, "mappings", [])
    monkeypatch.setattr(corpus, "variables", [])
    with pytest.raises(KeyError, match="'QA'"):
        await chain.ainvoke(request("kb1", "q", filter=REQUEST_FILTER))
    assert searches == []


async def test_missing_configuration_entries_are_named(corpus, monkeypatch):
    chain = corpus.retrievers["vs_retriever"]
    for missing in ("retriever", "exclude"):
        mappings = copy.deepcopy(corpus.mappings)
        del mappings[missing]
        monkeypatch.setattr(corpus, "mappings", mappings)
        with pytest.raises(KeyError, match=f"'{missing}'"):
            await chain.ainvoke(request("kb1", "q"))


def test_route_chains_are_asynchronous_only(corpus, searches):
    for key in ("vs_retriever", "vs_recommender", "external_retriever"):
        with pytest.raises(TypeError, match="ainvoke"):
            corpus.retrievers[key].invoke(request("kb1", "apple", negative_query="x"))
    assert searches == []


@pytest.mark.parametrize("method", ["invoke", "batch", "stream"])
@pytest.mark.parametrize("key", ["vs_retriever", "vs_recommender", "external_retriever"])
def test_a_synchronous_call_runs_no_step(corpus, key, method):
    from langchain_core.callbacks import BaseCallbackHandler

    started = []

    class Started(BaseCallbackHandler):
        def on_chain_start(self, serialized, inputs, **kwargs):
            started.append(kwargs.get("name"))

    req = request("kb1", "apple", negative_query="x")
    with pytest.raises(TypeError, match=f"`a{method}`"):
        result = getattr(corpus.retrievers[key], method)([req] if method == "batch" else req,
                                                         config={"callbacks": [Started()]})
        list(result)
    assert started == []


async def test_peer_errors_pass_through_unchanged(corpus, monkeypatch, host_log):
    failure = ConnectionError("database gone")

    def fail(self, x):
        raise failure

    monkeypatch.setattr(VectorStoreRetriever, "_search", fail)
    with pytest.raises(ConnectionError) as e:
        await corpus.retrievers["vs_retriever"].ainvoke(request("kb1", "apple"))
    assert e.value is failure
    assert not any("database gone" in line for line in host_log)


@pytest.mark.parametrize("kb_id, bound, info", [("app_kb", False, False), ("kb_app", False, True)])
async def test_application_knowledge_bases(rv, vault, host_log, kb_id, bound, info):
    make_chunk_collection(kb_id)
    await ingest(vault, kb_id, "d", [], [chunk("apple", doc_id="d", tags=[-1], org=[-1])])
    host_log.clear()
    docs = await rv.retrievers["vs_retriever"].ainvoke(request(kb_id, "apple"))
    assert names(docs) == ["d"]
    line = f"INFO no binding embedding for kb:{kb_id} in redis, so use internal_embedding"
    assert (line in host_log) is info


# ---------------------------------------------------------------- external route


@pytest.fixture
def outside():
    set_external_corpus("kb9", [Document(page_content="pear tart recipe", metadata={"id": 1}),
                                Document(page_content="pear juice", metadata={"id": 2}),
                                Document(page_content="plum jam", metadata={"id": 3})])
    set_external_corpus(7, [Document(page_content="pear", metadata={"id": 4})])
    yield
    set_external_corpus("kb9", None)
    set_external_corpus(7, None)


@pytest.mark.parametrize("allow, ids", [
    (None, []), ([], []), (["kb9/"], []), ([" /root/kb9 \t"], [1, 2]), (["kb9"], [1, 2]), (["/a/b", "/x/kb9"], [1, 2]),
])
async def test_external_route_behind_the_allow_list(rv, outside, host_log, allow, ids):
    req = {"kb_id": "kb9", "query": "pear tart"}
    if allow is not None:
        req["allow"] = allow
    docs = await rv.retrievers["external_retriever"].ainvoke(req)
    assert [d.metadata["id"] for d in docs] == ids
    if not ids:
        assert host_log[-1] == (f"INFO ExternalRetriever: kb_id kb9 not in allow list {allow or []!r}, "
                                "returning empty results")


@pytest.mark.parametrize("settings, k, threshold", [
    ({}, 5, 0.03), ({"kb9": {}}, 5, 0.03), ({"kb9": {"recall_topk": 0, "recall_threshold_score": None}}, 0, None),
])
async def test_external_search_settings(rv, outside, monkeypatch, settings, k, threshold):
    from community.retrievers.qor import ExternalRetriever

    seen = []
    monkeypatch.setattr(ExternalRetriever, "_search", lambda self, x: seen.append(self) or [])
    await rv.retrievers["external_retriever"].ainvoke(
        {"kb_id": "kb9", "allow": ["kb9"], "retriever_settings": settings})
    (retriever,) = seen
    assert retriever.name == "ExternalRetriever"
    assert retriever.search_kwargs == {"kb_id": "kb9", "k": k, "score_threshold": threshold}


async def test_external_route_needs_no_chunk_collection_and_keeps_a_numeric_id(rv, outside):
    docs = await rv.retrievers["external_retriever"].ainvoke({"kb_id": 7, "query": "pear", "allow": ["/a/7"]})
    assert [d.metadata["id"] for d in docs] == [4]


# ---------------------------------------------------------------- make_output


@pytest.mark.parametrize("routed, flat", [
    ({}, []),
    ({"m1": ["a", "b"], "m2": ["b"]}, ["a", "b", "b"]),
])
async def test_make_output_flattens_in_order(rv, routed, flat):
    assert rv.make_output.invoke(routed) == flat
    assert await rv.make_output.ainvoke(routed) == flat


async def test_the_host_retriever_refuses_an_unknown_search_type(corpus, monkeypatch):
    mappings = copy.deepcopy(corpus.mappings)
    mappings["retriever"]["search_type"] = "mmr"
    monkeypatch.setattr(corpus, "mappings", mappings)
    with pytest.raises(ValueError, match="search_type of 'mmr' not allowed"):
        await corpus.retrievers["vs_retriever"].ainvoke(request("kb1", "apple"))
    # The external route is built on the same call, but never searched.
    assert await corpus.retrievers["external_retriever"].ainvoke({"kb_id": "kb1", "allow": []}) == []


def test_a_route_not_yet_run_reports_what_its_frame_holds(rv):
    # The frame holds the module and the request as its parameters; the
    # collector must see both, or a cycle through them is never collected.
    import gc

    inputs = {"input": request("kb1", "q")}
    pending = rv.retriever_route.afunc(inputs)
    try:
        held = gc.get_referents(pending)
        assert any(r is rv for r in held) and any(r is inputs for r in held)
    finally:
        pending.close()
