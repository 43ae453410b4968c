"""Encryption at rest: under a key, no copy of what the caller wrote is readable in
the database file or its WAL, and every read gives it back unchanged."""

import base64
import json
import re
import sqlite3
import struct
import time
from contextlib import closing
from pathlib import Path

import pytest

from quorbindb import QuorbinDB

DIM = 4
KEY = bytes(range(32))
HOUR = 3600.0

# Every text, metadata value and note the flow below writes; none of them is an
# entity name or another value that stays clear.
TEXTS = {
    "first": "the violet lighthouse keeps its lamp lit",
    "second": "the amber lighthouse lost its lamp",
    "corrected": "the crimson lighthouse keeps its lamp lit",
    "forgotten": "a marzipan recipe nobody should read",
    "procedure": "brew the juniper tincture slowly over embers",
    "merged": "both lighthouses share one tangerine lamp",
}
NOTES = {
    "metadata": "saffron-umbrella-hint",
    "correction": "mistook-the-colour-of-it",
    "task_context": "moonlit-apothecary-shelf",
    "session_metadata": "periwinkle-sofa-mood",
    "summary": "discussed the obsidian harp repairs",
    "query": "where did the walnut kite land",
    "resolution": "settled-by-the-quartz-oracle",
    "dismissal": "dismissed-by-the-cedar-owl",
    "logged_extra": "zqsecretxv-on-a-clear-op",
    "received_extra": "wyvern-ledger-from-a-peer",
}
# Fields added to op types whose engine-written fields all stay clear: one
# through the raw log call, one by a peer.
LOGGED_EXTRA = {"rid": "r-archived", "note": NOTES["logged_extra"]}
RECEIVED_EXTRA = {"conflicts_found": 0, "note": {"said": NOTES["received_extra"]}}
# A feedback query vector, whose float bytes are as distinctive as the texts.
FEEDBACK_VECTOR = [31415.926, -2.7182817e-07, 1618033920.0, -6.0221407e23]
SECRETS = (list(TEXTS.values()) + list(NOTES.values())
           + [struct.pack("<4f", *FEEDBACK_VECTOR)])


def vec(slot):
    return [1.0 if i == slot else 0.0 for i in range(DIM)]


def add_conflict(db, conflict_id, a, b):
    db._conn.execute(
        "INSERT INTO conflicts (conflict_id, conflict_type, priority, status, memory_a, "
        "memory_b, entity, rel_type, detected_at, detected_by, detection_reason, hlc, "
        "origin_actor) VALUES (?, 'minor', 'low', 'open', ?, ?, NULL, NULL, 1.0, 'me', 'why', "
        "zeroblob(16), 'me')",
        (conflict_id, a, b))


def write_everything(db):
    """Records, corrects, forgets, relates, records a procedure, runs a session and
    feedback, resolves and dismisses conflicts with notes, and raises a trigger."""
    first = db.record(TEXTS["first"], embedding=vec(0), metadata={"hint": NOTES["metadata"]})
    second = db.record(TEXTS["second"], embedding=vec(1))
    gone = db.record(TEXTS["forgotten"], embedding=vec(3))
    db.forget(gone)
    corrected = db.correct(first, TEXTS["corrected"], embedding=vec(0),
                           correction_note=NOTES["correction"])["corrected_rid"]
    db.relate(corrected, second, "near")
    procedure = db.record_procedural(TEXTS["procedure"], embedding=vec(2),
                                     task_context=NOTES["task_context"])
    sid = db.session_start("default", "agent", metadata={"mood": NOTES["session_metadata"]})
    db.session_end(sid, NOTES["summary"])
    db.recall_feedback(corrected, "positive", query_text=NOTES["query"],
                       query_embedding=FEEDBACK_VECTOR)

    add_conflict(db, "c-merge", corrected, second)
    merged = db.resolve_conflict("c-merge", "merge", new_text=TEXTS["merged"],
                                 resolution_note=NOTES["resolution"])["new_memory_rid"]
    add_conflict(db, "c-dismiss", procedure, second)
    db.dismiss_conflict("c-dismiss", note=NOTES["dismissal"])

    # The last session ended a day and more ago: think greets with its summary.
    db._conn.execute("UPDATE sessions SET ended_at = ? WHERE session_id = ?",
                     (time.time() - 30 * HOUR, sid))
    (greeting,) = db.think()["triggers"]
    assert NOTES["summary"] in greeting["reason"]

    logged = db._log_op("archive", None, LOGGED_EXTRA)
    stamp = (int(time.time() * 1000)).to_bytes(8, "big") + bytes(8)
    db.apply_ops([{"op_id": "peer-think", "op_type": "think", "timestamp": time.time(),
                   "payload": RECEIVED_EXTRA, "actor_id": "peer", "hlc": stamp,
                   "origin_actor": "peer"}])
    return {"corrected": corrected, "second": second, "procedure": procedure, "sid": sid,
            "merged": merged, "original": first, "logged": logged}


