"""Cognition methods of QuorbinDB: think, the trigger life-cycle moves and the
trigger reads."""

import inspect
import json
import time

import pytest

from quorbindb import QuorbinDB

CLOSED = "QuorbinDB is closed"
HOUR = 3600.0

SIGNATURES = [
    "think($self, config=None)",
    "deliver_trigger($self, trigger_id)",
    "acknowledge_trigger($self, trigger_id)",
    "act_on_trigger($self, trigger_id)",
    "dismiss_trigger($self, trigger_id)",
    "get_pending_triggers($self, limit=10)",
    "get_trigger_history($self, trigger_type=None, limit=50)",
]

THINK_KEYS = ["triggers", "consolidation_count", "conflicts_found", "patterns_new",
              "patterns_updated", "expired_triggers", "personality_updated", "duration_ms"]
THINK_TRIGGER_KEYS = ["trigger_type", "reason", "urgency", "source_rids", "suggested_action",
                      "context"]
PERSISTED_KEYS = ["trigger_id", "trigger_type", "urgency", "status", "reason",
                  "suggested_action", "source_rids", "context", "created_at", "delivered_at",
                  "acknowledged_at", "acted_at", "expires_at"]


def published_signature(text):
    params = text[text.index("("):].replace("$self", "self, /")
    namespace = {}
    exec(f"def f{params}: pass", namespace)
    return inspect.signature(namespace["f"])


def rows(db, sql, params=None):
    return [tuple(row.values()) for row in db._conn.execute(sql, params).fetchall()]


def end_session(db, hours_ago, summary=None, topics=None, memory_count=0):
    """An ended session whose end lies `hours_ago` hours back."""
    sid = db.session_start("default", "agent")
    db.session_end(sid, summary)
    db._conn.execute(
        "UPDATE sessions SET ended_at = ?, topics = ?, memory_count = ? WHERE session_id = ?",
        (time.time() - hours_ago * HOUR, json.dumps(topics or []), memory_count, sid),
    )
    return sid


def add_trigger(db, trigger_id, status="pending", urgency=0.5, created_at=None,
                trigger_type="redundancy", expires_at=None):
    created = time.time() if created_at is None else created_at
    db._conn.execute(
        "INSERT INTO trigger_log (trigger_id, trigger_type, urgency, status, reason, "
        "suggested_action, source_rids, context, created_at, expires_at, cooldown_key, hlc, "
        "origin_actor) VALUES (?, ?, ?, ?, 'why', 'act', '[\"r1\"]', '{\"b\": 1, \"a\": [2]}', "
        "?, ?, ?, x'00000000000000000000000000000000', 'me')",
        (trigger_id, trigger_type, urgency, status, created,
         created + 604800 if expires_at is None else expires_at, trigger_type),
    )


# ---- published surface ---------------------------------------------------------------


def test_signatures_are_published_in_their_order():
    names = [text[:text.index("(")] for text in SIGNATURES]
    for text, name in zip(SIGNATURES, names):
        method = getattr(QuorbinDB, name)
        assert method.__text_signature__ == text[text.index("("):]
        assert inspect.signature(method) == published_signature(text)
    members = list(vars(QuorbinDB))
    start = members.index("think")
    assert members[start:start + len(names)] == names


# ---- think ------------------------------------------------------------------------------


def test_a_fresh_pass_returns_its_dict_stamps_and_logs_once(db):
    before = time.time()
    result = db.think()
    after = time.time()
    assert list(result) == THINK_KEYS
    assert result["triggers"] == []
    for key in THINK_KEYS[1:6]:
        assert result[key] == 0 and type(result[key]) is int
    assert type(result["personality_updated"]) is bool
    assert type(result["duration_ms"]) is int and result["duration_ms"] >= 0

    (stamp,) = rows(db, "SELECT value FROM meta WHERE key = 'last_think_at'")[0]
    assert "e" not in stamp and before <= float(stamp) <= after
    assert rows(db, "SELECT op_type, target_rid, payload FROM oplog") == [
        ("think", None,
         '{"conflicts_found":0,"consolidation_count":0,"new_patterns":0,"triggers_count":0}')
    ]


def test_a_pass_counts_the_conflicts_its_scans_create(small):
    db = small
    db.record("Alice lives in Paris", embedding=[1.0, 0.0, 0.0, 0.0])
    db.record("Alice lives in Berlin", embedding=[0.0, 1.0, 0.0, 0.0])
    db.relate("Alice", "Paris", "lives_in")
    db.relate("Alice", "Berlin", "lives_in")
    assert db.think({"run_conflict_scan": False})["conflicts_found"] == 0
    # The relation's two memories conflict, and so do its two claims.
    assert db.think()["conflicts_found"] == 2
    assert db.think()["conflicts_found"] == 0
    assert len(db.get_conflicts()) == 2


