"""Procedural-memory methods of QuorbinDB: record_procedural, surface_procedural,
reinforce_procedural and procedural_stats."""

import inspect
import json
import math
import struct

import pytest

from quorbindb import QuorbinDB

NO_EMBEDDER = "No embedder configured. Pass an embedder to QuorbinDB() or call set_embedder()."
CLOSED = "QuorbinDB is closed"
DIM = 4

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


def published_signature(text):
    params = text[text.index("("):].replace("$self", "self, /")
    namespace = {}
    exec(f"def f{params}: pass", namespace)
    return inspect.signature(namespace["f"])


def vec(slot):
    return [1.0 if i == slot else 0.0 for i in range(DIM)]


class Embedder:
    """Maps each text to a unit vector chosen by its bytes and counts calls."""

    def __init__(self):
        self.texts = []

    def encode(self, text):
        self.texts.append(text)
        return vec(sum(text.encode()) % DIM)


@pytest.fixture
def pdb(db_path):
    handle = QuorbinDB(db_path, embedding_dim=DIM)
    yield handle
    handle.close()


def row(db, sql, params=None):
    found = db._conn.execute(sql, params).fetchone()
    return None if found is None else tuple(found.values())


def count(db, sql, params=None):
    return row(db, sql, params)[0]


def add_episodic(db, rid):
    db._conn.execute(
        "INSERT INTO memories (rid, text, created_at, updated_at, last_access) "
        "VALUES (?, 'an episode', 0, 0, 0)", (rid,))


@pytest.mark.parametrize("text", SIGNATURES, ids=[t[:t.index("(")] for t in SIGNATURES])
def test_published_signatures(text):
    name = text[:text.index("(")]
    member = getattr(QuorbinDB, name)
    assert member.__text_signature__ == text[len(name):]
    assert inspect.signature(member) == published_signature(text)


# ---- record_procedural ------------------------------------------------------------------


def test_record_clamps_importance_and_keeps_the_given_effectiveness(pdb):
    rid = pdb.record_procedural("roll back with the release script", embedding=vec(0),
                                domain="ops", task_context="bad deploy", effectiveness=1.7,
                                namespace="team")
    assert isinstance(rid, str) and len(rid) == 36
    stored = row(pdb, "SELECT type, importance, certainty, valence, half_life, source, domain, "
                      "namespace, emotional_state, metadata FROM memories WHERE rid = ?", (rid,))
    assert stored[:9] == ("procedural", 1.0, 1.0, 0.0, 2419200.0, "inference", "ops", "team",
                          None)
    assert json.loads(stored[9]) == {"effectiveness": 1.7, "source_type": "procedural",
                                     "task_context": "bad deploy"}


def test_record_defaults(pdb):
    rid = pdb.record_procedural("a procedure", vec(1))
    stored = row(pdb, "SELECT importance, domain, namespace, metadata FROM memories "
                      "WHERE rid = ?", (rid,))
    assert stored[:3] == (0.5, "general", "default")
    assert json.loads(stored[3]) == {"effectiveness": 0.5, "source_type": "procedural",
                                     "task_context": ""}


def test_record_embeds_the_text_only_without_a_vector(db_path):
    embedder = Embedder()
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


def test_record_without_any_embedder_raises_and_writes_nothing(pdb):
    with pytest.raises(RuntimeError) as info:
        pdb.record_procedural("x")
    assert str(info.value) == NO_EMBEDDER
    assert count(pdb, "SELECT COUNT(*) FROM memories") == 0


def test_embedder_exceptions_pass_through_unchanged(db_path):
    class Broken:
        def encode(self, text):
            raise LookupError("embedder down")

    db = QuorbinDB(db_path, embedding_dim=DIM, embedder=Broken())
    with pytest.raises(LookupError, match="embedder down"):
        db.record_procedural("x")
    assert count(db, "SELECT COUNT(*) FROM memories") == 0
    db.close()


def test_engine_errors_are_runtime_errors_with_their_text(pdb):
    with pytest.raises(RuntimeError) as info:
        pdb.record_procedural("x", embedding=[1.0, 2.0])
    assert str(info.value) == "invalid input: embedding dimension mismatch: expected 4, got 2"


