"""Recall methods of QuorbinDB: recall, recall_text, recall_with_response,
recall_refine and query, with the dicts they return."""

import inspect
import math

import numpy as np
import pytest

from conftest import DIM, FakeEmbedder, assert_closed_before_embedding, assert_published, vec
from quorbindb import QuorbinDB

MISSING_QUERY = "Must provide either query or query_embedding"
MISSING_REFINEMENT = "Must provide either refinement_text or refinement_embedding"
MISSING_EMBEDDING = "Must provide either query or embedding"

RESULT_KEYS = ["rid", "type", "text", "created_at", "importance", "valence", "score", "scores",
               "why_retrieved", "metadata", "namespace", "certainty", "domain", "source",
               "emotional_state"]
SCORES_KEYS = ["similarity", "decay", "recency", "importance", "graph_proximity",
               "valence_multiplier", "contributions"]
CONTRIBUTION_KEYS = ["similarity", "decay", "recency", "importance", "graph_proximity"]
RESPONSE_KEYS = ["results", "confidence", "certainty_reasons", "retrieval_summary", "hints"]
SUMMARY_KEYS = ["top_similarity", "score_spread", "sources_used", "candidate_count"]
HINT_KEYS = ["hint_type", "suggestion", "related_entities"]


E0, E1, E2, E3 = vec(1), vec(0, 1), vec(0, 0, 1), vec(0, 0, 0, 1)


@pytest.fixture
def embedder():
    """Embeds the texts it was taught to fixed vectors, any other to E3."""
    return FakeEmbedder({"apple": E0, "zebra": E1, "blend": E2}, default=E3)


@pytest.fixture
def corpus(mdb, embedder):
    """Three memories along three axes; the embedder's calls are forgotten."""
    rids = {
        "apple": mdb.record("apple orchard in spring", embedding=E0),
        "zebra": mdb.record("zebra crossing downtown", embedding=E1, namespace="zoo",
                            domain="animals", source="agent"),
        "blend": mdb.record("blended notes", embedding=E2, memory_type="semantic"),
    }
    embedder.texts.clear()
    return rids


def access_count(db, rid):
    return db.get(rid)["access_count"]


def keyword_hits(results):
    return [r["text"] for r in results if "keyword_match" in r["why_retrieved"]]


# ---- published surface ----------------------------------------------------------------------

SIGNATURES = [
    "recall($self, query=None, query_embedding=None, top_k=10, time_window=None, "
    "memory_type=None, include_consolidated=False, expand_entities=True, skip_reinforce=False, "
    "namespace=None, domain=None, source=None)",
    "recall_text($self, query, top_k=10, *, namespace=None, domain=None, source=None)",
    "recall_with_response($self, query=None, query_embedding=None, top_k=10, time_window=None, "
    "memory_type=None, include_consolidated=False, expand_entities=True, skip_reinforce=False, "
    "namespace=None, domain=None, source=None)",
    "recall_refine($self, original_query_embedding, refinement_text=None, "
    "refinement_embedding=None, original_rids=..., top_k=10, namespace=None, domain=None, "
    "source=None)",
    "query($self, query=None, embedding=None, top_k=10, memory_type=None, namespace=None, "
    "time_window=None, expand_entities=False, include_consolidated=False, skip_reinforce=False, "
    "domain=None, source=None)",
]


@pytest.mark.parametrize("text", SIGNATURES, ids=[t[:t.index("(")] for t in SIGNATURES])
def test_published_signatures(text):
    assert_published(getattr(QuorbinDB, text[:text.index("(")]), text)


def test_recall_text_filters_are_keyword_only():
    params = inspect.signature(QuorbinDB.recall_text).parameters
    kinds = {name: p.kind for name, p in params.items()}
    assert kinds["top_k"] is inspect.Parameter.POSITIONAL_OR_KEYWORD
    for name in ("namespace", "domain", "source"):
        assert kinds[name] is inspect.Parameter.KEYWORD_ONLY


