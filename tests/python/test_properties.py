"""Properties of the Python surface under arbitrary arguments.

Any value for any argument of any method either works or raises one of the
exception types the binding documents, and never takes the interpreter down;
what a call accepted reads back equal. Paths and model names are never drawn:
every database lives in the test's temporary folder, and methods that take
a path, a model name or SQL are left out.
"""

import math

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from conftest import DIM, FakeEmbedder
from quorbindb import QuorbinDB

# RecursionError, UnicodeEncodeError and the like are subclasses of these.
DOCUMENTED = (RuntimeError, ValueError, TypeError, OverflowError)

SETTINGS = settings(max_examples=30, deadline=None, database=None,
                    suppress_health_check=[HealthCheck.function_scoped_fixture,
                                           HealthCheck.too_slow])

# Methods that take a path, a model name, SQL or an embedder object, or end the handle.
LEFT_OUT = {"close", "set_embedder", "set_embedder_named", "with_default", "_log_op", "_conn",
            "actor_id", "is_encrypted"}

# ---- value strategies ---------------------------------------------------------------------------

scalars = st.one_of(
    st.none(), st.booleans(), st.integers(), st.integers(-2**70, 2**70),
    st.floats(), st.text(max_size=20), st.binary(max_size=8), st.complex_numbers(),
    st.just(object()), st.just(float("nan")), st.just(float("inf")), st.just(-0.0),
)
anything = st.recursive(
    scalars,
    lambda inner: (st.lists(inner, max_size=4) | st.tuples(inner, inner)
                   | st.dictionaries(st.one_of(st.text(max_size=6), st.integers()), inner,
                                     max_size=3)),
    max_leaves=10,
)

finite = st.floats(allow_nan=False, allow_infinity=False)
# Text SQLite and JSON keep as it is: no lone surrogates.
clean_text = st.text(st.characters(blacklist_categories=("Cs",)), max_size=40)
json_value = st.recursive(
    st.none() | st.booleans() | st.integers(-2**63, 2**63 - 1) | finite | clean_text,
    lambda inner: st.lists(inner, max_size=4) | st.dictionaries(clean_text, inner, max_size=4),
    max_leaves=15,
)
metadata = st.dictionaries(clean_text, json_value, max_size=5)
embedding = st.lists(finite, min_size=DIM, max_size=DIM)

# Plausible values by parameter name, so draws reach the engine and not only
# the argument checks; `anything` is mixed in for every parameter.
PLAUSIBLE = {
    "embedding": embedding, "query_embedding": embedding, "original_query_embedding": embedding,
    "refinement_embedding": embedding, "metadata": metadata, "payload": metadata,
    "importance": finite, "valence": finite, "half_life": finite, "certainty": finite,
    "weight": finite, "effectiveness": finite, "outcome": finite, "threshold": finite,
    "days": finite, "max_age_hours": finite, "score_at_retrieval": finite,
    "new_importance": finite, "new_valence": finite,
    "top_k": st.integers(-5, 50), "limit": st.integers(-5, 50), "offset": st.integers(-5, 50),
    "max_active": st.integers(-5, 50), "rank_at_retrieval": st.integers(-2**31, 2**31),
    "time_window": st.tuples(finite, finite),
    "include_consolidated": st.booleans(), "expand_entities": st.booleans(),
    "skip_reinforce": st.booleans(),
    "members": st.lists(st.tuples(clean_text, finite), max_size=3),
    "original_rids": st.lists(clean_text, max_size=3),
    "inputs": st.lists(st.fixed_dictionaries({"text": clean_text, "embedding": embedding},
                                             optional={"metadata": metadata,
                                                       "importance": finite}), max_size=3),
    "strategy": st.sampled_from(["keep_a", "keep_b", "keep_both", "merge", "other"]),
    "feedback": st.sampled_from(["relevant", "irrelevant", "partial", "other"]),
    "sort_by": st.sampled_from(["created_at", "importance", "last_access", "other"]),
    "config": st.fixed_dictionaries({}, optional={"max_triggers": st.integers(-1, 20),
                                                  "run_consolidation": st.booleans(),
                                                  "importance_threshold": finite}),
}


def plausible(name):
    return PLAUSIBLE.get(name, clean_text)


def method_params(name):
    """(name, required) of each parameter of a published method, self left out."""
    text = getattr(QuorbinDB, name).__text_signature__
    inner = text[text.index("(") + 1:text.rindex(")")]
    params = []
    for part in inner.split(","):
        part = part.strip()
        if part in ("$self", "*", "/", ""):
            continue
        params.append((part.split("=")[0], "=" not in part))
    return params


METHODS = sorted(
    name for name in dir(QuorbinDB)
    if not name.startswith("__") and name not in LEFT_OUT
    and callable(getattr(QuorbinDB, name))
    and getattr(getattr(QuorbinDB, name), "__text_signature__", None)
)


