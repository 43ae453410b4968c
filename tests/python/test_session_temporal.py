"""Session and temporal-view methods: session_start, session_end,
active_session, session_history, session_abandon_stale, stale, upcoming,
entity_profile and relationship_depth."""

import math
import time

import pytest

from conftest import assert_published, insert_memory
from quorbindb import QuorbinDB

DAY = 86400.0

SESSION_KEYS = ["session_id", "namespace", "client_id", "status", "started_at", "ended_at",
                "summary", "avg_valence", "memory_count", "topics", "metadata"]
SUMMARY_KEYS = ["session_id", "duration_secs", "memory_count", "avg_valence", "topics"]
MEMORY_KEYS = ["rid", "type", "text", "created_at", "importance", "valence", "half_life",
               "last_access", "access_count", "consolidation_status", "storage_tier",
               "consolidated_into", "metadata", "namespace", "certainty", "domain", "source",
               "emotional_state"]
PROFILE_KEYS = ["entity", "entity_type", "mention_count", "session_count", "domains",
                "avg_valence", "valence_trend", "dominant_emotion", "interaction_frequency",
                "last_mentioned_at", "first_seen", "window_days"]
DEPTH_KEYS = ["entity", "entity_type", "sessions_together", "memories_mentioning",
              "avg_valence", "domains_spanning", "relationship_types", "connection_count",
              "depth_score", "first_seen", "last_seen", "interaction_frequency"]


def add_entity(db, name, first_seen, last_seen, entity_type="person"):
    db._conn.execute(
        "INSERT INTO entities (name, entity_type, first_seen, last_seen) VALUES (?, ?, ?, ?)",
        (name, entity_type, first_seen, last_seen))


def link(db, rid, entity):
    db._conn.execute("INSERT INTO memory_entities (memory_rid, entity_name) VALUES (?, ?)",
                     (rid, entity))


@pytest.mark.parametrize(
    "name, signature",
    [
        ("session_start",
         'session_start($self, namespace="default", client_id="default", metadata=None)'),
        ("session_end", "session_end($self, session_id, summary=None)"),
        ("active_session", 'active_session($self, namespace="default", client_id="default")'),
        ("session_history",
         'session_history($self, namespace="default", client_id="default", limit=10)'),
        ("session_abandon_stale", "session_abandon_stale($self, max_age_hours=24.0)"),
        ("stale", "stale($self, days=30.0, limit=50, namespace=None)"),
        ("upcoming", "upcoming($self, days=7.0, limit=50, namespace=None)"),
        ("entity_profile", "entity_profile($self, entity, days=90.0, namespace=None)"),
        ("relationship_depth", "relationship_depth($self, entity, namespace=None)"),
    ],
)
def test_published_signatures(name, signature):
    method = getattr(QuorbinDB, name)
    # The whole signature, "self" first, as inspect reads it.
    assert_published(method, signature)
    assert not method.__doc__


# ---- sessions -----------------------------------------------------------------


def test_session_start_with_defaults_and_the_conflict_it_refuses(db):
    before = time.time()
    sid = db.session_start()
    assert isinstance(sid, str) and len(sid) == 36

    active = db.active_session()
    assert list(active) == SESSION_KEYS
    assert active["session_id"] == sid
    assert (active["namespace"], active["client_id"], active["status"]) == (
        "default", "default", "active")
    assert before - 1 <= active["started_at"] <= time.time() + 1
    assert active["ended_at"] is None and active["summary"] is None
    assert active["avg_valence"] is None
    assert active["memory_count"] == 0 and active["topics"] == []
    assert active["metadata"] == {}

    with pytest.raises(RuntimeError) as err:
        db.session_start()
    assert str(err.value) == ("session conflict: active session already exists for "
                              "namespace=default, client_id=default")
    # Another client of the namespace is a separate pair.
    assert db.session_start(client_id="other") != sid


def test_session_metadata_comes_back_with_sorted_keys(db):
    db.session_start("ns", "c", {"b": 1, "a": [True, None]})
    active = db.active_session("ns", "c")
    assert active["metadata"] == {"a": [True, None], "b": 1}
    assert list(active["metadata"]) == ["a", "b"]