def test_docstrings():
    assert QuorbinDB.recall.__doc__ in (None, "")
    assert (QuorbinDB.recall_with_response.__doc__
            == "Recall with response including confidence scoring and refinement hints.")
    assert QuorbinDB.recall_refine.__doc__ == "Refine a previous recall using a follow-up query."
    assert QuorbinDB.query.__doc__.startswith(
        "Query builder API: composable recall with keyword arguments.")
    for part in ("embedding", "top_k=10", 'memory_type="episodic"', 'namespace="work"'):
        assert part in QuorbinDB.query.__doc__
    body = QuorbinDB.recall_text.__doc__
    for part in ("embedded", "keyword-only", "recall_text(query, 5)", "skill_substrate",
                 "record_type", "recall()"):
        assert part in body, part


# ---- dict forms -----------------------------------------------------------------------------


def test_recall_result_dict(mdb, corpus):
    [hit] = mdb.recall(query_embedding=E0, top_k=1, skip_reinforce=True)
    assert list(hit) == RESULT_KEYS
    assert list(hit["scores"]) == SCORES_KEYS
    assert list(hit["scores"]["contributions"]) == CONTRIBUTION_KEYS
    assert hit["rid"] == corpus["apple"]
    assert hit["type"] == "episodic" and hit["text"] == "apple orchard in spring"
    assert hit["metadata"] == {} and hit["emotional_state"] is None
    assert hit["namespace"] == "default" and hit["domain"] == "general"
    assert all(isinstance(v, float) for k, v in hit["scores"].items() if k != "contributions")
    assert hit["scores"]["similarity"] == pytest.approx(1.0, abs=1e-6)
    assert all(isinstance(w, str) for w in hit["why_retrieved"])


def test_recall_response_dict(mdb, corpus):
    response = mdb.recall_with_response(query="apple", top_k=10, skip_reinforce=True)
    assert list(response) == RESPONSE_KEYS
    summary = response["retrieval_summary"]
    assert list(summary) == SUMMARY_KEYS
    assert isinstance(summary["candidate_count"], int) and summary["candidate_count"] == 3
    assert summary["sources_used"][:2] == ["hnsw", "fts5"]
    assert "graph" in summary["sources_used"]  # expand_entities defaults to True here
    assert summary["top_similarity"] == pytest.approx(1.0, abs=1e-6)
    assert isinstance(response["confidence"], float) and 0.0 <= response["confidence"] <= 1.0
    assert response["results"][0]["rid"] == corpus["apple"]
    for result in response["results"]:
        assert list(result) == RESULT_KEYS
    assert all(isinstance(r, str) for r in response["certainty_reasons"])
    assert response["certainty_reasons"][0] == "Strong semantic match (top similarity: 100%)"

    # A one-word query pointing where no memory lies is unsure enough for hints.
    unsure = mdb.recall_with_response(query="apple", query_embedding=E3, skip_reinforce=True)
    assert unsure["confidence"] < 0.6
    assert [h["hint_type"] for h in unsure["hints"]] == ["specificity", "keyword"]
    for hint in unsure["hints"]:
        assert list(hint) == HINT_KEYS
        assert hint["related_entities"] == []


def test_no_hints_when_confident(mdb, corpus):
    response = mdb.recall_with_response(query_embedding=E0, top_k=3, expand_entities=False,
                                        skip_reinforce=True)
    assert response["confidence"] >= 0.6
    assert response["hints"] == []


# ---- the order of checks ----------------------------------------------------------------------


@pytest.mark.parametrize("method", ["recall", "recall_with_response"])
def test_missing_query_is_a_value_error_before_anything_else(db, method):
    # No embedder and a 384-dimension engine: any embedding or engine call
    # would fail differently.
    with pytest.raises(ValueError) as info:
        getattr(db, method)(top_k=3)
    assert str(info.value) == MISSING_QUERY


