"""Two peers that exchange their operation logs both ways end up holding the
same memories, relations, conflicts, triggers and patterns; what does not
replicate stays local; hostile payloads change nothing they should not."""

import json
import time
import uuid

import pytest

from conftest import scalar, tuples
from quorbindb import QuorbinDB
from quorbindb import _quorbindb_native as native

HOUR = 3600.0
KEY_B = bytes(range(32))


def open_peer(path, key=None):
    # The built-in embedder (dimension 64) on both peers, so a replicated
    # memory's vector can be made again from its text.
    return QuorbinDB(str(path), embedding_dim=64, encryption_key=key)


@pytest.fixture
def peers(tmp_path):
    a = open_peer(tmp_path / "a.db")
    b = open_peer(tmp_path / "b.db")
    yield a, b
    a.close()
    b.close()


def sync(src, dst, limit=50):
    """One direction by the watermark dst keeps for src; the number applied."""
    applied = 0
    while True:
        mark = dst.get_peer_watermark(src.actor_id)
        ops = src.extract_ops_since(
            since_hlc=mark["hlc"] if mark else None,
            since_op_id=mark["op_id"] if mark else None,
            exclude_actor=dst.actor_id,
            limit=limit,
        )
        if not ops:
            return applied
        applied += dst.apply_ops(ops)["ops_applied"]
        dst.set_peer_watermark(src.actor_id, ops[-1]["hlc"], ops[-1]["op_id"])


def converge(a, b):
    """Both ways until neither peer has anything new for the other (a replayed
    relation may make the receiver record conflicts of its own)."""
    for _ in range(5):
        if sync(a, b) + sync(b, a) == 0:
            return
    raise AssertionError("peers never settled")


MEMORY_FIELDS = ["text", "type", "importance", "valence", "half_life", "certainty", "namespace",
                 "domain", "source", "emotional_state", "metadata", "consolidation_status",
                 "consolidated_into"]


def memories(db):
    out = {}
    for (rid,) in tuples(db, "SELECT rid FROM memories"):
        m = db.get(rid)
        out[rid] = {k: m[k] for k in MEMORY_FIELDS}
    return out


def relations(db):
    return set(tuples(db, "SELECT claim_id, src, dst, rel_type, weight, tombstoned FROM claims"))


def conflicts(db):
    return {(c["conflict_id"], frozenset((c["memory_a"], c["memory_b"])), c["conflict_type"],
             c["status"]) for c in db.get_conflicts(limit=1000)}


def triggers(db):
    return {(t["trigger_id"], t["trigger_type"], t["status"])
            for t in db.get_trigger_history(limit=1000)}


def patterns(db):
    return set(tuples(db, "SELECT json_extract(context, '$.dedup_key'), pattern_type, "
                          "occurrence_count FROM patterns"))


def end_session(db, hours_ago):
    sid = db.session_start("default", "agent")
    db.session_end(sid, "planned the trip")
    db._conn.execute("UPDATE sessions SET ended_at = ? WHERE session_id = ?",
                     (time.time() - hours_ago * HOUR, sid))


