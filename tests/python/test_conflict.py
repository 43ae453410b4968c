"""Conflict methods of QuorbinDB: get_conflicts, get_conflict, resolve_conflict,
dismiss_conflict and scan_conflicts. Conflicts are made through rows the pass-through
inserts, or found by the scan."""

import inspect
import json

import pytest

from quorbindb import QuorbinDB

DIM = 4
CLOSED = "QuorbinDB is closed"

SIGNATURES = [
    "get_conflicts($self, status=None, conflict_type=None, entity=None, priority=None, "
    "namespace=None, limit=50)",
    "get_conflict($self, conflict_id)",
    "resolve_conflict($self, conflict_id, strategy, winner_rid=None, new_text=None, "
    "resolution_note=None)",
    "dismiss_conflict($self, conflict_id, note=None)",
    "scan_conflicts($self)",
]

CONFLICT_KEYS = ["conflict_id", "conflict_type", "priority", "status", "memory_a", "memory_b",
                 "entity", "rel_type", "detected_at", "detected_by", "detection_reason",
                 "resolved_at", "resolved_by", "strategy", "winner_rid", "resolution_note"]
RESOLUTION_KEYS = ["conflict_id", "strategy", "winner_rid", "loser_tombstoned", "new_memory_rid"]


def published_signature(text):
    params = text[text.index("("):].replace("$self", "self, /")
    namespace = {}
    exec(f"def f{params}: pass", namespace)
    return inspect.signature(namespace["f"])


def vec(slot):
    return [1.0 if i == slot else 0.0 for i in range(DIM)]


@pytest.fixture
def cdb(db_path):
    handle = QuorbinDB(db_path, embedding_dim=DIM)
    yield handle
    handle.close()


def add_conflict(db, conflict_id, a="a", b="b", priority="low", detected_at=1.0,
                 status="open", conflict_type="minor", entity=None):
    db._conn.execute(
        "INSERT INTO conflicts (conflict_id, conflict_type, priority, status, memory_a, "
        "memory_b, entity, rel_type, detected_at, detected_by, detection_reason, hlc, "
        "origin_actor) VALUES (?, ?, ?, ?, ?, ?, ?, NULL, ?, 'peer', 'why', zeroblob(16), "
        "'peer')",
        (conflict_id, conflict_type, priority, status, a, b, entity, detected_at))


def remember(db, slot, importance=0.5, namespace="default"):
    return db.record(f"memory {slot}", importance=importance, embedding=vec(slot),
                     namespace=namespace)


def ops(db):
    return [row["op_type"] for row in
            db._conn.execute("SELECT op_type FROM oplog ORDER BY hlc").fetchall()]


def last_payload(db, op_type):
    rows = db._conn.execute("SELECT payload FROM oplog WHERE op_type = ? ORDER BY hlc DESC",
                            (op_type,)).fetchall()
    return json.loads(rows[0]["payload"])


@pytest.mark.parametrize("text", SIGNATURES)
def test_signature_is_the_published_one(text):
    member = getattr(QuorbinDB, text[:text.index("(")])
    assert member.__text_signature__ == text[text.index("("):]
    assert inspect.signature(member) == published_signature(text)


def test_the_conflict_methods_come_in_their_published_order():
    names = [text[:text.index("(")] for text in SIGNATURES]
    members = list(vars(QuorbinDB))
    start = members.index(names[0])
    assert members[start:start + len(names)] == names


# ---- listing and reading ----------------------------------------------------------------


def test_listing_is_most_severe_first_then_newest_and_every_filter_holds(cdb):
    team = remember(cdb, 0, namespace="team")
    other = remember(cdb, 1, namespace="other")
    add_conflict(cdb, "low", team, other, "low", 9.0)
    add_conflict(cdb, "crit-old", other, team, "critical", 1.0, entity="alice")
    add_conflict(cdb, "crit-new", "x", "y", "critical", 2.0, status="resolved")
    add_conflict(cdb, "high", other, other, "high", 3.0, conflict_type="preference")
    add_conflict(cdb, "odd", "x", "z", "someday", 0.5)

    def ids(**filters):
        return [c["conflict_id"] for c in cdb.get_conflicts(**filters)]

    assert ids() == ["odd", "crit-new", "crit-old", "high", "low"]
    assert ids(status="resolved") == ["crit-new"]
    assert ids(status="Resolved") == []
    assert ids(conflict_type="preference") == ["high"]
    assert ids(entity="alice") == ["crit-old"]
    assert ids(priority="critical") == ["crit-new", "crit-old"]
    assert ids(namespace="team") == ["crit-old", "low"]
    assert ids(priority="low", namespace="team") == ["low"]
    assert ids(limit=2) == ["odd", "crit-new"]
    assert ids(limit=0) == []


