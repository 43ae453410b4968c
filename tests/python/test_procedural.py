"""Procedural-memory methods of QuorbinDB: record_procedural, surface_procedural,
reinforce_procedural and procedural_stats."""

import json
import math
import struct

import pytest

from conftest import (DIM, NO_EMBEDDER, FailingEmbedder, FakeEmbedder,
                      assert_closed_before_embedding, assert_published, insert_memory, scalar,
                      unit)
from quorbindb import QuorbinDB

RECALL_KEYS = ["rid", "type", "text", "created_at", "importance", "valence", "score", "scores",
               "why_retrieved", "metadata", "namespace", "certainty", "domain", "source",
               "emotional_state"]
SCORES_KEYS = ["similarity", "decay", "recency", "importance", "graph_proximity",
               "valence_multiplier", "contributions"]
CONTRIBUTION_KEYS = ["similarity", "decay", "recency", "importance", "graph_proximity"]
STATS_KEYS = ["domain", "count", "avg_effectiveness"]

SIGNATURES = [
    "surface_procedural($self, query_embedding, query_text=None, domain=None, top_k=5, "
    "namespace=None)",
    "record_procedural($self, text, embedding=None, domain=\"general\", task_context=\"\", "
    "effectiveness=0.5, namespace=\"default\")",
    "reinforce_procedural($self, rid, outcome)",
    "procedural_stats($self, namespace=None)",
]


def row(db, sql, params=None):
    found = db._conn.execute(sql, params).fetchone()
    return None if found is None else tuple(found.values())


def add_episodic(db, rid):
    insert_memory(db, rid, at=0, text="an episode")


@pytest.mark.parametrize("text", SIGNATURES, ids=[t[:t.index("(")] for t in SIGNATURES])
def test_published_signatures(text):
    assert_published(getattr(QuorbinDB, text[:text.index("(")]), text)


# ---- record_procedural ------------------------------------------------------------------


def test_record_clamps_importance_and_keeps_the_given_effectiveness(small):
    rid = small.record_procedural("roll back with the release script", embedding=unit(0),
                                domain="ops", task_context="bad deploy", effectiveness=1.7,
                                namespace="team")
    assert isinstance(rid, str) and len(rid) == 36
    stored = row(small, "SELECT type, importance, certainty, valence, half_life, source, domain, "
                      "namespace, emotional_state, metadata FROM memories WHERE rid = ?", (rid,))
    assert stored[:9] == ("procedural", 1.0, 1.0, 0.0, 2419200.0, "inference", "ops", "team",
                          None)
    assert json.loads(stored[9]) == {"effectiveness": 1.7, "source_type": "procedural",
                                     "task_context": "bad deploy"}


def test_record_defaults(small):
    rid = small.record_procedural("a procedure", unit(1))
    stored = row(small, "SELECT importance, domain, namespace, metadata FROM memories "
                      "WHERE rid = ?", (rid,))
    assert stored[:3] == (0.5, "general", "default")
    assert json.loads(stored[3]) == {"effectiveness": 0.5, "source_type": "procedural",
                                     "task_context": ""}


def test_record_embeds_the_text_only_without_a_vector(db_path):
    embedder = FakeEmbedder()
    db = QuorbinDB(db_path, embedding_dim=DIM, embedder=embedder)
    given = db.record_procedural("given", embedding=[0.5, 0.5, 0.5, 0.5])
    assert embedder.texts == []
    embedded = db.record_procedural("embed me")
    assert embedder.texts == ["embed me"]
    blob = row(db, "SELECT embedding FROM memories WHERE rid = ?", (embedded,))[0]
    assert list(struct.unpack(f"<{DIM}f", blob)) == embedder.encode("embed me")
    blob = row(db, "SELECT embedding FROM memories WHERE rid = ?", (given,))[0]
    assert list(struct.unpack(f"<{DIM}f", blob)) == [0.5] * DIM
    db.close()


