"""Pattern mining through think, get_patterns, and the personality methods."""

import inspect
import math
import time

import pytest

from conftest import CLOSED, DIM, insert_memory, published_signature, scalar, vec
from quorbindb import QuorbinDB

DAY = 86400.0
MINING = {"run_pattern_mining": True, "run_consolidation": False}

PATTERN_KEYS = ["pattern_id", "pattern_type", "status", "confidence", "description",
                "evidence_rids", "entity_names", "context", "first_seen", "last_confirmed",
                "occurrence_count"]
SIGNATURES = [
    "get_patterns($self, pattern_type=None, status=None, limit=50)",
    "get_personality($self)",
    "derive_personality($self)",
    "set_personality_trait($self, name, score)",
]


# ---- fixtures made for each kind of pattern ----------------------------------------------------


def graph_fixture(db):
    for i in range(6):
        db.relate("ada", f"t{i}", "knows")
        db.relate("bob", f"t{i}", "knows")


def temporal_fixture(db):
    # 2026-01-01 00:30 UTC is a Thursday: hour-of-week bucket 0.
    for week in range(10):
        insert_memory(db, f"tc{week}", at=1767227400.0 - week * 7 * DAY)


def valence_fixture(db):
    now = time.time()
    for i in range(3):
        insert_memory(db, f"new{i}", at=now - (i + 1) * DAY, valence=-0.5)
        insert_memory(db, f"old{i}", at=now - (16 + 6 * i) * DAY, valence=0.0)


def topic_fixture(db):
    """Twelve similar memories spread evenly over 20 days."""
    start = time.time() - 25 * DAY
    for i in range(12):
        rid = db.record(f"topic {i}", embedding=vec(1.0, 0.05 * i),
                        importance=0.9 if i == 4 else 0.5)
        db._conn.execute("UPDATE memories SET created_at = ? WHERE rid = ?",
                         (start + 20 * DAY * i / 11, rid))


def cross_domain_fixture(db):
    db.record("work note", embedding=vec(1), domain="work", importance=0.9)
    db.record("health note", embedding=vec(0.8, 0.6), domain="health", importance=0.9)
    for _ in range(9):
        db.record("other work", embedding=vec(0, 0, 1), domain="work")
        db.record("other health", embedding=vec(0, 0, 0, 1), domain="health")


def bridge_fixture(db):
    for domain in ("work", "family"):
        for i in range(3):
            rid = f"{domain}{i}"
            insert_memory(db, rid, domain=domain)
            db._conn.execute("INSERT INTO memory_entities (memory_rid, entity_name) VALUES (?, ?)",
                             (rid, "ada"))
    db._conn.execute("INSERT INTO entities (name, first_seen, last_seen) VALUES ('ada', 0, 0)")


KINDS = [
    ("co_occurrence", graph_fixture, "pattern_discovered"),
    ("entity_hub", graph_fixture, "pattern_discovered"),
    ("temporal_cluster", temporal_fixture, "pattern_discovered"),
    ("valence_trend", valence_fixture, "pattern_discovered"),
    ("topic_cluster", topic_fixture, "pattern_discovered"),
    ("cross_domain", cross_domain_fixture, "surprise_connection"),
    ("entity_bridge", bridge_fixture, "entity_bridge_discovered"),
]


@pytest.mark.parametrize("kind,fixture,trigger_type", KINDS, ids=[k[0] for k in KINDS])
def test_think_mines_each_kind_and_a_second_run_reconfirms(small, kind, fixture, trigger_type):
    fixture(small)
    first = small.think(MINING)
    found = small.get_patterns(pattern_type=kind)
    assert found, f"no {kind} pattern"
    assert first["patterns_new"] == scalar(small, "SELECT COUNT(*) FROM patterns")
    assert all(p["occurrence_count"] == 1 and p["status"] == "active" for p in found)
    assert trigger_type in {t["trigger_type"] for t in small.get_trigger_history(limit=100)}

    second = small.think(MINING)
    assert second["patterns_new"] == 0
    assert second["patterns_updated"] == first["patterns_new"]
    assert scalar(small, "SELECT COUNT(*) FROM patterns") == first["patterns_new"]
    assert all(p["occurrence_count"] == 2 for p in small.get_patterns())
    assert scalar(small, "SELECT COUNT(*) FROM oplog WHERE op_type = 'pattern_upsert'") == \
        first["patterns_new"]