@pytest.fixture
def seeded(tmp_path):
    """A small database with an embedder, memories, a relation, a session, a
    conflict; returns it with the ids worth drawing."""
    db = QuorbinDB(str(tmp_path / "props.db"), embedding_dim=DIM, embedder=FakeEmbedder())
    rids = [db.record(f"Alice note {i} about Paris", embedding=[1.0, i, 0.5, 0.0])
            for i in range(4)]
    db.relate("Alice", "Paris", "lives_in", 0.8)
    session = db.session_start("default", "client")
    db._conn.execute(
        "INSERT INTO conflicts (conflict_id, conflict_type, priority, memory_a, memory_b, "
        "detected_at, detected_by, detection_reason, hlc, origin_actor) "
        "VALUES ('c1', 'minor', 'low', ?, ?, 0, 'test', 'r', x'00', 'me')", (rids[0], rids[1]))
    categories = [c["name"] for c in db.substitution_categories()][:3]
    yield db, rids + [session, "c1", "Alice", "Paris"] + categories
    db.close()


def test_every_published_method_is_exercised():
    assert {"record", "record_batch", "correct", "forget", "recall", "relate",
            "session_start", "recall_feedback", "record_procedural", "resolve_conflict",
            "think", "archive"} <= set(METHODS)


@pytest.mark.parametrize("method", METHODS)
@SETTINGS
@given(data=st.data())
def test_arbitrary_arguments_raise_only_documented_errors(seeded, method, data):
    db, rids = seeded
    kwargs = {}
    for name, required in method_params(method):
        if not required and not data.draw(st.booleans(), label=f"{name} given"):
            continue
        # Mostly plausible values, so that draws get past the argument checks.
        if data.draw(st.integers(0, 4), label=f"{name} wild") == 0:
            kwargs[name] = data.draw(anything, label=name)
        elif "rid" in name or name.endswith(("_id", "entity", "name")) or name in ("src", "dst"):
            kwargs[name] = data.draw(st.sampled_from(rids) | clean_text, label=name)
        else:
            kwargs[name] = data.draw(plausible(name), label=name)
    try:
        getattr(db, method)(**kwargs)
    except DOCUMENTED:
        pass
    # Whatever happened, the handle still answers.
    assert db.stats()["active_memories"] >= 0


def same_float(a, b):
    return a == b or (math.isnan(a) and math.isnan(b))


@SETTINGS
@given(text=clean_text, memory_type=clean_text, importance=finite, valence=finite,
       half_life=finite, certainty=finite, meta=metadata, ns=clean_text, domain=clean_text,
       source=clean_text, emotional_state=st.none() | clean_text, vector=embedding)
def test_recorded_memory_reads_back_equal(seeded, text, memory_type, importance, valence,
                                          half_life, certainty, meta, ns, domain, source,
                                          emotional_state, vector):
    db, _ = seeded
    try:
        rid = db.record(text, memory_type=memory_type, importance=importance, valence=valence,
                        half_life=half_life, metadata=meta, embedding=vector, namespace=ns,
                        certainty=certainty, domain=domain, source=source,
                        emotional_state=emotional_state)
    except DOCUMENTED:
        return
    got = db.get(rid)
    assert got["text"] == text
    assert got["type"] == memory_type
    assert got["metadata"] == meta
    assert (got["namespace"], got["domain"], got["source"]) == (ns, domain, source)
    assert got["emotional_state"] == emotional_state
    for key, value in (("importance", importance), ("valence", valence),
                       ("half_life", half_life), ("certainty", certainty)):
        assert same_float(got[key], value), key


@SETTINGS
@given(items=st.lists(st.tuples(clean_text, metadata, embedding), min_size=1, max_size=4))
def test_batch_reads_back_equal_in_order(seeded, items):
    db, _ = seeded
    try:
        rids = db.record_batch([{"text": t, "metadata": m, "embedding": v} for t, m, v in items])
    except DOCUMENTED:
        return
    assert len(rids) == len(items)
    for rid, (text, meta, _) in zip(rids, items):
        got = db.get(rid)
        assert (got["text"], got["metadata"]) == (text, meta)


@SETTINGS
@given(new_text=clean_text, note=st.none() | clean_text, vector=embedding)
def test_correction_reads_back_equal(seeded, new_text, note, vector):
    db, rids = seeded
    original = db.record("Sky is green", embedding=[0.0, 1.0, 0.0, 0.0])
    try:
        result = db.correct(original, new_text, embedding=vector, correction_note=note)
    except DOCUMENTED:
        assert db.get(original)["consolidation_status"] == "active"
        return
    assert db.get(result["corrected_rid"])["text"] == new_text
    assert db.get(original)["consolidation_status"] == "tombstoned"


@SETTINGS
@given(namespace=clean_text, client_id=clean_text, meta=metadata)
def test_session_reads_back_equal(tmp_path, namespace, client_id, meta):
    with_db = QuorbinDB(str(tmp_path / "sessions.db"), embedding_dim=DIM)
    try:
        try:
            session_id = with_db.session_start(namespace, client_id, meta)
        except DOCUMENTED:
            return
        active = with_db.active_session(namespace, client_id)
        assert (active["session_id"], active["metadata"]) == (session_id, meta)
        with_db.session_end(session_id)
    finally:
        with_db.close()


@SETTINGS
@given(src=clean_text, dst=clean_text, rel_type=clean_text, weight=finite)
def test_relation_reads_back_equal(seeded, src, dst, rel_type, weight):
    db, _ = seeded
    try:
        edge_id = db.relate(src, dst, rel_type, weight)
    except DOCUMENTED:
        return
    edges = [e for e in db.get_edges(src) if e["edge_id"] == edge_id]
    assert len(edges) == 1
    assert (edges[0]["dst"], edges[0]["rel_type"]) == (dst, rel_type)
    assert same_float(edges[0]["weight"], weight)