def test_missing_query_embeds_nothing(mdb, corpus, embedder):
    with pytest.raises(ValueError, match=MISSING_REFINEMENT):
        mdb.recall_refine(E0)
    with pytest.raises(ValueError) as info:
        mdb.query(top_k=2)
    assert str(info.value) == MISSING_EMBEDDING
    assert embedder.texts == []
    assert all(access_count(mdb, rid) == 0 for rid in corpus.values())


CLOSED_CALLS = [
    ("recall", lambda d: d.recall()),
    ("recall_text", lambda d: d.recall_text("apple")),
    ("recall_with_response", lambda d: d.recall_with_response()),
    ("recall_refine", lambda d: d.recall_refine(E0)),
    ("query", lambda d: d.query()),
]


@pytest.mark.parametrize("call", [c for _, c in CLOSED_CALLS], ids=[n for n, _ in CLOSED_CALLS])
def test_closed_check_comes_before_the_query_check(mdb, embedder, call):
    assert_closed_before_embedding(mdb, embedder, call)


def test_argument_conversion_comes_before_the_closed_check(mdb):
    mdb.close()
    with pytest.raises(TypeError, match="top_k"):
        mdb.recall(top_k=2.0)


BAD_ARGUMENTS = [
    (lambda d: d.recall(query_embedding=E0, time_window=[0, 1e12]), TypeError, "time_window"),
    (lambda d: d.recall(query_embedding=E0, time_window=(0, 1, 2)), TypeError,
     "expected tuple of length 2, but got tuple of length 3"),
    (lambda d: d.recall(query_embedding=E0, top_k=-1), OverflowError, None),
    (lambda d: d.recall(query_embedding=E0, top_k=2.0), TypeError, "argument 'top_k'"),
    (lambda d: d.recall(query_embedding=E0, include_consolidated=1), TypeError,
     "argument 'include_consolidated'"),
    (lambda d: d.recall(query_embedding="abcd"), TypeError, "Can't extract `str` to `Vec`"),
    (lambda d: d.recall_with_response(query_embedding=E0, expand_entities=0), TypeError,
     "argument 'expand_entities'"),
    (lambda d: d.recall_text("a", 5, "ns"), TypeError, None),
    (lambda d: d.recall_text(None), TypeError, "argument 'query'"),
    (lambda d: d.recall_refine(E0, "b", original_rids=None), TypeError,
     "argument 'original_rids'"),
    (lambda d: d.recall_refine(E0, "b", original_rids="abc"), TypeError,
     "Can't extract `str` to `Vec`"),
    (lambda d: d.query(embedding=E0, skip_reinforce=1), TypeError, "argument 'skip_reinforce'"),
    (lambda d: d.query(embedding=E0, bogus=1), TypeError, "bogus"),
]


@pytest.mark.parametrize("call,exc,text", BAD_ARGUMENTS)
def test_bad_arguments(mdb, corpus, embedder, call, exc, text):
    with pytest.raises(exc) as info:
        call(mdb)
    if text:
        assert text in str(info.value)
    if exc is OverflowError:
        assert not str(info.value).startswith("argument")
    assert embedder.texts == []


def test_engine_errors_are_runtime_errors(mdb, corpus):
    with pytest.raises(RuntimeError) as info:
        mdb.recall(query_embedding=[1.0, 0.0, 0.0])
    assert str(info.value) == "invalid input: query dimension mismatch: expected 4, got 3"
    with pytest.raises(RuntimeError, match="query dimension mismatch: expected 4, got 2"):
        mdb.recall_refine(E0, refinement_embedding=[1.0, 0.0])


NOT_FINITE_QUERIES = {"nan": [math.nan] * DIM, "inf": [math.inf, 0.0, 0.0, 0.0],
                      "minus_inf": [0.0, -math.inf, 0.0, 0.0]}
