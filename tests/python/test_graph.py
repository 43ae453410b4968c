"""Knowledge-graph methods: relate, get_edges, search_entities,
link_memory_entity and backfill_memory_entities."""

import json
import math

import pytest

from conftest import assert_published, insert_memory, tuples
from quorbindb import QuorbinDB

EDGE_KEYS = ["edge_id", "src", "dst", "rel_type", "weight"]
ENTITY_KEYS = ["name", "entity_type", "first_seen", "last_seen", "mention_count"]


def add_memory(db, rid, text, status="active"):
    insert_memory(db, rid, at=0, text=text, consolidation_status=status)


def links(db):
    return sorted(tuples(db, "SELECT memory_rid, entity_name FROM memory_entities"))


@pytest.mark.parametrize(
    "name, signature",
    [
        ("relate", "relate($self, src, dst, rel_type=\"related_to\", weight=1.0)"),
        ("get_edges", "get_edges($self, entity)"),
        ("search_entities", "search_entities($self, pattern=None, entity_type=None, limit=20)"),
        ("link_memory_entity", "link_memory_entity($self, memory_rid, entity_name)"),
        ("backfill_memory_entities", "backfill_memory_entities($self)"),
    ],
)
def test_published_signatures(name, signature):
    method = getattr(QuorbinDB, name)
    # The whole signature, "self" first, as inspect reads it.
    assert_published(method, signature)
    assert method.__doc__ is None or method.__doc__ == ""


def test_relate_round_trip_with_its_log_row(db):
    edge_id = db.relate("Alice Smith", "Acme", "works_at", 0.8)
    assert isinstance(edge_id, str) and len(edge_id) == 36

    edges = db.get_edges("Acme")
    assert edges == [{"edge_id": edge_id, "src": "Alice Smith", "dst": "Acme",
                      "rel_type": "works_at", "weight": 0.8}]
    assert list(edges[0]) == EDGE_KEYS

    found = db.search_entities()
    assert sorted(e["name"] for e in found) == ["Acme", "Alice Smith"]
    by_name = {e["name"]: e for e in found}
    assert list(by_name["Acme"]) == ENTITY_KEYS
    assert by_name["Acme"]["entity_type"] == "organization"
    assert by_name["Alice Smith"]["entity_type"] == "person"
    assert by_name["Acme"]["mention_count"] == 1
    assert isinstance(by_name["Acme"]["first_seen"], float)
    assert isinstance(by_name["Acme"]["mention_count"], int)

    (op_type, target, payload), = tuples(db, "SELECT op_type, target_rid, payload FROM oplog")
    assert (op_type, target) == ("relate", edge_id)
    body = json.loads(payload)
    assert list(body) == ["created_at", "dst", "edge_id", "rel_type", "src", "weight"]
    assert body["edge_id"] == edge_id and body["weight"] == 0.8

    stats = db.stats()
    assert (stats["graph_index_entities"], stats["graph_index_edges"]) == (2, 1)
    assert (stats["edges"], stats["entities"]) == (1, 2)


def test_relate_defaults_and_repeat_keeps_the_stored_claim(db):
    first = db.relate("alice", "acme")
    assert db.get_edges("alice")[0]["rel_type"] == "related_to"
    assert db.get_edges("alice")[0]["weight"] == 1.0

    second = db.relate("alice", "acme", weight=0.25)
    # The stored claim keeps its id; the call reports and logs that id.
    assert second == first
    assert db.get_edges("acme") == [{"edge_id": first, "src": "alice", "dst": "acme",
                                     "rel_type": "related_to", "weight": 0.25}]
    assert tuples(db, "SELECT target_rid FROM oplog ORDER BY hlc") == [(first,), (first,)]
    assert [e["mention_count"] for e in db.search_entities(pattern="acme")] == [2]


def test_texts_reach_the_engine_unchanged(db):
    db.relate("  Alice ", "ACME", "Works_At")
    assert db.get_edges("Alice") == []
    assert db.get_edges("  Alice ")[0]["rel_type"] == "Works_At"
    assert db.get_edges("acme") == []


@pytest.mark.parametrize(
    "call, kind, words",
    [
        (lambda db: db.relate("alice", "acme", weight="high"), TypeError, "weight"),
        (lambda db: db.relate("alice", None), TypeError, "dst"),
        (lambda db: db.relate(None, "acme"), TypeError, "src"),
        (lambda db: db.get_edges(None), TypeError, "entity"),
        (lambda db: db.search_entities(pattern=3), TypeError, "pattern"),
        (lambda db: db.search_entities(limit=-1), OverflowError, ""),
        (lambda db: db.search_entities(limit=1.5), TypeError, "limit"),
        (lambda db: db.link_memory_entity("m1", None), TypeError, "entity_name"),
        (lambda db: db.backfill_memory_entities(1), TypeError, ""),
    ],
)
def test_argument_errors(db, call, kind, words):
    with pytest.raises(kind) as info:
        call(db)
    assert words in str(info.value)
    assert tuples(db, "SELECT COUNT(*) FROM oplog") == [(0,)]


def test_nan_weight_is_refused(db):
    with pytest.raises(RuntimeError, match="^invalid input: weight is not a number$"):
        db.relate("a", "b", weight=math.nan)
    assert db.get_edges("a") == []


