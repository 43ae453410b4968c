"""A memory recorded one at a time is linked to the stored entities its text
mentions, as a batch and a peer's backfill link theirs; under a key a batch takes
no entity name from its texts."""

import pytest

from conftest import DIM, FakeEmbedder, tuples
from quorbindb import QuorbinDB

KEY = bytes(range(32))

# Each text with the known entities it mentions: whole words, any case, a
# two-word name only as a contiguous pair.
TEXTS = {
    "alice joined ACME last week": ["Acme", "Alice"],
    "Lunch with Bob Stone and Alice at the harbour": ["Alice", "Bob Stone"],
    "the acme board met on Friday": ["Acme"],
    "Stone Bob and alice's cousin met Carol": [],
    "nothing of note happened": [],
}
KNOWN = {"Alice", "Acme", "Bob Stone"}


def open_db(path, key=None):
    return QuorbinDB(str(path), embedding_dim=DIM, embedder=FakeEmbedder(), encryption_key=key)


def know_entities(db):
    db.relate("Alice", "Acme", "works_at")
    db.relate("Bob Stone", "Alice", "knows")


def known_links(db, rids):
    """For each recorded memory, by its text: the known entities it is linked to."""
    linked = {rid: [] for rid in rids}
    for rid, name in sorted(tuples(db, "SELECT memory_rid, entity_name FROM memory_entities")):
        if rid in linked and name in KNOWN:
            linked[rid].append(name)
    return {db.get(rid)["text"]: names for rid, names in linked.items()}


KEYS = pytest.mark.parametrize("key", [None, KEY], ids=["plain", "encrypted"])


@KEYS
def test_a_recorded_memory_is_linked_to_the_known_entities_it_mentions(tmp_path, key):
    db = open_db(tmp_path / "db", key)
    db.relate("Alice", "Acme", "works_at")
    sid = db.session_start("default", "agent")
    rid = db.record_text("alice joined ACME last week")
    plain = db.record_text("the weather was mild")

    assert sorted(tuples(db, "SELECT memory_rid, entity_name FROM memory_entities")) == [
        (rid, "Acme"), (rid, "Alice")]
    # Linking logs nothing, and the memory's post-record row is settled.
    assert sorted(tuples(db, "SELECT op_type, applied FROM oplog WHERE target_rid = ?", (rid,))) \
        == [("materialize_record_post", 1), ("record", 1)]

    # The graph source reaches the memory from the entity the query names.
    hits = {h["rid"]: h for h in db.recall(query="Alice", top_k=5, expand_entities=True)}
    assert hits[rid]["scores"]["graph_proximity"] > 0
    assert plain not in hits or hits[plain]["scores"]["graph_proximity"] == 0

    assert sorted(db.session_end(sid)["topics"]) == ["Acme", "Alice"]
    db.close()


@KEYS
def test_record_procedural_links_what_it_mentions(tmp_path, key):
    db = open_db(tmp_path / "db", key)
    know_entities(db)
    rid = db.record_procedural("Ask Bob Stone before deploying", embedding=[1.0, 0, 0, 0])
    assert tuples(db, "SELECT entity_name FROM memory_entities WHERE memory_rid = ?", (rid,)) \
        == [("Bob Stone",)]
    db.close()


@KEYS
def test_one_by_one_a_batch_and_a_peer_end_with_the_same_links(tmp_path, key):
    single = open_db(tmp_path / "single", key)
    know_entities(single)
    single_rids = [single.record_text(text) for text in TEXTS]

    batch = open_db(tmp_path / "batch", key)
    know_entities(batch)
    batch_rids = batch.record_batch([{"text": text} for text in TEXTS])

    # The peer records with no entity known; the receiver knows them and links
    # by its backfill after applying.
    sender = open_db(tmp_path / "sender", key)
    sent_rids = [sender.record_text(text) for text in TEXTS]
    receiver = open_db(tmp_path / "receiver", key)
    know_entities(receiver)
    receiver.apply_ops(sender.extract_ops_since())

    assert known_links(single, single_rids) == TEXTS
    assert known_links(batch, batch_rids) == TEXTS
    assert known_links(receiver, sent_rids) == TEXTS
    for db in (single, batch, sender, receiver):
        db.close()


# Many known names share the one word a long text repeats; the text mentions
# two of them.
TICKETS = [f"Ticket {k}" for k in range(300)]
TICKET_TEXT = "ticket " * 5_000 + "ticket 42 and ticket 7, then ticket"


@KEYS
def test_a_long_text_is_linked_to_the_few_names_it_mentions_among_many_sharing_its_word(
        tmp_path, key):
    db = open_db(tmp_path / "db", key)
    for k in range(0, len(TICKETS), 2):
        db.relate(TICKETS[k], TICKETS[k + 1], "follows")
    single = db.record_text(TICKET_TEXT)
    [batched] = db.record_batch([{"text": TICKET_TEXT}])
    for rid in (single, batched):
        # Plain, the text's own "42" is linked too, as a heuristic entity.
        linked = tuples(db, "SELECT entity_name FROM memory_entities WHERE memory_rid = ?", (rid,))
        assert sorted(name for (name,) in linked if name.startswith("Ticket")) \
            == ["Ticket 42", "Ticket 7"]
    db.close()


def test_a_memory_recorded_before_an_entity_is_known_is_linked_by_relate(tmp_path):
    db = open_db(tmp_path / "db")
    rid = db.record_text("alice joined ACME last week")
    assert tuples(db, "SELECT COUNT(*) FROM memory_entities") == [(0,)]
    db.relate("Alice", "Acme", "works_at")
    assert sorted(tuples(db, "SELECT entity_name FROM memory_entities WHERE memory_rid = ?",
                         (rid,))) == [("Acme",), ("Alice",)]
    db.close()


def test_a_name_only_linked_by_hand_is_not_a_known_entity(tmp_path):
    """Known entities are the rows of `entities`, as the backfill reads them."""
    db = open_db(tmp_path / "db")
    first = db.record_text("met zed at noon")
    db.link_memory_entity(first, "Zed")
    db.record_text("zed again")
    assert tuples(db, "SELECT memory_rid FROM memory_entities WHERE entity_name = 'Zed'") \
        == [(first,)]
    db.close()


def test_known_entities_survive_a_reopen_and_a_rebuild(tmp_path):
    db = open_db(tmp_path / "db")
    know_entities(db)
    db.close()
    db = open_db(tmp_path / "db")
    first = db.record_text("alice again")
    db.rebuild_graph_index()
    second = db.record_text("bob stone again")
    assert sorted(tuples(db, "SELECT memory_rid, entity_name FROM memory_entities")) == sorted(
        [(first, "Alice"), (second, "Bob Stone")])
    db.close()