def test_a_conflict_dict_has_every_key_in_order_and_none_while_open(cdb):
    add_conflict(cdb, "c1")
    conflict = cdb.get_conflict("c1")
    assert list(conflict) == CONFLICT_KEYS
    assert conflict["detected_at"] == 1.0 and conflict["detected_by"] == "peer"
    for key in ["entity", "rel_type", "resolved_at", "resolved_by", "strategy", "winner_rid",
                "resolution_note"]:
        assert conflict[key] is None
    assert cdb.get_conflicts() == [conflict]
    assert cdb.get_conflict("nope") is None


def test_argument_errors_come_before_the_closed_check(db_path):
    handle = QuorbinDB(db_path, embedding_dim=DIM)
    handle.close()
    with pytest.raises(TypeError, match="limit"):
        handle.get_conflicts(limit=None)
    with pytest.raises(OverflowError):
        handle.get_conflicts(limit=-1)
    with pytest.raises(TypeError, match="conflict_id"):
        handle.get_conflict(None)
    with pytest.raises(TypeError, match="strategy"):
        handle.resolve_conflict("c", None)
    with pytest.raises(TypeError):
        handle.scan_conflicts(1)
    for call in (lambda: handle.get_conflicts(), lambda: handle.get_conflict("c"),
                 lambda: handle.resolve_conflict("c", "keep_a"),
                 lambda: handle.dismiss_conflict("c"), lambda: handle.scan_conflicts()):
        with pytest.raises(RuntimeError, match=CLOSED):
            call()


# ---- resolution -------------------------------------------------------------------------


def test_keep_a_forgets_the_other_side(cdb):
    a, b = remember(cdb, 0), remember(cdb, 1)
    add_conflict(cdb, "c1", a, b)
    result = cdb.resolve_conflict("c1", "keep_a", resolution_note="a is right")
    assert list(result) == RESOLUTION_KEYS
    assert result == {"conflict_id": "c1", "strategy": "keep_a", "winner_rid": a,
                      "loser_tombstoned": True, "new_memory_rid": None}
    assert cdb.get(a)["consolidation_status"] == "active"
    assert cdb.get(b)["consolidation_status"] == "tombstoned"
    row = cdb.get_conflict("c1")
    assert (row["status"], row["strategy"], row["winner_rid"], row["resolution_note"]) == (
        "resolved", "keep_a", a, "a is right")
    assert row["resolved_by"] == cdb.actor_id
    assert ops(cdb)[-2:] == ["forget", "conflict_resolve"]
    assert last_payload(cdb, "conflict_resolve")["loser_rid"] == b


def test_keep_b_with_the_other_side_as_winner_forgets_memory_b(cdb):
    a, b = remember(cdb, 0), remember(cdb, 1)
    add_conflict(cdb, "c1", a, b)
    result = cdb.resolve_conflict("c1", "keep_b", winner_rid=a)
    assert result["winner_rid"] == a
    assert cdb.get(b)["consolidation_status"] == "tombstoned"


def test_keep_both_ignores_the_winner_and_a_second_resolution_is_refused(cdb):
    a, b = remember(cdb, 0), remember(cdb, 1)
    add_conflict(cdb, "c1", a, b)
    result = cdb.resolve_conflict("c1", "keep_both", winner_rid=a)
    assert result["loser_tombstoned"] is False and result["winner_rid"] is None
    assert cdb.get_conflict("c1")["winner_rid"] is None
    before = ops(cdb)
    with pytest.raises(RuntimeError) as err:
        cdb.resolve_conflict("c1", "keep_a")
    assert str(err.value) == "sync error: conflict c1 is already resolved"
    assert ops(cdb) == before
    assert cdb.get(b)["consolidation_status"] == "active"