@pytest.mark.parametrize("hours, urgency, reason", [
    (3, None, None),
    (5, 0.3, "Welcome back (5h gap). Last session: 4 memories about tea, chess, rust."),
    (30, 0.5, "It's been 30 hours since your last session. Last time: 4 memories stored "
              "\u2014 planned the trip."),
    (100, 0.7, "It's been 100 hours since your last session. Last time: 4 memories stored "
               "\u2014 planned the trip."),
])
def test_a_returning_user_is_greeted_by_the_gap(db, hours, urgency, reason):
    sid = end_session(db, hours, summary="planned the trip", topics=["tea", "chess", "rust", "go"],
                      memory_count=4)
    triggers = db.think()["triggers"]
    if urgency is None:
        assert triggers == []
        assert db.get_pending_triggers() == []
        return
    assert len(triggers) == 1
    (greeting,) = triggers
    assert list(greeting) == THINK_TRIGGER_KEYS
    assert greeting["trigger_type"] == "session_awareness"
    assert greeting["urgency"] == urgency
    assert greeting["reason"] == reason
    assert greeting["source_rids"] == []
    assert greeting["suggested_action"] == "acknowledge"
    context = greeting["context"]
    assert list(context) == sorted(context)
    assert context["last_session_id"] == sid
    assert context["client_id"] == "agent"
    assert context["last_session_memory_count"] == 4
    assert context["last_session_topics"] == ["tea", "chess", "rust", "go"]
    assert context["last_session_summary"] == "planned the trip"
    assert "last_session_valence" in context  # session_end stores a mean valence
    assert hours < context["gap_hours"] < hours + 0.01
    # Stored as it was returned, with its "trigger_fire" operation.
    (stored,) = db.get_pending_triggers()
    assert stored["reason"] == reason and stored["status"] == "pending"
    assert rows(db, "SELECT COUNT(*) FROM oplog WHERE op_type = 'trigger_fire'") == [(1,)]


def test_a_second_pass_is_held_back_by_the_cooldown(db):
    end_session(db, 30)
    assert len(db.think()["triggers"]) == 1
    second = db.think()
    assert second["triggers"] == []
    assert len(db.get_trigger_history()) == 1
    assert rows(db, "SELECT COUNT(*) FROM oplog WHERE op_type = 'trigger_fire'") == [(1,)]
    payloads = [json.loads(p) for (p,) in
                rows(db, "SELECT payload FROM oplog WHERE op_type = 'think' ORDER BY rowid")]
    assert [p["triggers_count"] for p in payloads] == [1, 0]


def test_triggers_cut_by_max_triggers_are_still_stored_and_readable(db):
    end_session(db, 5)
    result = db.think({"max_triggers": 0})
    assert result["triggers"] == []
    (stored,) = db.get_pending_triggers()
    assert stored["trigger_type"] == "session_awareness"
    assert db.get_trigger_history("session_awareness")[0]["trigger_id"] == stored["trigger_id"]


def test_expired_triggers_leave_the_pending_list(db):
    now = time.time()
    add_trigger(db, "overdue", created_at=now - 10, expires_at=now - 1)
    add_trigger(db, "fresh", created_at=now - 10)
    add_trigger(db, "delivered-overdue", status="delivered", expires_at=now - 1)
    assert [t["trigger_id"] for t in db.get_pending_triggers()] == ["overdue", "fresh"]
    result = db.think()
    assert result["expired_triggers"] == 1
    assert [t["trigger_id"] for t in db.get_pending_triggers()] == ["fresh"]
    statuses = {t["trigger_id"]: t["status"] for t in db.get_trigger_history()}
    assert statuses == {"overdue": "expired", "fresh": "pending", "delivered-overdue": "delivered"}


@pytest.mark.parametrize("config", [None, {}, {"no_such_key": object()}, {"max_triggers": 10}])
def test_defaults_apply_to_every_absent_key(db, config):
    end_session(db, 5)
    result = db.think() if config is None else db.think(config)
    assert len(result["triggers"]) == 1


class Dict(dict):
    pass


@pytest.mark.parametrize("config, error, message", [
    ({"run_personality": 1}, TypeError, "bool"),
    ({"run_consolidation": None}, TypeError, "bool"),
    ({"max_triggers": -1}, OverflowError, None),
    ({"max_triggers": None}, TypeError, None),
    ({"max_triggers": 2.0}, TypeError, "float"),
    ({"importance_threshold": "x"}, TypeError, None),
    ({"min_active_memories": 2**63}, OverflowError, None),
    (Dict(consolidation_limit=-3), OverflowError, None),
])
def test_a_config_value_that_does_not_convert_runs_no_pass(db, config, error, message):
    with pytest.raises(error) as err:
        db.think(config)
    if message:
        assert message in str(err.value)
    assert "argument" not in str(err.value)
    assert rows(db, "SELECT COUNT(*) FROM oplog") == [(0,)]