ARGUMENT_ERRORS = [
    ("domain None", lambda db: db.record_procedural("x", vec(0), domain=None), TypeError,
     "argument 'domain': 'NoneType' object cannot be converted to 'str'"),
    ("text None", lambda db: db.record_procedural(None, vec(0)), TypeError,
     "argument 'text': 'NoneType' object cannot be converted to 'str'"),
    ("task_context None", lambda db: db.record_procedural("x", vec(0), task_context=None),
     TypeError, "argument 'task_context': 'NoneType' object cannot be converted to 'str'"),
    ("effectiveness str", lambda db: db.record_procedural("x", vec(0), effectiveness="high"),
     TypeError, "argument 'effectiveness': must be real number, not str"),
    ("embedding str", lambda db: db.record_procedural("x", "0.5"), TypeError,
     "argument 'embedding': Can't extract `str` to `Vec`"),
    ("query_embedding None", lambda db: db.surface_procedural(None), TypeError, None),
    ("top_k negative", lambda db: db.surface_procedural(vec(0), top_k=-1), OverflowError, None),
    ("top_k float", lambda db: db.surface_procedural(vec(0), top_k=1.5), TypeError, None),
    ("outcome missing", lambda db: db.reinforce_procedural("rid"), TypeError,
     "QuorbinDB.reinforce_procedural() missing 1 required positional argument: 'outcome'"),
    ("stats namespace int", lambda db: db.procedural_stats(3), TypeError,
     "argument 'namespace': 'int' object cannot be converted to 'str'"),
]


@pytest.mark.parametrize("call, exc_type, message", [c[1:] for c in ARGUMENT_ERRORS],
                         ids=[c[0] for c in ARGUMENT_ERRORS])
def test_argument_errors(pdb, call, exc_type, message):
    with pytest.raises(exc_type) as info:
        call(pdb)
    if message is not None:
        assert str(info.value) == message
    assert count(pdb, "SELECT COUNT(*) FROM memories") == 0


# ---- reinforce_procedural --------------------------------------------------------------


def test_reinforce_success_then_failure(pdb):
    rid = pdb.record_procedural("a procedure", vec(0), effectiveness=0.5)
    assert pdb.reinforce_procedural(rid, 1.0) is True
    assert row(pdb, "SELECT importance, certainty FROM memories WHERE rid = ?",
               (rid,)) == pytest.approx((0.65, 0.65))
    assert pdb.reinforce_procedural(rid, 0.0) is True
    assert row(pdb, "SELECT importance, certainty FROM memories WHERE rid = ?",
               (rid,)) == pytest.approx((0.455, 0.455))

    payloads = [json.loads(r["payload"]) for r in pdb._conn.execute(
        "SELECT payload FROM oplog WHERE op_type = 'reinforce_procedural' ORDER BY hlc"
    ).fetchall()]
    assert [list(p) for p in payloads] == [["new_importance", "old_importance", "outcome", "rid"]] * 2
    assert payloads[0]["old_importance"] == 0.5 and payloads[0]["outcome"] == 1.0
    assert payloads[1]["new_importance"] == pytest.approx(0.455)
    assert payloads[1]["rid"] == rid


def test_nan_effectiveness_and_outcome_are_refused_by_name(pdb):
    with pytest.raises(RuntimeError, match="^invalid input: effectiveness is not a number$"):
        pdb.record_procedural("a procedure", vec(0), effectiveness=math.nan)
    assert row(pdb, "SELECT COUNT(*) FROM memories") == (0,)
    rid = pdb.record_procedural("a procedure", vec(0), effectiveness=0.5)
    with pytest.raises(RuntimeError, match="^invalid input: outcome is not a number$"):
        pdb.reinforce_procedural(rid, math.nan)
    assert row(pdb, "SELECT importance FROM memories WHERE rid = ?", (rid,)) == (0.5,)
    assert row(pdb, "SELECT COUNT(*) FROM oplog WHERE op_type = 'reinforce_procedural'") == (0,)


def test_reinforce_clamps_but_logs_the_outcome_as_given(pdb):
    rid = pdb.record_procedural("a procedure", vec(0), effectiveness=0.9)
    assert pdb.reinforce_procedural(rid, 5) is True
    assert row(pdb, "SELECT importance FROM memories WHERE rid = ?", (rid,)) == (1.0,)
    payload = json.loads(row(pdb, "SELECT payload FROM oplog "
                                  "WHERE op_type = 'reinforce_procedural'")[0])
    assert payload["outcome"] == 5.0