QUERY_CALLS = [
    ("recall", lambda db, q: db.recall(query_embedding=q), "query_embedding"),
    ("recall_with_response", lambda db, q: db.recall_with_response(query_embedding=q),
     "query_embedding"),
    ("query", lambda db, q: db.query(embedding=q), "query_embedding"),
    ("surface_procedural", lambda db, q: db.surface_procedural(q), "query_embedding"),
    ("recall_refine original", lambda db, q: db.recall_refine(q, refinement_embedding=E0),
     "original_query_embedding"),
    ("recall_refine refinement", lambda db, q: db.recall_refine(E0, refinement_embedding=q),
     "refinement_embedding"),
]


@pytest.mark.parametrize("bad", NOT_FINITE_QUERIES)
@pytest.mark.parametrize("call, name", [c[1:] for c in QUERY_CALLS],
                         ids=[c[0] for c in QUERY_CALLS])
def test_query_not_finite_is_refused_before_the_search(mdb, corpus, call, name, bad):
    with pytest.raises(RuntimeError) as info:
        call(mdb, NOT_FINITE_QUERIES[bad])
    assert str(info.value) == f"invalid input: {name} holds a value that is not a finite number"
    count = mdb._conn.execute("SELECT COUNT(*) AS n FROM oplog WHERE op_type = 'reinforce'")
    assert count.fetchone()["n"] == 0


def test_no_embedder_for_a_text_query(db):
    with pytest.raises(RuntimeError, match="No embedder configured"):
        db.recall(query="anything")


# ---- recall and recall_with_response ---------------------------------------------------------


def test_given_vector_is_used_and_the_text_still_reaches_the_engine(mdb, corpus, embedder):
    # The vector points at the apple memory; the text names the zebra one,
    # which only the keyword search can tie to it.
    results = mdb.recall(query="zebra", query_embedding=E0, skip_reinforce=True,
                         expand_entities=False)
    assert embedder.texts == []
    assert results[0]["rid"] == corpus["apple"]
    assert keyword_hits(results) == ["zebra crossing downtown"]
    without_text = mdb.recall(query_embedding=E0, skip_reinforce=True)
    assert keyword_hits(without_text) == []


def test_text_query_is_embedded(mdb, corpus, embedder):
    results = mdb.recall(query="zebra", top_k=1, skip_reinforce=True)
    assert embedder.texts == ["zebra"]
    assert [r["rid"] for r in results] == [corpus["zebra"]]


def test_numpy_vectors(mdb, corpus):
    for dtype in (np.float32, np.float64):
        query = np.array(E1, dtype=dtype)
        assert mdb.recall(query_embedding=query, top_k=1, skip_reinforce=True)[0]["rid"] \
            == corpus["zebra"]
        response = mdb.recall_refine(np.array(E1, dtype=dtype),
                                     refinement_embedding=np.array(E1, dtype=dtype), top_k=1)
        assert response["results"][0]["rid"] == corpus["zebra"]
        assert mdb.query(embedding=query, top_k=1)[0]["rid"] == corpus["zebra"]


def test_recall_filters(mdb, corpus):
    def rids(**kwargs):
        return {r["rid"] for r in mdb.recall(query_embedding=E0, skip_reinforce=True, **kwargs)}

    assert rids() == set(corpus.values())
    assert rids(namespace="zoo") == {corpus["zebra"]}
    assert rids(domain="animals") == {corpus["zebra"]}
    assert rids(source="agent") == {corpus["zebra"]}
    assert rids(memory_type="semantic") == {corpus["blend"]}
    assert rids(time_window=(0, 1e12)) == set(corpus.values())
    assert rids(time_window=(0, 1)) == set()
    assert rids(top_k=0) == set()
    assert len(rids(top_k=1)) == 1


def test_reinforcement_follows_skip_reinforce(mdb, corpus):
    mdb.recall(query_embedding=E0, top_k=1, skip_reinforce=True)
    assert access_count(mdb, corpus["apple"]) == 0
    mdb.recall(query_embedding=E0, top_k=1)
    assert access_count(mdb, corpus["apple"]) == 1
    mdb.recall_with_response(query_embedding=E0, top_k=1)
    assert access_count(mdb, corpus["apple"]) == 2
    mdb.recall_with_response(query_embedding=E0, top_k=1, skip_reinforce=True)
    assert access_count(mdb, corpus["apple"]) == 2


