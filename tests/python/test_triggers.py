"""The Trigger class and the module functions that run the trigger detectors
without storing: check_decay_triggers, check_consolidation_triggers and
check_all_triggers."""

import time

import pytest

import quorbindb
from conftest import CLOSED, DIM, assert_published, scalar
from quorbindb import (QuorbinDB, Trigger, check_all_triggers, check_consolidation_triggers,
                       check_decay_triggers)

DAY = 86400.0
KEY = bytes(range(32))


def decayed(db, text, importance=0.8):
    """A memory whose importance has decayed to half (half-life ten days, last
    accessed ten days ago); returns its rid."""
    rid = db.record(text, importance=importance, half_life=10 * DAY,
                    embedding=[1.0] + [0.0] * (DIM - 1))
    db._conn.execute("UPDATE memories SET last_access = ? WHERE rid = ?",
                     (time.time() - 10 * DAY, rid))
    return rid


@pytest.fixture(params=["plain", "encrypted"])
def any_db(request, db_path):
    handle = (QuorbinDB(db_path, embedding_dim=DIM, encryption_key=KEY)
              if request.param == "encrypted" else QuorbinDB(db_path, embedding_dim=DIM))
    yield handle
    handle.close()


def test_signatures_are_published_and_the_names_take_their_places():
    assert_published(check_decay_triggers,
                     "check_decay_triggers(db, importance_threshold=0.5, decay_threshold=0.1, "
                     "max_triggers=5)")
    assert_published(check_consolidation_triggers,
                     "check_consolidation_triggers(db, min_active_memories=10)")
    assert_published(check_all_triggers,
                     "check_all_triggers(db, importance_threshold=0.5, decay_threshold=0.1, "
                     "max_triggers=5)")
    names = quorbindb.__all__
    assert names.index("Trigger") < names.index("check_decay_triggers") \
        < names.index("check_consolidation_triggers") < names.index("check_all_triggers")
    assert Trigger.__doc__ == "Python-visible Trigger class."
    assert Trigger.__module__ == "quorbindb._quorbindb_native"


def test_decay_triggers_come_back_as_trigger_objects(any_db):
    rid = decayed(any_db, "renew the passport", importance=0.8)
    (t,) = check_decay_triggers(any_db, decay_threshold=0.5)
    assert isinstance(t, Trigger)
    assert t.trigger_type == "decay_review"
    assert t.reason == "Important memory (importance=0.8) has decayed to 0.400 after 10 days"
    assert t.urgency == pytest.approx(0.4, abs=1e-6)
    assert t.source_rids == [rid]
    assert t.suggested_action == "ask_user_to_confirm_or_forget"
    context = t.context
    assert context["text"] == "renew the passport"
    assert context["type"] == "episodic"
    assert context["original_importance"] == 0.8
    assert set(context) == {"text", "type", "original_importance", "current_score",
                            "days_since_access", "valence"}


def test_trigger_objects_are_immutable_and_hand_out_copies(small):
    rid = decayed(small, "renew the passport")
    (t,) = check_decay_triggers(small, decay_threshold=0.5)
    first, second = t.context, t.context
    assert first is not second and first == second
    first["text"] = "changed"
    assert t.context["text"] == "renew the passport"
    rids = t.source_rids
    rids.append("x")
    assert t.source_rids == [rid]
    for name in ("urgency", "reason", "trigger_type", "source_rids", "suggested_action",
                 "context", "anything"):
        with pytest.raises(AttributeError):
            setattr(t, name, 1)
    with pytest.raises(TypeError, match="^No constructor defined for Trigger$"):
        Trigger()


def test_consolidation_ready_counts_episodic_memories(small):
    for i in range(3):
        small.record(f"event {i}", embedding=[1.0, 0.0, 0.0, 0.0])
    small.record("a fact", memory_type="semantic", embedding=[0.0, 1.0, 0.0, 0.0])
    assert check_consolidation_triggers(small) == []
    (t,) = check_consolidation_triggers(small, 3)
    assert t.trigger_type == "consolidation_ready"
    assert t.reason == "3 episodic memories could be consolidated"
    assert t.urgency == pytest.approx(3 / 50)
    assert t.source_rids == []
    assert t.context == {"episodic_count": 3, "total_active": 4}
    assert check_consolidation_triggers(small, min_active_memories=-1)[0].reason.startswith("3 ")