def test_two_peers_converge_both_ways(peers):
    a, b = peers
    # Consolidation first, while the pair is all A holds.
    tea = a.record_text("I drink green tea every morning", importance=0.6)
    tea2 = a.record_text("Every morning I drink green tea", importance=0.7)
    [folded] = native.consolidate(a)
    summary = folded["consolidated_rid"]

    paris = a.record_text("Alice lives in Paris", namespace="people", domain="family",
                          source="agent", certainty=0.9, emotional_state="calm",
                          metadata={"origin": "chat", "n": 1}, valence=0.4, half_life=9000.0)
    a.relate("Alice", "Paris", "lives_in", 0.8)
    typo = a.record_text("The meeting is on Tuesdya", namespace="work", domain="calendar")
    gone = a.record_text("Temporary note to drop")
    [batched] = a.record_batch([{"text": "Batch memory stays home"}])
    end_session(a, 5)
    a.think({"run_conflict_scan": False})
    [fired] = [t for t in a.get_pending_triggers() if t["trigger_type"] == "session_awareness"]
    assert a.deliver_trigger(fired["trigger_id"])

    rome = b.record_text("Alice lives in Rome", namespace="people")
    b.relate("Alice", "Rome", "lives_in", 0.5)
    b.relate("Bob", "Oslo", "visits", 0.3)
    converge(a, b)

    # Each side works on what the other made, and it travels back.
    fixed = b.correct(typo, "The meeting is on Tuesday")["corrected_rid"]
    b.acknowledge_trigger(fired["trigger_id"])
    a.forget(gone)
    a.relate("Bob", "Oslo", "visits", 0.9)  # newer: its weight wins on both
    converge(a, b)

    [open_conflict] = [c for c in a.get_conflicts() if c["status"] == "open"]
    assert {open_conflict["memory_a"], open_conflict["memory_b"]} == {paris, rome}
    a.resolve_conflict(open_conflict["conflict_id"], "keep_a", winner_rid=paris)
    converge(a, b)

    # Memories, field for field.
    held_a, held_b = memories(a), memories(b)
    assert batched in held_a and batched not in held_b
    del held_a[batched]
    assert held_a == held_b
    assert held_b[paris]["namespace"] == "people" and held_b[paris]["emotional_state"] == "calm"
    assert held_b[paris]["metadata"] == {"origin": "chat", "n": 1}
    assert held_b[fixed]["namespace"] == "work" and held_b[fixed]["domain"] == "calendar"
    assert held_b[typo]["consolidation_status"] == "tombstoned"
    assert held_b[gone]["consolidation_status"] == "tombstoned"
    assert held_b[rome]["consolidation_status"] == "tombstoned"
    assert held_b[tea]["consolidated_into"] == summary == held_b[tea2]["consolidated_into"]

    assert relations(a) == relations(b)
    assert ("Bob", "Oslo", 0.9) in {(s, d, w) for (_, s, d, _, w, _) in relations(b)}
    assert conflicts(a) == conflicts(b)
    assert {c[3] for c in conflicts(b)} == {"resolved"}
    assert triggers(a) == triggers(b)
    assert (fired["trigger_id"], "session_awareness", "acknowledged") in triggers(b)
    assert patterns(a) == patterns(b)

    # What does not replicate stays local.
    assert scalar(b, "SELECT COUNT(*) FROM sessions") == 0
    assert scalar(b, "SELECT COUNT(*) FROM oplog WHERE op_type = 'record_batch' "
                     "AND origin_actor = ?", (b.actor_id,)) == 0

    # Recall by text finds the same memories on both peers: the vectors were
    # made again from the texts. A summary's vector is a mean no text gives.
    for query in ["Alice Paris", "green tea", "meeting Tuesday"]:
        found = [{r["rid"] for r in db.recall_text(query, top_k=20)} - {summary, batched}
                 for db in (a, b)]
        assert found[0] == found[1] and found[0]
    assert scalar(a, "SELECT embedding IS NOT NULL FROM memories WHERE rid = ?", (summary,)) == 1
    assert scalar(b, "SELECT embedding IS NULL FROM memories WHERE rid = ?", (summary,)) == 1


def test_patterns_converge(peers):
    a, b = peers
    # A pattern as the store writes it locally: its row and its operation.
    a._conn.execute(
        "INSERT INTO patterns (pattern_id, pattern_type, status, confidence, description, "
        "evidence_rids, entity_names, context, first_seen, last_confirmed, occurrence_count, "
        "hlc, origin_actor) VALUES ('p1', 'co_occurrence', 'active', 0.6, 'tea and Jo', "
        "'[\"m1\"]', '[\"Jo\"]', '{\"dedup_key\":\"jo|tea\"}', 10, 10, 3, zeroblob(16), 'a')")
    a._log_op("pattern_upsert", "p1", {
        "pattern_id": "p1", "pattern_type": "co_occurrence", "status": "active",
        "confidence": 0.6, "description": "tea and Jo", "evidence_rids": ["m1"],
        "entity_names": ["Jo"], "context": {"dedup_key": "jo|tea"}, "first_seen": 10.0,
        "last_confirmed": 10.0, "occurrence_count": 3})
    converge(a, b)
    assert patterns(a) == patterns(b) == {("jo|tea", "co_occurrence", 3)}
    assert tuples(b, "SELECT rid FROM pattern_evidence") == [("m1",)]


def test_an_encrypted_receiver_stores_ciphertext_and_reads_it_back(tmp_path):
    a = open_peer(tmp_path / "a.db")
    b = open_peer(tmp_path / "b.db", key=KEY_B)
    try:
        rid = a.record_text("The vault code is 4711", metadata={"secret": "plans"})
        a.relate("Vault", "Basement", "located_in")
        converge(a, b)
        stored_text, stored_meta = tuples(b, "SELECT text, metadata FROM memories WHERE rid = ?",
                                          (rid,))[0]
        assert "vault" not in stored_text and "plans" not in stored_meta
        got = b.get(rid)
        assert got["text"] == "The vault code is 4711" and got["metadata"] == {"secret": "plans"}
        assert [r["rid"] for r in b.recall_text("vault code", top_k=1)] == [rid]
    finally:
        a.close()
        b.close()