def test_infinite_weight_round_trips(db):
    db.relate("a", "b", weight=math.inf)
    assert db.get_edges("a")[0]["weight"] == math.inf
    assert tuples(db, "SELECT json_type(payload, '$.weight') FROM oplog") == [("null",)]


def test_get_edges_lists_both_directions_and_exact_names_only(db):
    forward = db.relate("Alice Smith", "Acme", "works_at", 0.8)
    backward = db.relate("Acme", "Alice Smith", "works_at", 0.5)
    assert sorted(e["edge_id"] for e in db.get_edges("Alice Smith")) == sorted([forward, backward])
    assert db.get_edges("alice smith") == []
    assert db.get_edges("nobody") == []


def test_search_entities_filters_and_limits(db):
    db._conn.executescript(
        "INSERT INTO entities (name, entity_type, first_seen, last_seen) VALUES "
        "('Acme', 'organization', 0, 50), ('Zacharias', 'person', 0, 40), "
        "('abc', 'tech', 0, 30), ('Bob', 'person', 0, 60);")
    names = lambda found: [e["name"] for e in found]  # noqa: E731
    assert names(db.search_entities()) == ["Bob", "Acme", "Zacharias", "abc"]
    assert names(db.search_entities("ac")) == ["Acme", "Zacharias"]
    assert names(db.search_entities("a_c")) == ["abc"]
    assert names(db.search_entities(entity_type="person")) == ["Bob", "Zacharias"]
    assert names(db.search_entities("b", "person")) == ["Bob"]
    assert names(db.search_entities(limit=1)) == ["Bob"]
    assert db.search_entities(limit=0) == []
    assert len(db.search_entities(limit=2**64 - 1)) == 4


def test_search_entities_default_limit_is_20(db):
    for i in range(25):
        db.relate(f"node{i:02d}", "hub")
    assert len(db.search_entities()) == 20
    assert len(db.search_entities(limit=30)) == 26


def test_link_memory_entity_returns_none_and_logs_nothing(db):
    assert db.link_memory_entity("no-such-memory", "Nobody") is None
    assert db.link_memory_entity("no-such-memory", "Nobody") is None
    assert links(db) == [("no-such-memory", "Nobody")]
    assert tuples(db, "SELECT COUNT(*) FROM oplog") == [(0,)]
    assert db.stats()["graph_index_entities"] == 1


def test_backfill_links_memories_to_the_entities_their_text_names(db):
    assert db.backfill_memory_entities() == 0
    db._conn.executescript(
        "INSERT INTO entities (name, first_seen, last_seen) VALUES "
        "('New York', 0, 0), ('York', 0, 0), ('---', 0, 0);")
    add_memory(db, "m1", "I love new york.")
    add_memory(db, "m2", "York again", status="tombstoned")
    assert db.backfill_memory_entities() == 2
    assert links(db) == [("m1", "New York"), ("m1", "York")]
    assert db.backfill_memory_entities() == 2
    assert links(db) == [("m1", "New York"), ("m1", "York")]


def test_relate_links_memories_that_mention_either_end(db):
    add_memory(db, "m1", "Alice joined ACME.")
    add_memory(db, "m2", "Malice is not alice's name")
    db.relate("Alice", "Acme", "works_at")
    assert links(db) == [("m1", "Acme"), ("m1", "Alice")]


def test_backfill_on_an_encrypted_database_reads_decrypted_text(db_path):
    handle = QuorbinDB(db_path, embedding_dim=4, encryption_key=bytes(range(32)))
    try:
        if hasattr(handle, "record"):
            rid = handle.record("Alice met Bob at Acme", embedding=[1.0, 0.0, 0.0, 0.0])
            handle.relate("Alice", "Bob", "knows")
            assert links(handle) == [(rid, "Alice"), (rid, "Bob")]
            handle._conn.execute(
                "INSERT INTO entities (name, first_seen, last_seen) VALUES ('Acme', 0, 0)")
            assert handle.backfill_memory_entities() == 3
            assert links(handle) == [(rid, "Acme"), (rid, "Alice"), (rid, "Bob")]
        # A stored text that does not decrypt is left out; the rest is linked.
        add_memory(handle, "clear", "Alice in clear text")
        handle._conn.execute(
            "INSERT OR IGNORE INTO entities (name, first_seen, last_seen) VALUES ('Alice', 0, 0)")
        handle._conn.execute("DELETE FROM memory_entities")
        if hasattr(handle, "record"):
            assert handle.backfill_memory_entities() == 3
            assert links(handle) == [(rid, "Acme"), (rid, "Alice"), (rid, "Bob")]
        else:
            assert handle.backfill_memory_entities() == 0
            assert links(handle) == []
    finally:
        handle.close()


@pytest.mark.parametrize(
    "call",
    [
        lambda db: db.relate("a", "b"),
        lambda db: db.get_edges("a"),
        lambda db: db.search_entities(),
        lambda db: db.link_memory_entity("m", "a"),
        lambda db: db.backfill_memory_entities(),
    ],
)
def test_closed_instance(db_path, call):
    handle = QuorbinDB(db_path)
    handle.close()
    with pytest.raises(RuntimeError, match="^QuorbinDB is closed$"):
        call(handle)