def test_record_without_any_embedder_raises_and_writes_nothing(small):
    with pytest.raises(RuntimeError) as info:
        small.record_procedural("x")
    assert str(info.value) == NO_EMBEDDER
    assert scalar(small, "SELECT COUNT(*) FROM memories") == 0


def test_embedder_exceptions_pass_through_unchanged(db_path):
    db = QuorbinDB(db_path, embedding_dim=DIM, embedder=FailingEmbedder())
    with pytest.raises(LookupError, match="embedder down"):
        db.record_procedural("x")
    assert scalar(db, "SELECT COUNT(*) FROM memories") == 0
    db.close()


def test_engine_errors_are_runtime_errors_with_their_text(small):
    with pytest.raises(RuntimeError) as info:
        small.record_procedural("x", embedding=[1.0, 2.0])
    assert str(info.value) == "invalid input: embedding dimension mismatch: expected 4, got 2"


ARGUMENT_ERRORS = [
    ("domain None", lambda db: db.record_procedural("x", unit(0), domain=None), TypeError,
     "argument 'domain': 'NoneType' object cannot be converted to 'str'"),
    ("text None", lambda db: db.record_procedural(None, unit(0)), TypeError,
     "argument 'text': 'NoneType' object cannot be converted to 'str'"),
    ("task_context None", lambda db: db.record_procedural("x", unit(0), task_context=None),
     TypeError, "argument 'task_context': 'NoneType' object cannot be converted to 'str'"),
    ("effectiveness str", lambda db: db.record_procedural("x", unit(0), effectiveness="high"),
     TypeError, "argument 'effectiveness': must be real number, not str"),
    ("embedding str", lambda db: db.record_procedural("x", "0.5"), TypeError,
     "argument 'embedding': Can't extract `str` to `Vec`"),
    ("query_embedding None", lambda db: db.surface_procedural(None), TypeError, None),
    ("top_k negative", lambda db: db.surface_procedural(unit(0), top_k=-1), OverflowError, None),
    ("top_k float", lambda db: db.surface_procedural(unit(0), top_k=1.5), TypeError, None),
    ("outcome missing", lambda db: db.reinforce_procedural("rid"), TypeError,
     "QuorbinDB.reinforce_procedural() missing 1 required positional argument: 'outcome'"),
    ("stats namespace int", lambda db: db.procedural_stats(3), TypeError,
     "argument 'namespace': 'int' object cannot be converted to 'str'"),
]


@pytest.mark.parametrize("call, exc_type, message", [c[1:] for c in ARGUMENT_ERRORS],
                         ids=[c[0] for c in ARGUMENT_ERRORS])
def test_argument_errors(small, call, exc_type, message):
    with pytest.raises(exc_type) as info:
        call(small)
    if message is not None:
        assert str(info.value) == message
    assert scalar(small, "SELECT COUNT(*) FROM memories") == 0


# ---- reinforce_procedural --------------------------------------------------------------


def test_reinforce_success_then_failure(small):
    rid = small.record_procedural("a procedure", unit(0), effectiveness=0.5)
    assert small.reinforce_procedural(rid, 1.0) is True
    assert row(small, "SELECT importance, certainty FROM memories WHERE rid = ?",
               (rid,)) == pytest.approx((0.65, 0.65))
    assert small.reinforce_procedural(rid, 0.0) is True
    assert row(small, "SELECT importance, certainty FROM memories WHERE rid = ?",
               (rid,)) == pytest.approx((0.455, 0.455))

    payloads = [json.loads(r["payload"]) for r in small._conn.execute(
        "SELECT payload FROM oplog WHERE op_type = 'reinforce_procedural' ORDER BY hlc"
    ).fetchall()]
    assert [list(p) for p in payloads] == [["new_importance", "old_importance", "outcome", "rid"]] * 2
    assert payloads[0]["old_importance"] == 0.5 and payloads[0]["outcome"] == 1.0
    assert payloads[1]["new_importance"] == pytest.approx(0.455)
    assert payloads[1]["rid"] == rid