# ---- hostile payloads through apply_ops ----------------------------------------------------------


def state(db):
    # A conflict's sides and id; a resolution may close it, never forget a bystander.
    sides = {(c["conflict_id"], frozenset((c["memory_a"], c["memory_b"])))
             for c in db.get_conflicts(limit=1000)}
    return (memories(db), relations(db), sides, triggers(db), patterns(db),
            scalar(db, "SELECT COUNT(*) FROM entities"),
            scalar(db, "SELECT COUNT(*) FROM consolidation_members"), db.stats()["active_memories"])


HOSTILE = [
    ("record", {"rid": 7, "text": "x"}),
    ("record", {"rid": "", "text": "x"}),
    ("record", {"rid": "{held}", "text": "overwritten", "importance": 1.0}),
    ("correct", {"original_rid": "{held}", "text": "no successor"}),
    ("correct", {"new_rid": "{held}", "original_rid": "{held}"}),
    ("forget", {"rid": ["{held}"]}),
    ("forget", {"rid": "{conflict}"}),
    ("consolidate", {"consolidated_rid": "nowhere", "source_rids": ["{held}"]}),
    ("consolidate", {"consolidated_rid": "{held}", "source_rids": "{held}", "text": "t"}),
    ("relate", {"src": "Alice", "rel_type": "likes"}),
    ("relate", {"src": {"a": 1}, "dst": None}),
    ("trigger_fire", {"trigger_type": "decay_review"}),
    ("trigger_dismiss", {"trigger_id": "{held}", "dismissed_at": 1.0}),
    ("trigger_ack", {"trigger_id": 5, "acknowledged_at": "soon"}),
    ("pattern_upsert", {"pattern_type": "x", "confidence": 1.0}),
    ("pattern_upsert", {"pattern_id": ""}),
    ("conflict_detect", {"conflict_id": "c-x", "memory_a": "{held}"}),
    ("conflict_detect", {"conflict_id": "c-x", "memory_a": "{other}", "memory_b": "{held}"}),
    ("conflict_resolve", {"conflict_id": "unknown", "strategy": "keep_a",
                          "loser_rid": "{held}"}),
    ("conflict_resolve", {"conflict_id": "{conflict}", "strategy": "keep_b",
                          "loser_rid": "{bystander}"}),
    ("conflict_resolve", {"conflict_id": "{conflict}", "dismissed": True, "strategy": "keep_a",
                          "loser_rid": "{held}"}),
]


def fill(value, names):
    if isinstance(value, str):
        for name, rid in names.items():
            value = value.replace("{" + name + "}", rid)
        return value
    if isinstance(value, list):
        return [fill(v, names) for v in value]
    if isinstance(value, dict):
        return {k: fill(v, names) for k, v in value.items()}
    return value


@pytest.mark.parametrize("op_type, payload", HOSTILE,
                         ids=[f"{t}-{i}" for i, (t, _) in enumerate(HOSTILE)])
def test_a_hostile_payload_changes_nothing_it_should_not(peers, op_type, payload):
    a, b = peers
    held = a.record_text("Carol likes tea")
    a.relate("Carol", "tea", "likes")
    other = a.record_text("Carol likes coffee")
    a.relate("Carol", "coffee", "likes")
    bystander = a.record_text("Dan likes cake")
    converge(a, b)
    # The receiver saw the two relations contradict each other.
    [conflict] = b.get_conflicts()
    assert {conflict["memory_a"], conflict["memory_b"]} == {held, other}
    conflict_id = conflict["conflict_id"]
    names = {"held": held, "other": other, "bystander": bystander, "conflict": conflict_id}
    before = state(b)
    [template] = a.extract_ops_since(limit=1)
    op = dict(template, op_id=str(uuid.uuid4()), op_type=op_type,
              payload=fill(payload, names), target_rid=held)
    assert b.apply_ops([op]) == {"ops_applied": 1, "ops_skipped": 0}
    assert state(b) == before
    assert json.loads(tuples(b, "SELECT payload FROM oplog WHERE op_id = ?",
                             (op["op_id"],))[0][0]) is not None