def test_pattern_dicts_and_their_triggers(small):
    cross_domain_fixture(small)
    small.think(MINING)
    (pattern,) = small.get_patterns(pattern_type="cross_domain", limit=1)
    assert list(pattern) == PATTERN_KEYS
    assert pattern["context"]["dedup_key"].startswith("cross_domain:")
    assert list(pattern["context"]) == sorted(pattern["context"])
    assert pattern["description"] == \
        "Cross-domain connection between health and work (sim=0.80, surprise=0.75)"
    assert type(pattern["occurrence_count"]) is int
    (trigger,) = [t for t in small.get_trigger_history(limit=100)
                  if t["trigger_type"] == "surprise_connection"]
    assert trigger["reason"] == "New pattern discovered: " + pattern["description"]
    assert trigger["suggested_action"] == "explore_cross_domain"
    assert trigger["context"]["domain_a"] == "health"
    assert trigger["source_rids"] == pattern["evidence_rids"]


def test_patterns_unconfirmed_for_thirty_days_go_stale(small):
    graph_fixture(small)
    small.think(MINING)
    small._conn.execute("UPDATE claims SET tombstoned = 1")
    now = time.time()
    small._conn.execute("UPDATE patterns SET last_confirmed = ? WHERE pattern_type = "
                        "'co_occurrence'", (now - 31 * DAY,))
    small._conn.execute("UPDATE patterns SET last_confirmed = ? WHERE pattern_type = "
                        "'entity_hub'", (now - 29 * DAY,))
    small.think(MINING)
    assert {p["status"] for p in small.get_patterns(pattern_type="co_occurrence")} == {"stale"}
    assert {p["status"] for p in small.get_patterns(pattern_type="entity_hub")} == {"active"}
    assert small.stats()["active_patterns"] == 2


def test_mining_is_off_by_default(small):
    graph_fixture(small)
    result = small.think({"run_consolidation": False})
    assert (result["patterns_new"], result["patterns_updated"]) == (0, 0)
    assert small.get_patterns() == []


def test_get_patterns_filters_and_limits(small):
    graph_fixture(small)
    small.think(MINING)
    everything = small.get_patterns()
    assert [p["confidence"] for p in everything] == sorted(
        (p["confidence"] for p in everything), reverse=True)
    assert small.get_patterns(limit=0) == []
    assert small.get_patterns(pattern_type="Entity_Hub") == []
    assert len(small.get_patterns(pattern_type="entity_hub", status="active")) == 2
    assert small.get_patterns(status="stale") == []
    with pytest.raises(TypeError, match="limit"):
        small.get_patterns(limit=None)
    with pytest.raises(OverflowError):
        small.get_patterns(limit=-1)


def test_memory_text_in_patterns_is_sealed_under_a_key(db_path):
    db = QuorbinDB(db_path, embedding_dim=DIM, encryption_key=bytes(range(32)))
    try:
        topic_fixture(db)
        db.think(MINING)
        (topic,) = db.get_patterns(pattern_type="topic_cluster")
        assert topic["context"]["summary"] == "topic 4"
        assert topic["description"].endswith(": topic 4")
        raw = scalar(db, "SELECT context FROM patterns WHERE pattern_type = 'topic_cluster'")
        assert "topic 4" not in raw and "summary" in raw
        assert scalar(db, "SELECT typeof(description) FROM patterns LIMIT 1") == "blob"
        payloads = "".join(str(r["payload"]) for r in db._conn.execute(
            "SELECT payload FROM oplog WHERE op_type = 'pattern_upsert'").fetchall())
        assert "topic 4" not in payloads
    finally:
        db.close()