def test_recall_with_response_results_match_recall(mdb, corpus):
    plain = mdb.recall(query="apple", skip_reinforce=True)
    response = mdb.recall_with_response(query="apple", skip_reinforce=True)
    assert [r["rid"] for r in response["results"]] == [r["rid"] for r in plain]


# ---- recall_text --------------------------------------------------------------------------


def test_recall_text_positional_top_k_and_keyword_filters(mdb, corpus, embedder):
    assert len(mdb.recall_text("apple", 2)) == 2
    assert [r["rid"] for r in mdb.recall_text("apple", namespace="zoo")] == [corpus["zebra"]]
    assert [r["rid"] for r in mdb.recall_text("apple", domain="animals")] == [corpus["zebra"]]
    assert [r["rid"] for r in mdb.recall_text("apple", source="agent")] == [corpus["zebra"]]
    assert embedder.texts == ["apple"] * 4


def test_recall_text_always_reinforces_and_passes_the_text(mdb, corpus):
    results = mdb.recall_text("zebra", 3)
    assert results[0]["rid"] == corpus["zebra"]
    assert "keyword_match" in results[0]["why_retrieved"]
    assert access_count(mdb, corpus["zebra"]) == 1


def test_recall_text_needs_an_embedder(db):
    with pytest.raises(RuntimeError, match="No embedder configured"):
        db.recall_text("anything")


# ---- recall_refine ---------------------------------------------------------------------------


def test_refine_with_a_vector_never_embeds_the_text(mdb, corpus, embedder):
    response = mdb.recall_refine(E0, "blend", E1, top_k=1)
    assert embedder.texts == []
    assert [r["rid"] for r in response["results"]] == [corpus["zebra"]]


def test_refine_embeds_the_text_and_drops_earlier_results(mdb, corpus, embedder):
    response = mdb.recall_refine(E0, "blend", top_k=3)
    assert embedder.texts == ["blend"]
    # 0.4 x E0 + 0.6 x E2 leans to the blend memory, then the apple one.
    assert [r["rid"] for r in response["results"]][:2] == [corpus["blend"], corpus["apple"]]
    dropped = mdb.recall_refine(E0, refinement_embedding=E2, original_rids=[corpus["blend"]],
                                top_k=3)
    assert corpus["blend"] not in [r["rid"] for r in dropped["results"]]
    assert dropped["results"][0]["rid"] == corpus["apple"]
    # What is reported describes what is returned.
    assert (dropped["retrieval_summary"]["top_similarity"]
            == dropped["results"][0]["scores"]["similarity"])
    assert all(access_count(mdb, rid) == 0 for rid in corpus.values())


def test_refine_filters(mdb, corpus):
    response = mdb.recall_refine(E0, refinement_embedding=E0, namespace="zoo")
    assert [r["rid"] for r in response["results"]] == [corpus["zebra"]]
    assert mdb.recall_refine(E0, refinement_embedding=E0, domain="none")["results"] == []


# ---- query -----------------------------------------------------------------------------------


def test_query_passes_the_text_only_with_entity_expansion(mdb, corpus, embedder):
    plain = mdb.query(query="apple", skip_reinforce=True)
    assert embedder.texts == ["apple"]
    assert plain[0]["rid"] == corpus["apple"]
    # "apple" is in the apple memory's text: a keyword hit needs the text.
    assert keyword_hits(plain) == []
    expanded = mdb.query(query="apple", expand_entities=True, skip_reinforce=True)
    assert keyword_hits(expanded) == ["apple orchard in spring"]
    # Expansion without a text runs with an empty one.
    assert keyword_hits(mdb.query(embedding=E0, expand_entities=True, skip_reinforce=True)) == []