def test_record_into_a_session_end_it_and_read_the_history(db_path):
    db = QuorbinDB(db_path, embedding_dim=4)
    try:
        sid = db.session_start("work", "agent")
        db.record("Planned the launch with Alice", valence=0.6, embedding=[1, 0, 0, 0],
                  namespace="work")
        db.record("Alice reviewed the launch budget", valence=-0.2, embedding=[0, 1, 0, 0],
                  namespace="work")
        # Another namespace has no active session: nothing attaches.
        db.record("Unrelated note", valence=1.0, embedding=[0, 0, 1, 0], namespace="home")
        assert db.active_session("work", "agent")["memory_count"] == 2

        summary = db.session_end(sid, summary="launch planning")
        assert list(summary) == SUMMARY_KEYS
        assert summary["session_id"] == sid
        assert summary["memory_count"] == 2
        assert summary["avg_valence"] == pytest.approx(0.2)
        assert summary["duration_secs"] >= 0.0
        assert all(isinstance(topic, str) for topic in summary["topics"])
        assert db.active_session("work", "agent") is None

        newer = db.session_start("work", "agent")
        history = db.session_history("work", "agent")
        assert [s["session_id"] for s in history] == [newer, sid]
        ended = history[1]
        assert list(ended) == SESSION_KEYS
        assert ended["status"] == "ended"
        assert ended["summary"] == "launch planning"
        assert ended["memory_count"] == 2
        assert ended["avg_valence"] == pytest.approx(0.2)
        assert ended["ended_at"] >= ended["started_at"]
        assert db.session_history("work", "agent", limit=1) == history[:1]
        assert db.session_history("work", "nobody") == []
    finally:
        db.close()


def test_session_abandon_stale(db):
    old = db.session_start("a")
    db.session_start("b")
    db._conn.execute("UPDATE sessions SET started_at = started_at - 48 * 3600 "
                     "WHERE session_id = ?", (old,))
    assert db.session_abandon_stale() == 1
    assert db.session_history("a")[0]["status"] == "abandoned"
    assert db.active_session("b") is not None
    assert db.session_abandon_stale(0) == 1
    assert db.active_session("b") is None
    assert db.session_abandon_stale(0) == 0


def test_session_end_of_an_unknown_id_is_a_database_error(db):
    with pytest.raises(RuntimeError, match=r"^database error: "):
        db.session_end("no-such-session")


# ---- argument handling ----------------------------------------------------------


def test_metadata_must_be_a_dict_even_on_a_closed_instance(db_path):
    db = QuorbinDB(db_path)
    with pytest.raises(TypeError, match="metadata"):
        db.session_start(metadata=[1, 2])
    db.close()
    with pytest.raises(TypeError, match="metadata"):
        db.session_start(metadata=[1, 2])


def test_metadata_values_that_are_not_json_fail_unchanged(db):
    with pytest.raises(TypeError):
        db.session_start(metadata={1: "non-str key"})
    assert db.active_session() is None


@pytest.mark.parametrize(
    "call, error, name",
    [
        (lambda db: db.session_start(namespace=None), TypeError, "namespace"),
        (lambda db: db.session_end(None), TypeError, "session_id"),
        (lambda db: db.stale(limit=-1), OverflowError, None),
        (lambda db: db.stale(limit=2.0), TypeError, "limit"),
        (lambda db: db.upcoming(days="soon"), TypeError, "days"),
        (lambda db: db.entity_profile(None), TypeError, "entity"),
        (lambda db: db.session_history(limit=-5), OverflowError, None),
    ],
)
def test_argument_errors(db, call, error, name):
    with pytest.raises(error) as err:
        call(db)
    if name:
        assert name in str(err.value)


def test_every_method_refuses_a_closed_instance(db_path):
    db = QuorbinDB(db_path)
    db.close()
    calls = [
        lambda: db.session_start(),
        lambda: db.session_end("x"),
        lambda: db.active_session(),
        lambda: db.session_history(),
        lambda: db.session_abandon_stale(),
        lambda: db.stale(),
        lambda: db.upcoming(),
        lambda: db.entity_profile("x"),
        lambda: db.relationship_depth("x"),
    ]
    for call in calls:
        with pytest.raises(RuntimeError, match="^QuorbinDB is closed$"):
            call()


# ---- stale and upcoming ---------------------------------------------------------


def test_stale_lists_important_untouched_memories(db):
    now = time.time()
    insert_memory(db, "top", importance=0.9, last_access=now - 40 * DAY,
               metadata='{"b": 2, "a": 1}')
    insert_memory(db, "edge", importance=0.3, last_access=now - 40 * DAY)
    insert_memory(db, "low", importance=0.29, last_access=now - 40 * DAY)
    insert_memory(db, "recent", importance=0.9, last_access=now - 5 * DAY)

    listed = db.stale()
    assert [m["rid"] for m in listed] == ["top", "edge"]
    assert list(listed[0]) == MEMORY_KEYS
    assert list(listed[0]["metadata"]) == ["a", "b"]
    assert listed[0]["emotional_state"] is None
    assert isinstance(listed[0]["access_count"], int)
    # An int for days is taken as a float.
    assert [m["rid"] for m in db.stale(days=7)] == ["top", "edge"]
    assert [m["rid"] for m in db.stale(days=1, limit=1)] == ["top"]
    assert db.stale(namespace=None) == db.stale()
    assert db.stale(namespace="elsewhere") == []