# ---- personality ----------------------------------------------------------------------------


def trait_rows(db):
    return [tuple(r.values()) for r in db._conn.execute(
        "SELECT trait_name, score, confidence, sample_count, updated_at FROM personality_traits "
        "ORDER BY trait_name").fetchall()]


def test_fresh_personality_then_derivations_blend(small):
    stored = small.get_personality()
    assert list(stored) == ["traits", "updated_at"]
    assert stored["updated_at"] == 0.0
    assert [t["trait_name"] for t in stored["traits"]] == \
        ["attentiveness", "depth", "energy", "warmth"]
    assert all(list(t) == ["trait_name", "score", "confidence", "sample_count", "updated_at"]
               for t in stored["traits"])
    assert all((t["score"], t["confidence"], t["sample_count"]) == (0.5, 0.0, 0)
               for t in stored["traits"])

    derived = small.derive_personality()
    assert [t["trait_name"] for t in derived["traits"]] == \
        ["warmth", "depth", "energy", "attentiveness"]
    assert [round(t["score"], 12) for t in derived["traits"]] == [0.5, 0.1, 0.1, 0.2]
    assert all(t["confidence"] == 0.05 and t["sample_count"] == 1 for t in derived["traits"])
    assert derived["updated_at"] > 0

    for _ in range(4):
        small.record("a glad day", embedding=vec(1), valence=1.0)
    again = small.derive_personality()
    warmth = again["traits"][0]
    assert math.isclose(warmth["score"], 0.5 * 0.85 + 1.0 * 0.15)
    assert warmth["sample_count"] == 2 and math.isclose(warmth["confidence"], 0.1)
    assert small.get_personality()["updated_at"] == again["updated_at"]


def test_think_derives_the_personality_unless_told_not_to(small):
    assert small.think({"run_personality": False})["personality_updated"] is False
    assert all(t["sample_count"] == 0 for t in small.get_personality()["traits"])
    assert small.think()["personality_updated"] is True
    assert all(t["sample_count"] == 1 for t in small.get_personality()["traits"])


def test_set_personality_trait_clamps_and_refusals_leave_the_row(small):
    assert small.set_personality_trait("warmth", 7) is True
    assert small.set_personality_trait(name="depth", score=-0.2) is True
    before = trait_rows(small)
    assert dict((r[0], r[1]) for r in before)["warmth"] == 1.0
    assert dict((r[0], r[1]) for r in before)["depth"] == 0.0

    assert small.set_personality_trait("Warmth", 0.3) is False
    with pytest.raises(RuntimeError):
        small.set_personality_trait("energy", float("nan"))
    with pytest.raises(TypeError, match="score"):
        small.set_personality_trait("energy", "high")
    with pytest.raises(TypeError, match="name"):
        small.set_personality_trait(None, 0.3)
    assert trait_rows(small) == before


def test_methods_are_published_in_order_and_refuse_a_closed_database(db_path):
    names = [text[:text.index("(")] for text in SIGNATURES]
    for text, name in zip(SIGNATURES, names):
        method = getattr(QuorbinDB, name)
        assert method.__text_signature__ == text[text.index("("):]
        assert inspect.signature(method) == published_signature(text)
    members = list(vars(QuorbinDB))
    start = members.index("get_trigger_history") + 1
    assert members[start:start + len(names)] == names
    assert members[start + len(names)] == "get_conflicts"

    db = QuorbinDB(db_path, embedding_dim=DIM)
    db.close()
    for call in (lambda: db.get_patterns(), db.get_personality, db.derive_personality,
                 lambda: db.set_personality_trait("warmth", 0.5)):
        with pytest.raises(RuntimeError, match=CLOSED):
            call()
    with pytest.raises(TypeError):
        db.get_personality(1)