def stored_bytes(db_path):
    """The database file and its WAL (and shared-memory file), whatever of them exists."""
    folder = Path(db_path).parent
    return b"".join(p.read_bytes() for p in sorted(folder.iterdir())
                    if p.name.startswith(Path(db_path).name))


def readable(db_path):
    data = stored_bytes(db_path)
    return [s for s in SECRETS if (s if isinstance(s, bytes) else s.encode()) in data]


@pytest.mark.parametrize("key", [None, KEY], ids=["plain", "encrypted"])
def test_no_copy_of_caller_text_is_readable_under_a_key(db_path, key):
    db = QuorbinDB(db_path, embedding_dim=DIM, encryption_key=key)
    write_everything(db)
    while_open = readable(db_path)
    db.close()
    after_close = readable(db_path)
    if key is None:
        # The scan finds what is there: without a key every value is stored in clear.
        assert after_close == SECRETS
    else:
        assert while_open == []
        assert after_close == []


def test_every_read_gives_back_what_was_written_under_the_key(db_path):
    db = QuorbinDB(db_path, embedding_dim=DIM, encryption_key=KEY)
    ids = write_everything(db)
    db.close()

    db = QuorbinDB(db_path, embedding_dim=DIM, encryption_key=KEY)
    try:
        corrected = db.get(ids["corrected"])
        assert corrected["text"] == TEXTS["corrected"]
        assert corrected["metadata"]["original_text"] == TEXTS["first"]
        assert corrected["metadata"]["correction_note"] == NOTES["correction"]

        texts = {m["text"] for m in db.list_memories(limit=50)["memories"]}
        assert TEXTS["procedure"] in texts and TEXTS["merged"] in texts

        (found,) = db.surface_procedural(vec(2), top_k=1)
        assert found["text"] == TEXTS["procedure"]
        assert found["metadata"]["task_context"] == NOTES["task_context"]

        (session,) = db.session_history("default", "agent")
        assert session["summary"] == NOTES["summary"]
        assert session["metadata"] == {"mood": NOTES["session_metadata"]}

        merged = db.get_conflict("c-merge")
        assert merged["resolution_note"] == NOTES["resolution"]
        assert merged["detection_reason"] == "why"  # planted in clear, reads as it is
        assert db.get(ids["merged"])["text"] == TEXTS["merged"]
        assert db.get_conflict("c-dismiss")["resolution_note"] == NOTES["dismissal"]

        (trigger,) = db.get_pending_triggers()
        assert NOTES["summary"] in trigger["reason"]
        assert trigger["context"]["last_session_summary"] == NOTES["summary"]

        recalled = db.recall(query_embedding=vec(0), top_k=1)
        assert recalled and recalled[0]["text"] in (TEXTS["corrected"], TEXTS["merged"])

        sent = {op["op_id"]: op["payload"] for op in db.extract_ops_since()}
        assert sent[ids["logged"]] == LOGGED_EXTRA
        assert sent["peer-think"] == RECEIVED_EXTRA
    finally:
        db.close()

    with pytest.raises(RuntimeError, match="^encryption error: "):
        QuorbinDB(db_path, embedding_dim=DIM, encryption_key=bytes(32))


def test_the_log_keeps_its_clear_fields_readable_by_sql(db_path):
    db = QuorbinDB(db_path, embedding_dim=DIM, encryption_key=KEY)
    try:
        rid = db.record(TEXTS["first"], embedding=vec(0), namespace="work", domain="travel")
        (row,) = db._conn.execute(
            "SELECT payload FROM oplog WHERE op_type = 'record'").fetchall()
        payload = json.loads(row["payload"])
        assert (payload["rid"], payload["namespace"], payload["domain"]) == (rid, "work", "travel")
        assert set(payload["text"]) == {"$sealed"}
    finally:
        db.close()


# ---- damaged sealed values --------------------------------------------------------------------