def test_merge_records_one_semantic_memory_and_forgets_both_sides(cdb):
    a = remember(cdb, 0, importance=0.3, namespace="team")
    b = remember(cdb, 1, importance=0.9)
    add_conflict(cdb, "c1", a, b)
    result = cdb.resolve_conflict("c1", "merge", new_text="both true")
    new = result["new_memory_rid"]
    assert result["winner_rid"] == new and result["loser_tombstoned"] is True
    merged = cdb.get(new)
    assert (merged["text"], merged["type"], merged["importance"], merged["namespace"]) == (
        "both true", "semantic", 0.9, "team")
    assert merged["metadata"] == {"conflict_id": "c1", "merged_from": [a, b]}
    assert [cdb.get(r)["consolidation_status"] for r in (a, b)] == ["tombstoned"] * 2
    assert ops(cdb)[-5:] == ["record", "materialize_record_post", "forget", "forget",
                             "conflict_resolve"]
    # The merged memory has a real vector: recall by the sides' mean finds it.
    hits = cdb.recall(query_embedding=[1.0, 1.0, 0.0, 0.0], top_k=1, skip_reinforce=True)
    assert hits[0]["rid"] == new


@pytest.mark.parametrize("strategy,kwargs,message", [
    ("merge", {}, "sync error: merge strategy requires new_text"),
    ("Keep_a", {}, "sync error: unknown resolution strategy: Keep_a"),
    ("keep_a", {"winner_rid": "stranger"},
     "invalid input: winner_rid stranger names neither side of conflict c1"),
])
def test_refused_resolutions_change_nothing(cdb, strategy, kwargs, message):
    a, b = remember(cdb, 0), remember(cdb, 1)
    add_conflict(cdb, "c1", a, b)
    before = (ops(cdb), cdb.stats()["active_memories"])
    with pytest.raises(RuntimeError) as err:
        cdb.resolve_conflict("c1", strategy, **kwargs)
    assert str(err.value) == message
    assert (ops(cdb), cdb.stats()["active_memories"]) == before
    assert cdb.get_conflict("c1")["status"] == "open"


def test_resolving_an_unknown_conflict_is_not_found(cdb):
    with pytest.raises(RuntimeError, match="^memory not found: conflict: ghost$"):
        cdb.resolve_conflict("ghost", "keep_both")


def test_a_merge_failing_at_its_last_step_leaves_everything_and_the_retry_succeeds_once(cdb):
    a, b = remember(cdb, 0), remember(cdb, 1)
    add_conflict(cdb, "c1", a, b)
    cdb._conn.execute("CREATE TRIGGER fail_resolution BEFORE UPDATE ON conflicts "
                      "BEGIN SELECT RAISE(ABORT, 'injected'); END")
    before = (ops(cdb), cdb.stats())
    with pytest.raises(RuntimeError, match="injected"):
        cdb.resolve_conflict("c1", "merge", new_text="joined")
    assert (ops(cdb), cdb.stats()) == before
    assert cdb.get_conflict("c1")["status"] == "open"
    assert [h["rid"] for h in cdb.recall(query_embedding=vec(0), top_k=1, skip_reinforce=True)] == [a]

    cdb._conn.execute("DROP TRIGGER fail_resolution")
    new = cdb.resolve_conflict("c1", "merge", new_text="joined")["new_memory_rid"]
    merged = cdb._conn.execute("SELECT rid FROM memories WHERE type = 'semantic'").fetchall()
    assert merged == [{"rid": new}]
    assert ops(cdb).count("conflict_resolve") == 1


# ---- dismissal and correction -----------------------------------------------------------


def test_dismissal_closes_only_an_open_conflict_and_unknown_ids_raise(cdb):
    a = remember(cdb, 0)
    add_conflict(cdb, "c1", a, "b")
    assert cdb.dismiss_conflict("c1", note="noise") is None
    row = cdb.get_conflict("c1")
    assert (row["status"], row["strategy"], row["winner_rid"], row["resolution_note"]) == (
        "dismissed", "keep_both", None, "noise")
    assert cdb.get(a)["consolidation_status"] == "active"
    cdb.dismiss_conflict("c1")
    assert cdb.get_conflict("c1") == row
    assert ops(cdb).count("conflict_resolve") == 2
    assert last_payload(cdb, "conflict_resolve")["dismissed"] is True

    before = ops(cdb)
    with pytest.raises(RuntimeError, match="^memory not found: conflict: ghost$"):
        cdb.dismiss_conflict("ghost")
    assert ops(cdb) == before