def test_check_all_triggers_stores_nothing_and_repeats(small):
    small.record("lunch is at noon", embedding=[1.0, 0.0, 0.0, 0.0])
    small.record("lunch is at noon", embedding=[1.0, 0.0, 0.0, 0.0])
    small.record("we deploy on aws", embedding=[0.0, 1.0, 0.0, 0.0])
    small.record("we deploy on azure", embedding=[0.0, 0.8, 0.0, 0.6])
    first = check_all_triggers(small)
    assert sorted(t.trigger_type for t in first) == ["potential_conflict", "redundancy"]
    assert all(isinstance(t, Trigger) for t in first)
    assert first[0].urgency >= first[1].urgency
    assert scalar(small, "SELECT COUNT(*) FROM trigger_log") == 0
    assert scalar(small, "SELECT COUNT(*) FROM oplog WHERE op_type LIKE 'trigger_%'") == 0
    # The substitution pair's conflict is recorded once, with its operation.
    assert scalar(small, "SELECT COUNT(*) FROM conflicts") == 1
    assert scalar(small, "SELECT COUNT(*) FROM oplog WHERE op_type = 'conflict_detect'") == 1
    second = check_all_triggers(small)
    assert [(t.trigger_type, t.source_rids) for t in second] == \
        [(t.trigger_type, t.source_rids) for t in first]
    assert scalar(small, "SELECT COUNT(*) FROM conflicts") == 1
    assert check_all_triggers(small, max_triggers=0) == []
    assert len(check_all_triggers(small, max_triggers=1)) == 1


def test_an_empty_database_has_no_triggers(db):
    assert check_all_triggers(db) == []
    assert check_decay_triggers(db) == []
    assert check_consolidation_triggers(db) == []


@pytest.mark.parametrize("call, error, name", [
    (lambda db: check_all_triggers(object()), TypeError, "db"),
    (lambda db: check_decay_triggers(None), TypeError, "db"),
    (lambda db: check_decay_triggers(db, importance_threshold=None), TypeError,
     "importance_threshold"),
    (lambda db: check_decay_triggers(db, decay_threshold="0.1"), TypeError, "decay_threshold"),
    (lambda db: check_all_triggers(db, max_triggers=1.0), TypeError, "max_triggers"),
    (lambda db: check_consolidation_triggers(db, min_active_memories=None), TypeError,
     "min_active_memories"),
])
def test_argument_errors_name_the_argument(db, call, error, name):
    with pytest.raises(error, match=f"^argument '{name}': "):
        call(db)


def test_db_argument_message_names_the_class(db):
    with pytest.raises(TypeError) as info:
        check_all_triggers(object())
    assert str(info.value) == "argument 'db': 'object' object cannot be converted to 'QuorbinDB'"


def test_counts_refuse_negative_values(db):
    with pytest.raises(OverflowError):
        check_decay_triggers(db, max_triggers=-1)
    with pytest.raises(OverflowError):
        check_all_triggers(db, 0.5, 0.1, -1)


def test_call_conventions(db):
    assert check_all_triggers(db, 0.5, 0.1, 5) == []
    assert check_all_triggers(db=db, importance_threshold=1, decay_threshold=True) == []
    with pytest.raises(TypeError):
        check_all_triggers()
    with pytest.raises(TypeError):
        check_all_triggers(db, 0.5, 0.1, 5, 6)
    with pytest.raises(TypeError):
        check_consolidation_triggers(db, minimum=3)


def test_a_closed_instance_is_refused_after_the_arguments(db_path):
    db = QuorbinDB(db_path)
    db.close()
    for call in (check_all_triggers, check_decay_triggers, check_consolidation_triggers):
        with pytest.raises(RuntimeError, match=f"^{CLOSED}$"):
            call(db)
    with pytest.raises(OverflowError):
        check_decay_triggers(db, max_triggers=-1)


def test_detector_errors_become_runtime_errors(db):
    db._conn.execute("DROP VIEW edges")
    with pytest.raises(RuntimeError, match="^database error: "):
        check_all_triggers(db)