def flip_one_byte(sealed):
    """The sealed bytes with one ciphertext byte changed."""
    damaged = bytearray(sealed)
    damaged[len(damaged) // 2] ^= 0x01
    return bytes(damaged)


def damage(db_path, text_of, embedding_of):
    """Patches the closed file: one byte of the sealed text of memory `text_of`
    (stored as base64) and of the sealed embedding of memory `embedding_of`."""
    with closing(sqlite3.connect(db_path)) as con:
        (text,) = con.execute("SELECT text FROM memories WHERE rid = ?", (text_of,)).fetchone()
        text = base64.b64encode(flip_one_byte(base64.b64decode(text))).decode()
        con.execute("UPDATE memories SET text = ? WHERE rid = ?", (text, text_of))
        (blob,) = con.execute("SELECT embedding FROM memories WHERE rid = ?",
                              (embedding_of,)).fetchone()
        con.execute("UPDATE memories SET embedding = ? WHERE rid = ?",
                    (flip_one_byte(blob), embedding_of))
        con.commit()


def test_one_damaged_sealed_value_costs_only_its_memory(db_path):
    db = QuorbinDB(db_path, embedding_dim=DIM, encryption_key=KEY)
    vectors = {"kept": [1, 0, 0, 0], "also kept": [0.9, 0.1, 0, 0],
               "bad text": [0.95, 0.05, 0, 0], "bad vector": [0.8, 0.2, 0, 0]}
    rids = {name: db.record(f"the {name} lighthouse", embedding=v, importance=0.9)
            for name, v in vectors.items()}
    db.close()
    damage(db_path, rids["bad text"], rids["bad vector"])

    db = QuorbinDB(db_path, embedding_dim=DIM, encryption_key=KEY)
    healthy = {rids["kept"], rids["also kept"]}
    for found in (db.recall(query_embedding=vec(0), top_k=10, skip_reinforce=True),
                  db.recall_with_response(query_embedding=vec(0), top_k=10,
                                          skip_reinforce=True)["results"],
                  db.query(embedding=vec(0), top_k=10, skip_reinforce=True)):
        # The damaged vector is out of the index and of the sweeps; the
        # damaged text is left out of the results.
        assert {r["rid"] for r in found} == healthy
    # Listings leave out the memory whose text does not open; the one whose
    # vector does not open is read as usual.
    readable = healthy | {rids["bad vector"]}
    assert {m["rid"] for m in db.list_memories()["memories"]} == readable
    assert db.list_memories()["total"] == 4
    assert {m["rid"] for m in db.stale(days=0)} == readable
    assert {m["rid"] for m in db.decay(threshold=1.0)} == readable
    assert db.get(rids["bad vector"])["text"] == "the bad vector lighthouse"
    # A think pass reads the recent texts too.
    db.think()
    # Reading the damaged text directly reports the error.
    with pytest.raises(RuntimeError, match=r"^encryption error: decrypt failed \(wrong key\?\)$"):
        db.get(rids["bad text"])
    db.close()
    # A wrong key is still refused at open, by the data key.
    with pytest.raises(RuntimeError, match=r"^encryption error: decrypt failed \(wrong key\?\)$"):
        QuorbinDB(db_path, embedding_dim=DIM, encryption_key=bytes(32))


@pytest.mark.parametrize("limit", [1, 2, 1000])
def test_one_damaged_log_payload_costs_only_its_record_in_extraction(db_path, limit):
    db = QuorbinDB(db_path, embedding_dim=DIM, encryption_key=KEY)
    rids = [db.record(f"the lighthouse number {i}", embedding=vec(i % DIM)) for i in range(5)]
    sent = [op["op_id"] for op in db.extract_ops_since()]
    db.close()
    with closing(sqlite3.connect(db_path)) as con:
        damaged, payload = con.execute(
            "SELECT op_id, payload FROM oplog WHERE op_type = 'record' AND target_rid = ?",
            (rids[2],)).fetchone()
        payload = json.loads(payload)
        sealed = payload["text"]["$sealed"]
        payload["text"]["$sealed"] = sealed[:10] + ("B" if sealed[10] == "A" else "A") + sealed[11:]
        con.execute("UPDATE oplog SET payload = ? WHERE op_id = ?", (json.dumps(payload), damaged))
        con.commit()

    db = QuorbinDB(db_path, embedding_dim=DIM, encryption_key=KEY)
    try:
        got, mark = [], {}
        while page := db.extract_ops_since(limit=limit, **mark):
            got += [op["op_id"] for op in page]
            mark = {"since_hlc": page[-1]["hlc"], "since_op_id": page[-1]["op_id"]}
        assert got == [op_id for op_id in sent if op_id != damaged]
        # The memory itself is read from its own row.
        assert db.get(rids[2])["text"] == "the lighthouse number 2"
    finally:
        db.close()


def two_sessions(db):
    ids = []
    for mood in ("calm", "busy"):
        ids.append(db.session_start("default", "agent", metadata={"mood": mood}))
        db.session_end(ids[-1], f"a {mood} talk")
    return ids


def two_dismissed_conflicts(db):
    a = db.record("the violet lighthouse", embedding=vec(0))
    b = db.record("the amber lighthouse", embedding=vec(1))
    for conflict_id in ("c-1", "c-2"):
        add_conflict(db, conflict_id, a, b)
        db.dismiss_conflict(conflict_id, note=f"dismissed {conflict_id}")
    return ["c-1", "c-2"]


def two_decay_triggers(db):
    for slot in (0, 1):
        db.record(f"lighthouse {slot}", embedding=vec(slot), importance=0.9)
    db._conn.execute("UPDATE memories SET last_access = ?, half_life = 60",
                     (time.time() - 30 * 24 * HOUR,))
    db.think()
    return [t["trigger_id"] for t in db.get_pending_triggers()]


@pytest.mark.parametrize(
    "make, table, id_column, sealed_column, listing",
    [
        (two_sessions, "sessions", "session_id", "metadata",
         lambda db: [s["session_id"] for s in db.session_history("default", "agent")]),
        (two_dismissed_conflicts, "conflicts", "conflict_id", "resolution_note",
         lambda db: [c["conflict_id"] for c in db.get_conflicts()]),
        (two_decay_triggers, "trigger_log", "trigger_id", "reason",
         lambda db: [t["trigger_id"] for t in db.get_pending_triggers()]),
    ],
    ids=["sessions", "conflicts", "triggers"],
)
def test_a_listing_leaves_out_a_record_whose_sealed_value_is_damaged(
        db_path, make, table, id_column, sealed_column, listing):
    db = QuorbinDB(db_path, embedding_dim=DIM, encryption_key=KEY)
    damaged, kept = make(db)
    assert sorted(listing(db)) == sorted([damaged, kept])
    db.close()
    with closing(sqlite3.connect(db_path)) as con:
        (sealed,) = con.execute(f"SELECT {sealed_column} FROM {table} WHERE {id_column} = ?",
                                (damaged,)).fetchone()
        con.execute(f"UPDATE {table} SET {sealed_column} = ? WHERE {id_column} = ?",
                    (flip_one_byte(sealed), damaged))
        con.commit()

    db = QuorbinDB(db_path, embedding_dim=DIM, encryption_key=KEY)
    assert listing(db) == [kept]
    db.close()


# Capitalised words, acronyms and numbers: what heuristic extraction takes as
# entity names. Only the known entities Alice and Acme may be linked.
BATCH_TEXTS = [
    "my diagnosis is Schizophrenia and my PIN is 4821, ask Doctor Mueller in Zurich",
    "alice saw Professor Quentavius at Ravensworth Hospital, ward 7719, for ACME",
]
BATCH_WORDS = ["Schizophrenia", "PIN", "4821", "Doctor", "Mueller", "Zurich", "Professor",
               "Quentavius", "Ravensworth", "Hospital", "7719"]


def readable_words(db_path, words):
    """The words found whole in the stored bytes: a word inside base64 text does not count."""
    data = stored_bytes(db_path)
    return [w for w in words
            if re.search(rb"(?<![A-Za-z0-9+/])" + re.escape(w.encode()) + rb"(?![A-Za-z0-9+/=])",
                         data)]


@pytest.mark.parametrize("key", [None, KEY], ids=["plain", "encrypted"])
def test_a_batch_keeps_no_word_of_its_texts_in_clear_under_a_key(db_path, key):
    db = QuorbinDB(db_path, embedding_dim=DIM, encryption_key=key)
    db.relate("Alice", "Acme", "works_at")
    rids = db.record_batch([{"text": text, "embedding": vec(i)}
                            for i, text in enumerate(BATCH_TEXTS)])
    names = {row["name"] for row in db._conn.execute("SELECT name FROM entities").fetchall()}
    links = sorted((row["memory_rid"], row["entity_name"]) for row in db._conn.execute(
        "SELECT memory_rid, entity_name FROM memory_entities").fetchall())
    while_open = readable_words(db_path, BATCH_WORDS)
    db.close()
    after_close = readable_words(db_path, BATCH_WORDS)
    if key is None:
        # Without a key the batch stores its heuristic entities, and the scan finds them.
        assert after_close == BATCH_WORDS
        assert {"Schizophrenia", "PIN", "4821", "Doctor Mueller", "Zurich"} <= names
    else:
        assert while_open == [] and after_close == []
        assert names == {"Alice", "Acme"}
        # The known entities a text mentions are still linked.
        assert links == sorted([(rids[1], "Acme"), (rids[1], "Alice")])