def test_accepted_config_values(db):
    class Index:
        def __index__(self):
            return 3

    result = db.think({"min_active_memories": -5, "max_triggers": Index(),
                       "importance_threshold": 1, "run_pattern_mining": True,
                       "consolidation_sim_threshold": True})
    assert list(result) == THINK_KEYS


def test_config_must_be_a_dict_and_is_read_after_the_closed_check(db_path):
    db = QuorbinDB(db_path)
    with pytest.raises(TypeError, match="argument 'config'"):
        db.think([("max_triggers", 2)])
    db.close()
    with pytest.raises(TypeError, match="argument 'config'"):
        db.think(5)
    with pytest.raises(RuntimeError, match=f"^{CLOSED}$"):
        db.think({"max_triggers": "x"})


# ---- life cycle and reads ---------------------------------------------------------


def test_life_cycle_moves_report_whether_the_trigger_moved(db):
    add_trigger(db, "t1")
    assert db.acknowledge_trigger("t1") is False
    assert db.act_on_trigger("t1") is False
    assert db.deliver_trigger("t1") is True
    assert db.deliver_trigger("t1") is False
    assert db.acknowledge_trigger("t1") is True
    assert db.act_on_trigger("t1") is True
    assert db.dismiss_trigger("t1") is False
    assert db.deliver_trigger("unknown") is False
    (row,) = db.get_trigger_history()
    assert row["status"] == "acted"
    assert row["delivered_at"] <= row["acknowledged_at"] <= row["acted_at"]
    ops = rows(db, "SELECT op_type, target_rid FROM oplog ORDER BY rowid")
    assert ops == [("trigger_deliver", "t1"), ("trigger_ack", "t1"), ("trigger_act", "t1")]

    add_trigger(db, "t2")
    assert db.dismiss_trigger(trigger_id="t2") is True
    (row,) = db.get_trigger_history(limit=1)
    assert row["status"] == "dismissed" and row["acted_at"] is not None
    payload = json.loads(rows(db, "SELECT payload FROM oplog ORDER BY rowid DESC LIMIT 1")[0][0])
    assert list(payload) == ["dismissed_at", "trigger_id"]
    assert payload["dismissed_at"] == row["acted_at"]


def test_trigger_reads_give_persisted_dicts(db):
    add_trigger(db, "low", urgency=0.2, created_at=100.0)
    add_trigger(db, "high", urgency=0.9, created_at=200.0, trigger_type="valence_trend")
    pending = db.get_pending_triggers()
    assert [t["trigger_id"] for t in pending] == ["high", "low"]
    first = pending[0]
    assert list(first) == PERSISTED_KEYS
    assert first["urgency"] == 0.9 and first["created_at"] == 200.0
    assert first["source_rids"] == ["r1"]
    assert first["context"] == {"a": [2], "b": 1} and list(first["context"]) == ["a", "b"]
    assert first["delivered_at"] is None and first["expires_at"] == 200.0 + 604800
    assert db.get_pending_triggers(limit=0) == []
    assert [t["trigger_id"] for t in db.get_trigger_history()] == ["high", "low"]
    assert [t["trigger_id"] for t in db.get_trigger_history("valence_trend")] == ["high"]
    assert db.get_trigger_history("Valence_Trend") == []
    assert db.get_trigger_history(None, 1)[0]["trigger_id"] == "high"


@pytest.mark.parametrize("call, error, name", [
    (lambda db: db.get_pending_triggers(limit=None), TypeError, "limit"),
    (lambda db: db.get_pending_triggers(-1), OverflowError, None),
    (lambda db: db.get_trigger_history(5), TypeError, "trigger_type"),
    (lambda db: db.deliver_trigger(None), TypeError, "trigger_id"),
    (lambda db: db.dismiss_trigger(), TypeError, "trigger_id"),
])
def test_argument_errors_name_the_argument(db, call, error, name):
    with pytest.raises(error) as err:
        call(db)
    if name:
        assert name in str(err.value)


def test_every_method_refuses_a_closed_instance(db_path):
    db = QuorbinDB(db_path)
    db.close()
    calls = [
        lambda: db.think(),
        lambda: db.deliver_trigger("x"),
        lambda: db.acknowledge_trigger("x"),
        lambda: db.act_on_trigger("x"),
        lambda: db.dismiss_trigger("x"),
        lambda: db.get_pending_triggers(),
        lambda: db.get_trigger_history(),
    ]
    for call in calls:
        with pytest.raises(RuntimeError, match=f"^{CLOSED}$"):
            call()