def test_correcting_a_memory_resolves_its_open_conflicts_with_keep_both(cdb):
    rid, other = remember(cdb, 0), remember(cdb, 1)
    add_conflict(cdb, "mine", rid, "x")
    add_conflict(cdb, "theirs", other, "y")
    corrected = cdb.correct(rid, "fixed", embedding=vec(2))["corrected_rid"]
    mine = cdb.get_conflict("mine")
    assert (mine["status"], mine["strategy"], mine["winner_rid"]) == (
        "resolved", "keep_both", None)
    assert mine["resolution_note"] == f"Auto-resolved: original memory corrected to '{corrected}'"
    assert cdb.get_conflict("theirs")["status"] == "open"


# ---- scanning ---------------------------------------------------------------------------


def close_to_first(cosine):
    """A unit vector whose cosine with vec(0) is `cosine`."""
    return [cosine, (1.0 - cosine * cosine) ** 0.5, 0.0, 0.0]


def test_a_scan_of_an_empty_database_finds_nothing(cdb):
    assert cdb.scan_conflicts() == []
    assert ops(cdb) == []


def test_two_values_of_a_single_valued_relation_conflict_once(cdb):
    paris = cdb.record("Alice lives in Paris", embedding=vec(0))
    berlin = cdb.record("Alice lives in Berlin", embedding=vec(1))
    cdb.relate("Alice", "Paris", "lives_in")
    cdb.relate("Alice", "Berlin", "lives_in")

    found = cdb.scan_conflicts()
    assert len(found) == 1
    conflict = found[0]
    assert list(conflict) == CONFLICT_KEYS
    assert (conflict["conflict_type"], conflict["priority"], conflict["status"]) == (
        "identity_fact", "critical", "open")
    assert (conflict["memory_a"], conflict["memory_b"]) == (paris, berlin)
    assert (conflict["entity"], conflict["rel_type"]) == ("Alice", "lives_in")
    assert conflict["detection_reason"] == (
        "Entity 'Alice' has conflicting lives_in values: 'Paris' vs 'Berlin'")
    assert conflict["detected_by"] == cdb.actor_id
    assert cdb.get_conflict(conflict["conflict_id"]) == conflict
    assert last_payload(cdb, "conflict_detect")["conflict_id"] == conflict["conflict_id"]

    assert cdb.scan_conflicts() == []
    cdb.dismiss_conflict(conflict["conflict_id"])
    assert cdb.scan_conflicts() == []
    assert [c["conflict_id"] for c in cdb.get_conflicts()] == [conflict["conflict_id"]]


def test_memories_sharing_an_entity_conflict_by_a_substituted_category_member(cdb):
    newer_text, older_text = "Acme runs on mysql", "Acme runs on postgresql"
    older = cdb.record(older_text, embedding=vec(0))
    newer = cdb.record(newer_text, embedding=close_to_first(0.9))
    cdb.relate("Acme", "Initech", "partner_of")  # links both memories to Acme

    found = cdb.scan_conflicts()
    assert len(found) == 1
    conflict = found[0]
    assert (conflict["memory_a"], conflict["memory_b"]) == (newer, older)
    assert (conflict["conflict_type"], conflict["priority"]) == ("preference", "high")
    assert (conflict["entity"], conflict["rel_type"]) == ("Acme", None)
    assert conflict["detection_reason"] == (
        "Memories sharing entity 'Acme' contradict via databases category substitution: "
        "{mysql} vs {postgresql}: similarity=90%, word_overlap=60%")

    cdb.dismiss_conflict(conflict["conflict_id"])
    assert cdb.scan_conflicts() == []


def test_memories_far_apart_in_meaning_do_not_conflict(cdb):
    cdb.record("Acme runs on mysql", embedding=vec(0))
    cdb.record("Acme runs on postgresql", embedding=close_to_first(0.3))
    cdb.relate("Acme", "Initech", "partner_of")
    assert cdb.scan_conflicts() == []