def test_upcoming_lists_due_memories_soonest_first(db):
    assert db.upcoming() == []
    now = time.time()
    insert_memory(db, "later", due_at=now + 3 * DAY)
    insert_memory(db, "soon", due_at=now + 3600, namespace="n")
    insert_memory(db, "overdue", due_at=now - 60)
    insert_memory(db, "far", due_at=now + 30 * DAY)
    assert [m["rid"] for m in db.upcoming()] == ["soon", "later"]
    assert [m["rid"] for m in db.upcoming(namespace="n")] == ["soon"]
    assert db.upcoming(days=-1) == []


def test_listings_decrypt_on_an_encrypted_database(db_path):
    db = QuorbinDB(db_path, embedding_dim=4, encryption_key=bytes(range(32)))
    try:
        rid = db.record("private note", importance=0.8, metadata={"k": "v"},
                        embedding=[1, 2, 3, 4])
        db._conn.execute("UPDATE memories SET last_access = 0, due_at = ? WHERE rid = ?",
                         (time.time() + 60, rid))
        for listed in (db.stale(), db.upcoming()):
            assert [(m["text"], m["metadata"]) for m in listed] == [("private note", {"k": "v"})]
    finally:
        db.close()


# ---- entity views ---------------------------------------------------------------


@pytest.fixture
def ada(db):
    """Entity Ada with four recent memories and one old one."""
    now = time.time()
    add_entity(db, "Ada", now - 10 * DAY, now - DAY)
    rows = [
        ("m1", 5, 0.0, "work", "calm", "s1"),
        ("m2", 4, 0.0, "general", "joy", "s1"),
        ("m3", 3, 1.0, "work", "joy", "s2"),
        ("m4", 2, 1.0, "work", None, None),
        ("old", 200, -1.0, "travel", None, None),
    ]
    for rid, age, valence, domain, emotion, session in rows:
        insert_memory(db, rid, created_at=now - age * DAY, valence=valence, domain=domain,
                   emotional_state=emotion, session_id=session)
        link(db, rid, "Ada")
    for i, (other, rel) in enumerate([("Bob", "knows"), ("Acme", "works_at")]):
        db._conn.execute("INSERT INTO claims (claim_id, src, dst, rel_type, created_at) "
                         "VALUES (?, ?, ?, ?, 0)", (f"c{i}", "Ada", other, rel))
    db._conn.execute("INSERT INTO claims (claim_id, src, dst, rel_type, created_at, tombstoned) "
                     "VALUES ('dead', 'Cy', 'Ada', 'hates', 0, 1)")
    return db


def test_entity_profile_dict(ada):
    profile = ada.entity_profile("Ada", days=30)
    assert list(profile) == PROFILE_KEYS
    assert profile["entity"] == "Ada" and profile["entity_type"] == "person"
    assert profile["mention_count"] == 4
    assert profile["session_count"] == 2
    assert profile["domains"] == [{"domain": "work", "count": 3},
                                  {"domain": "general", "count": 1}]
    assert list(profile["domains"][0]) == ["domain", "count"]
    assert profile["avg_valence"] == pytest.approx(0.5)
    assert profile["valence_trend"] == pytest.approx(1.0)
    assert profile["dominant_emotion"] == "joy"
    assert profile["interaction_frequency"] == pytest.approx(4 / 30)
    assert profile["window_days"] == 30.0
    assert profile["last_mentioned_at"] > profile["first_seen"]
    # The default window of 90 days still leaves the 200-day-old memory out.
    assert ada.entity_profile("Ada")["mention_count"] == 4


def test_relationship_depth_dict(ada):
    depth = ada.relationship_depth("Ada")
    assert list(depth) == DEPTH_KEYS
    assert depth["sessions_together"] == 2
    assert depth["memories_mentioning"] == 5
    assert depth["avg_valence"] == pytest.approx(0.2)
    assert sorted(depth["domains_spanning"]) == ["travel", "work"]
    assert sorted(depth["relationship_types"]) == ["knows", "works_at"]
    assert depth["connection_count"] == 2
    expected = (0.25 * math.log(3) / math.log(4) + 0.25 * math.log(6) / math.log(20)
                + 0.2 * 2 / 3 + 0.15 * math.log(3) / math.log(10) + 0.15 * 2 / 4)
    assert depth["depth_score"] == pytest.approx(expected, abs=1e-12)
    assert depth["interaction_frequency"] == pytest.approx(5 / 10, rel=1e-4)
    assert ada.relationship_depth("Ada", namespace="none")["memories_mentioning"] == 0


def test_entity_views_of_an_unknown_entity(db):
    with pytest.raises(RuntimeError, match=r"^database error: "):
        db.entity_profile("Nobody")
    with pytest.raises(RuntimeError) as err:
        db.relationship_depth("Nobody")
    assert str(err.value) == "memory not found: entity: Nobody"