def test_nan_effectiveness_and_outcome_are_refused_by_name(small):
    with pytest.raises(RuntimeError, match="^invalid input: effectiveness is not a number$"):
        small.record_procedural("a procedure", unit(0), effectiveness=math.nan)
    assert row(small, "SELECT COUNT(*) FROM memories") == (0,)
    rid = small.record_procedural("a procedure", unit(0), effectiveness=0.5)
    with pytest.raises(RuntimeError, match="^invalid input: outcome is not a number$"):
        small.reinforce_procedural(rid, math.nan)
    assert row(small, "SELECT importance FROM memories WHERE rid = ?", (rid,)) == (0.5,)
    assert row(small, "SELECT COUNT(*) FROM oplog WHERE op_type = 'reinforce_procedural'") == (0,)


def test_reinforce_clamps_but_logs_the_outcome_as_given(small):
    rid = small.record_procedural("a procedure", unit(0), effectiveness=0.9)
    assert small.reinforce_procedural(rid, 5) is True
    assert row(small, "SELECT importance FROM memories WHERE rid = ?", (rid,)) == (1.0,)
    payload = json.loads(row(small, "SELECT payload FROM oplog "
                                  "WHERE op_type = 'reinforce_procedural'")[0])
    assert payload["outcome"] == 5.0


def test_reinforce_is_false_for_anything_but_an_active_procedural_memory(small):
    add_episodic(small, "episodic-1")
    gone = small.record_procedural("forgotten procedure", unit(1))
    assert small.forget(gone) is True
    for rid in ("no-such-rid", "episodic-1", gone):
        assert small.reinforce_procedural(rid, 1.0) is False
    assert scalar(
        small, "SELECT COUNT(*) FROM oplog WHERE op_type = 'reinforce_procedural'") == 0


# ---- surface_procedural ----------------------------------------------------------------


def test_surface_finds_only_procedural_memories_without_touching_them(small):
    ops = small.record_procedural("restart the consumer", unit(0), domain="ops",
                                effectiveness=0.9)
    cooking = small.record_procedural("rest the dough", [0.9, 0.1, 0.0, 0.0], domain="cooking")
    small.record("an episode right on the query", embedding=unit(0), domain="ops")
    before = row(small, "SELECT group_concat(rid || access_count || half_life || last_access) "
                      "FROM memories")

    results = small.surface_procedural(unit(0))
    assert sorted(r["rid"] for r in results) == sorted([ops, cooking])
    assert results[0]["rid"] == ops
    top = results[0]
    assert list(top) == RECALL_KEYS
    assert list(top["scores"]) == SCORES_KEYS
    assert list(top["scores"]["contributions"]) == CONTRIBUTION_KEYS
    assert (top["type"], top["source"], top["domain"]) == ("procedural", "inference", "ops")
    assert top["metadata"] == {"effectiveness": 0.9, "source_type": "procedural",
                               "task_context": ""}
    assert isinstance(top["why_retrieved"], list)

    assert [r["rid"] for r in small.surface_procedural(unit(0), domain="cooking")] == [cooking]
    assert len(small.surface_procedural(unit(0), top_k=1)) == 1
    assert small.surface_procedural(unit(0), namespace="elsewhere") == []
    # Surfacing is a look-up: nothing is reinforced.
    assert row(small, "SELECT group_concat(rid || access_count || half_life || last_access) "
                    "FROM memories") == before
    assert scalar(small, "SELECT COUNT(*) FROM oplog WHERE op_type = 'reinforce'") == 0


def test_surface_never_embeds_the_query_text(db_path):
    embedder = FakeEmbedder()
    db = QuorbinDB(db_path, embedding_dim=DIM, embedder=embedder)
    rid = db.record_procedural("a procedure", unit(2))
    assert [r["rid"] for r in db.surface_procedural(unit(2), query_text="a procedure")] == [rid]
    assert embedder.texts == []
    db.close()