def test_query_filters_and_reinforcement(mdb, corpus):
    def rids(**kwargs):
        return [r["rid"] for r in mdb.query(embedding=E0, skip_reinforce=True, **kwargs)]

    assert rids(memory_type="semantic") == [corpus["blend"]]
    assert rids(namespace="zoo") == [corpus["zebra"]]
    assert rids(domain="animals", source="agent") == [corpus["zebra"]]
    assert rids(time_window=(0, 1)) == []
    assert len(rids(top_k=2)) == 2
    mdb.query(embedding=E0, top_k=1)
    assert access_count(mdb, corpus["apple"]) == 1


# ---- the main road, with the built-in embedder ------------------------------------------------

PEOPLE = ["Maya", "Tomas", "Keiko", "Arjun", "Lena", "Omar", "Sofia", "Diego", "Hana", "Ivan"]
ACTIVITIES = ["went hiking", "cooked dinner", "read a novel", "fixed the bike", "painted a mural",
              "played chess", "watched a film", "planted tomatoes", "wrote a poem",
              "practised guitar"]
PLACES = ["at the lake", "in the city", "at home", "in the park", "at the office",
          "by the river", "on the rooftop"]

TARGETS = {
    "My sister Priya is allergic to peanuts and carries an epipen":
        "Is Priya allergic to any food?",
    "The wifi password for the mountain cabin is written in the blue notebook":
        "where is the cabin wifi password",
    "The quarterly budget review was moved to Thursday afternoon":
        "when is the budget review meeting",
}


def filler():
    for i, person in enumerate(PEOPLE):
        for j, activity in enumerate(ACTIVITIES):
            for k, place in enumerate(PLACES[(i + j) % 3::3]):
                yield f"{person} {activity} {place}"


class BuiltinThroughPython:
    """A Python embedder serving the built-in model's vectors, one value longer,
    so that an engine of 65 dimensions must call it."""

    def __init__(self):
        self.helper = QuorbinDB.with_default(":memory:")
        self.calls = 0

    def encode(self, text):
        self.calls += 1
        return self.helper.embed(text) + [0.0]


@pytest.fixture(params=["with_default", "encrypted", "python_embedder"])
def default_db(request, db_path):
    if request.param == "with_default":
        handle = QuorbinDB.with_default(db_path)
    elif request.param == "encrypted":
        handle = QuorbinDB(db_path, embedding_dim=64, encryption_key=bytes(range(32)))
    else:
        embedder = BuiltinThroughPython()
        handle = QuorbinDB(db_path, embedding_dim=65, embedder=embedder)
    yield handle
    handle.close()


def test_record_text_then_recall_text_finds_the_right_memory(default_db):
    texts = list(filler())
    assert len(texts) >= 200
    for text in texts[: len(texts) // 2]:
        default_db.record_text(text)
    target_rids = {text: default_db.record_text(text, importance=0.6) for text in TARGETS}
    for text in texts[len(texts) // 2:]:
        default_db.record_text(text)

    for text, question in TARGETS.items():
        results = default_db.recall_text(question, 5)
        assert results, question
        top = [r["rid"] for r in results[:3]]
        assert target_rids[text] in top, (question, [r["text"] for r in results])
        hit = next(r for r in results if r["rid"] == target_rids[text])
        assert hit["text"] == text
        assert hit["score"] > 0 and hit["why_retrieved"]

    response = default_db.recall_with_response(query="Priya peanuts allergy", top_k=5)
    assert response["results"][0]["text"].startswith("My sister Priya")
    assert 0.0 <= response["confidence"] <= 1.0
    assert response["retrieval_summary"]["candidate_count"] == len(texts) + len(TARGETS)

    first = default_db.recall_text("who went hiking at the lake", 5)
    refined = default_db.recall_refine(default_db.embed("who went hiking at the lake"),
                                       refinement_text="Maya", original_rids=[first[0]["rid"]],
                                       top_k=5)
    assert first[0]["rid"] not in [r["rid"] for r in refined["results"]]