def test_reinforce_is_false_for_anything_but_an_active_procedural_memory(pdb):
    add_episodic(pdb, "episodic-1")
    gone = pdb.record_procedural("forgotten procedure", vec(1))
    assert pdb.forget(gone) is True
    for rid in ("no-such-rid", "episodic-1", gone):
        assert pdb.reinforce_procedural(rid, 1.0) is False
    assert count(pdb, "SELECT COUNT(*) FROM oplog WHERE op_type = 'reinforce_procedural'") == 0


# ---- surface_procedural ----------------------------------------------------------------


def test_surface_finds_only_procedural_memories_without_touching_them(pdb):
    ops = pdb.record_procedural("restart the consumer", vec(0), domain="ops",
                                effectiveness=0.9)
    cooking = pdb.record_procedural("rest the dough", [0.9, 0.1, 0.0, 0.0], domain="cooking")
    pdb.record("an episode right on the query", embedding=vec(0), domain="ops")
    before = row(pdb, "SELECT group_concat(rid || access_count || half_life || last_access) "
                      "FROM memories")

    results = pdb.surface_procedural(vec(0))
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

    assert [r["rid"] for r in pdb.surface_procedural(vec(0), domain="cooking")] == [cooking]
    assert len(pdb.surface_procedural(vec(0), top_k=1)) == 1
    assert pdb.surface_procedural(vec(0), namespace="elsewhere") == []
    # Surfacing is a look-up: nothing is reinforced.
    assert row(pdb, "SELECT group_concat(rid || access_count || half_life || last_access) "
                    "FROM memories") == before
    assert count(pdb, "SELECT COUNT(*) FROM oplog WHERE op_type = 'reinforce'") == 0


def test_surface_never_embeds_the_query_text(db_path):
    embedder = Embedder()
    db = QuorbinDB(db_path, embedding_dim=DIM, embedder=embedder)
    rid = db.record_procedural("a procedure", vec(2))
    assert [r["rid"] for r in db.surface_procedural(vec(2), query_text="a procedure")] == [rid]
    assert embedder.texts == []
    db.close()


# ---- procedural_stats ------------------------------------------------------------------


def test_stats_by_domain_most_numerous_first(pdb):
    assert pdb.procedural_stats() == []
    for eff in (0.2, 0.4, 0.9):
        pdb.record_procedural("alpha", vec(0), domain="alpha", effectiveness=eff)
    pdb.record_procedural("beta", vec(1), domain="beta", effectiveness=0.5, namespace="team")
    gone = pdb.record_procedural("beta gone", vec(1), domain="beta")
    pdb.forget(gone)
    pdb.record("episode", embedding=vec(1), domain="beta")

    stats = pdb.procedural_stats()
    assert [list(s) for s in stats] == [STATS_KEYS, STATS_KEYS]
    assert [(s["domain"], s["count"]) for s in stats] == [("alpha", 3), ("beta", 1)]
    assert stats[0]["avg_effectiveness"] == pytest.approx(0.5)
    assert isinstance(stats[0]["count"], int)
    assert isinstance(stats[0]["avg_effectiveness"], float)
    assert pdb.procedural_stats(namespace="team") == [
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
    ("record_procedural with vector", lambda db: db.record_procedural("x", vec(0))),
    ("surface_procedural", lambda db: db.surface_procedural(vec(0), query_text="x")),
    ("reinforce_procedural", lambda db: db.reinforce_procedural("rid", 1.0)),
    ("procedural_stats", lambda db: db.procedural_stats()),
]


@pytest.mark.parametrize("call", [c[1] for c in CLOSED_CALLS], ids=[c[0] for c in CLOSED_CALLS])
def test_closed_object(db_path, call):
    embedder = Embedder()
    db = QuorbinDB(db_path, embedding_dim=DIM, embedder=embedder)
    db.close()
    with pytest.raises(RuntimeError) as info:
        call(db)
    assert str(info.value) == CLOSED
    # The closed check comes before any embedding.
    assert embedder.texts == []


def test_conversion_errors_come_before_the_closed_check(pdb):
    pdb.close()
    with pytest.raises(TypeError, match="argument 'domain'"):
        pdb.record_procedural("x", domain=None)
    with pytest.raises(TypeError, match="argument 'outcome'"):
        pdb.reinforce_procedural("rid", "good")
    with pytest.raises(OverflowError):
        pdb.surface_procedural(vec(0), top_k=-1)