# ---- procedural_stats ------------------------------------------------------------------


def test_stats_by_domain_most_numerous_first(small):
    assert small.procedural_stats() == []
    for eff in (0.2, 0.4, 0.9):
        small.record_procedural("alpha", unit(0), domain="alpha", effectiveness=eff)
    small.record_procedural("beta", unit(1), domain="beta", effectiveness=0.5, namespace="team")
    gone = small.record_procedural("beta gone", unit(1), domain="beta")
    small.forget(gone)
    small.record("episode", embedding=unit(1), domain="beta")

    stats = small.procedural_stats()
    assert [list(s) for s in stats] == [STATS_KEYS, STATS_KEYS]
    assert [(s["domain"], s["count"]) for s in stats] == [("alpha", 3), ("beta", 1)]
    assert stats[0]["avg_effectiveness"] == pytest.approx(0.5)
    assert isinstance(stats[0]["count"], int)
    assert isinstance(stats[0]["avg_effectiveness"], float)
    assert small.procedural_stats(namespace="team") == [
        {"domain": "beta", "count": 1, "avg_effectiveness": 0.5}]


# ---- the whole road, with the built-in embedder ----------------------------------------


def test_record_surface_reinforce_and_summarise_with_the_built_in_embedder(db_path):
    db = QuorbinDB.with_default(db_path)
    deploy = db.record_procedural("Deploy the web service with a blue-green rollout and a "
                                  "health check before switching traffic",
                                  domain="ops", task_context="production deploy",
                                  effectiveness=0.6)
    db.record_procedural("Knead the bread dough for ten minutes, then let it rise overnight",
                         domain="cooking", effectiveness=0.8)
    db.record_procedural("Rotate database credentials through the secrets manager",
                         domain="ops", effectiveness=0.5)

    found = db.surface_procedural(db.embed("how do I deploy the web service safely"),
                                  query_text="deploy the web service", top_k=2)
    assert found[0]["rid"] == deploy
    assert all(r["type"] == "procedural" for r in found)

    assert db.reinforce_procedural(deploy, 1.0) is True   # it worked
    assert db.reinforce_procedural(deploy, 0.0) is True   # and then it did not
    assert db.get(deploy)["importance"] == pytest.approx(0.7 * (0.7 * 0.6 + 0.3))

    stats = db.procedural_stats()
    assert [(s["domain"], s["count"]) for s in stats] == [("ops", 2), ("cooking", 1)]
    assert stats[0]["avg_effectiveness"] == pytest.approx((0.7 * (0.7 * 0.6 + 0.3) + 0.5) / 2)
    db.close()


# ---- closed object ---------------------------------------------------------------------

CLOSED_CALLS = [
    ("record_procedural", lambda db: db.record_procedural("x")),
    ("record_procedural with vector", lambda db: db.record_procedural("x", unit(0))),
    ("surface_procedural", lambda db: db.surface_procedural(unit(0), query_text="x")),
    ("reinforce_procedural", lambda db: db.reinforce_procedural("rid", 1.0)),
    ("procedural_stats", lambda db: db.procedural_stats()),
]


@pytest.mark.parametrize("call", [c[1] for c in CLOSED_CALLS], ids=[c[0] for c in CLOSED_CALLS])
def test_closed_object(mdb, embedder, call):
    # The closed check comes before any embedding.
    assert_closed_before_embedding(mdb, embedder, call)


def test_conversion_errors_come_before_the_closed_check(small):
    small.close()
    with pytest.raises(TypeError, match="argument 'domain'"):
        small.record_procedural("x", domain=None)
    with pytest.raises(TypeError, match="argument 'outcome'"):
        small.reinforce_procedural("rid", "good")
    with pytest.raises(OverflowError):
        small.surface_procedural(unit(0), top_k=-1)
