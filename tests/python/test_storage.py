"""Storage-tier and index-rebuild methods: archive, hydrate, evict,
rebuild_vec_index and rebuild_graph_index."""

import random
import struct
import time

import pytest

from conftest import DIM, assert_published, column, scalar, unit
from quorbindb import QuorbinDB

ZSTD_MAGIC = b"\x28\xb5\x2f\xfd"


@pytest.fixture(params=[False, True], ids=["plain", "encrypted"])
def tiered(request, db_path):
    key = bytes(range(32)) if request.param else None
    handle = QuorbinDB(db_path, embedding_dim=DIM, encryption_key=key)
    yield handle
    handle.close()


def tier(db, rid):
    return scalar(db, "SELECT storage_tier FROM memories WHERE rid = ?", (rid,))


def blob(db, rid):
    return scalar(db, "SELECT embedding FROM memories WHERE rid = ?", (rid,))


@pytest.mark.parametrize(
    "name, signature",
    [
        ("archive", "archive($self, rid)"),
        ("hydrate", "hydrate($self, rid)"),
        ("evict", "evict($self, max_active)"),
        ("rebuild_vec_index", "rebuild_vec_index($self)"),
        ("rebuild_graph_index", "rebuild_graph_index($self)"),
    ],
)
def test_published_signatures(name, signature):
    method = getattr(QuorbinDB, name)
    # The whole signature, "self" first, as inspect reads it.
    assert_published(method, signature)
    assert not method.__doc__


def test_tier_round_trip_is_bit_exact(tiered):
    vector = [-0.0, 1e-45, 3.4028234663852886e38, 0.1]
    rid = tiered.record("a vector with awkward bits", embedding=vector)
    hot = blob(tiered, rid)
    if not tiered.is_encrypted:
        assert hot == struct.pack("<4f", *vector)

    assert tiered.archive(rid) is True
    assert tier(tiered, rid) == "cold"
    cold = blob(tiered, rid)
    assert cold != hot
    if not tiered.is_encrypted:
        assert cold.startswith(ZSTD_MAGIC)
    assert tiered.get(rid)["storage_tier"] == "cold"

    assert tiered.hydrate(rid) is True
    assert tier(tiered, rid) == "hot"
    restored = blob(tiered, rid)
    if tiered.is_encrypted:
        # A fresh nonce: different ciphertext of the same bytes, which the
        # index rebuild below decodes back into the one searchable vector.
        assert restored != hot
    else:
        assert restored == hot
    assert tiered.rebuild_vec_index() == 1


def test_cold_memories_leave_the_vector_index_and_come_back(tiered):
    target = tiered.record("the target", embedding=[1, 0, 0, 0])
    tiered.record("another", embedding=[0, 1, 0, 0])
    assert tiered.rebuild_vec_index() == 2

    assert tiered.archive(target) is True
    # The index built from the table holds hot rows only.
    assert tiered.rebuild_vec_index() == 1
    # Still listed: the tier changes only the embedding.
    assert target in [m["rid"] for m in tiered.list_memories()["memories"]]

    assert tiered.hydrate(target) is True
    assert tiered.rebuild_vec_index() == 2


def test_moves_that_find_nothing_return_false(small):
    rid = small.record("x", embedding=[1, 2, 3, 4])
    assert small.archive("no-such-rid") is False
    assert small.hydrate(rid) is False
    assert small.archive(rid) is True
    assert small.archive(rid) is False
    assert small.hydrate(rid) is True
    assert small.hydrate(rid) is False


def test_moves_are_logged(small):
    rid = small.record("x", embedding=[1, 2, 3, 4])
    small.archive(rid)
    small.hydrate(rid)
    rows = small._conn.execute(
        "SELECT op_type, target_rid, payload FROM oplog WHERE op_type IN ('archive', 'hydrate') "
        "ORDER BY hlc").fetchall()
    assert [(r["op_type"], r["target_rid"]) for r in rows] == [("archive", rid), ("hydrate", rid)]
    assert all(r["payload"].startswith('{"rid":"') for r in rows)


def test_hydrating_a_forgotten_memory_keeps_it_out_of_search(small):
    rid = small.record("gone", embedding=[1, 0, 0, 0])
    small.archive(rid)
    small.forget(rid)
    assert small.hydrate(rid) is True
    memory = small.get(rid)
    assert (memory["storage_tier"], memory["consolidation_status"]) == ("hot", "tombstoned")
    assert small.rebuild_vec_index() == 0


def test_evict_archives_the_lowest_scored_first(small):
    now = time.time()
    rids = {}
    # name: (importance, seconds since last access and creation, half-life)
    setup = {"fresh": (1.0, 0, 604800.0), "week": (0.5, 7 * 86400, 7 * 86400),
             "month": (0.2, 30 * 86400, 86400)}
    for i, (name, (importance, age, half_life)) in enumerate(setup.items()):
        rid = small.record(name, importance=importance, embedding=[i + 1, 1, 0, 0])
        small._conn.execute("UPDATE memories SET last_access = ?, created_at = ?, half_life = ? "
                            "WHERE rid = ?", (now - age, now - age, half_life, rid))
        rids[name] = rid

    assert small.evict(3) == []
    assert small.evict(1) == [rids["month"], rids["week"]]
    assert tier(small, rids["fresh"]) == "hot"
    assert small.evict(0) == [rids["fresh"]]
    assert small.evict(0) == []


# ---- memories without a vector ------------------------------------------------------------------

# The receiver's built-in embedder (dimension 64) makes another vector for
# this text than the sender's own model did, so the received memory has none.
RECEIVED_TEXT = "met Ada at the harbour"
SENDERS_VECTOR = [1.0] + [0.0] * 63


@pytest.fixture(params=[False, True], ids=["plain", "encrypted"])
def received(request, tmp_path):
    """A receiver holding two memories of its own and, least important of
    the three, one received from a peer whose embedder differs."""
    key = bytes(range(32)) if request.param else None
    sender = QuorbinDB(str(tmp_path / "sender.db"), embedding_dim=64, encryption_key=key)
    receiver = QuorbinDB(str(tmp_path / "receiver.db"), embedding_dim=64, encryption_key=key)
    rid = sender.record(RECEIVED_TEXT, embedding=SENDERS_VECTOR, importance=0.05)
    receiver.apply_ops(sender.extract_ops_since())
    sender.close()
    assert scalar(receiver, "SELECT embedding IS NULL FROM memories WHERE rid = ?", (rid,)) == 1
    own = [receiver.record_text(f"harbour note {i}", importance=0.9) for i in range(2)]
    yield receiver, rid, own
    receiver.close()


def test_evict_moves_a_received_memory_without_a_vector(received):
    db, rid, own = received
    assert db.evict(2) == [rid]
    assert tier(db, rid) == "cold"
    assert blob(db, rid) is None
    assert db.get(rid)["storage_tier"] == "cold"
    # The others are still found, and the moved memory still listed.
    assert {r["rid"] for r in db.recall_text("harbour note", 5)} >= set(own)
    assert rid in {m["rid"] for m in db.list_memories()["memories"]}
    assert db.evict(0) == own
    assert db.hydrate(rid) is True
    assert tier(db, rid) == "hot"
    assert blob(db, rid) is None


def test_archive_and_hydrate_move_a_received_memory_without_a_vector(received):
    db, rid, own = received
    assert db.archive(rid) is True
    assert db.archive(rid) is False
    assert blob(db, rid) is None
    assert db.hydrate(rid) is True
    assert db.hydrate(rid) is False
    assert blob(db, rid) is None
    assert column(db, "SELECT op_type FROM oplog WHERE target_rid = ? AND op_type IN "
                      "('archive', 'hydrate') ORDER BY rowid", (rid,)) == ["archive", "hydrate"]
    # The index built at the next open leaves it out as before.
    assert db.rebuild_vec_index() == len(own)
    assert db.get(rid)["text"] == RECEIVED_TEXT


def test_rebuilds_report_what_the_new_index_holds(small):
    assert small.rebuild_vec_index() == 0
    assert small.rebuild_graph_index() == 0
    small.record("a", embedding=[1, 0, 0, 0])
    small.record("b", embedding=[0, 1, 0, 0])
    small.relate("Alice", "Acme", "works_at")
    assert small.rebuild_vec_index() == 2
    assert small.rebuild_graph_index() == 2
    # Rows changed behind the engine's back show up only after a rebuild.
    small._conn.execute("INSERT INTO entities (name, first_seen, last_seen) VALUES ('Zed', 0, 0)")
    assert small.rebuild_graph_index() == 3


@pytest.mark.parametrize(
    "call, error, name",
    [
        (lambda db: db.evict(-1), OverflowError, None),
        (lambda db: db.evict("x"), TypeError, "max_active"),
        (lambda db: db.evict(1.0), TypeError, "max_active"),
        (lambda db: db.archive(None), TypeError, "rid"),
        (lambda db: db.hydrate(b"rid"), TypeError, "rid"),
        (lambda db: db.rebuild_vec_index(1), TypeError, None),
    ],
)
def test_argument_errors(small, call, error, name):
    with pytest.raises(error) as err:
        call(small)
    if name:
        assert name in str(err.value)


def test_closed_instance(db_path):
    db = QuorbinDB(db_path, embedding_dim=DIM)
    db.close()
    # Arguments are converted before the closed check.
    with pytest.raises(TypeError, match="max_active"):
        db.evict("x")
    for call in (lambda: db.archive("r"), lambda: db.hydrate("r"), lambda: db.evict(1),
                 lambda: db.rebuild_vec_index(), lambda: db.rebuild_graph_index()):
        with pytest.raises(RuntimeError, match="^QuorbinDB is closed$"):
            call()


# ---- vector search after deletions ------------------------------------------------------------


def test_memories_recorded_after_every_indexed_one_was_forgotten_are_found(db_path, monkeypatch):
    # A list of one entry drains on every change: the snapshot loses its
    # last live node before the new ones are linked into it.
    monkeypatch.setenv("QUORBINDB_DELTA_MAX", "1")
    first = QuorbinDB(db_path, embedding_dim=DIM)
    a = first.record("A", embedding=unit(0))
    b = first.record("B", embedding=unit(1))
    first.close()
    db = QuorbinDB(db_path, embedding_dim=DIM)
    db.forget(a)
    db.forget(b)
    c = db.record("C", embedding=unit(2))
    d = db.record("D", embedding=unit(3))
    hits = [r["rid"] for r in db.recall(query_embedding=unit(2), top_k=5, skip_reinforce=True)]
    assert hits[0] == c
    assert set(hits) == {c, d}
    db.close()


SPREAD_DIM = 16


def spread_vectors(count, seed):
    rng = random.Random(seed)
    return [[rng.gauss(0.0, 1.0) for _ in range(SPREAD_DIM)] for _ in range(count)]


def forget_all(db, rids):
    for rid in rids:
        db.forget(rid)


def evict_all(db, rids):
    assert len(db.evict(0)) == len(rids)


@pytest.mark.parametrize("old_count, remove", [(5, forget_all), (300, evict_all)],
                         ids=["forget", "evict"])
def test_new_memories_come_first_for_their_own_vectors_after_the_old_ones_left(
        db_path, old_count, remove):
    first = QuorbinDB(db_path, embedding_dim=SPREAD_DIM)
    old = [first.record(f"old {i}", embedding=v)
           for i, v in enumerate(spread_vectors(old_count, seed=1))]
    first.close()
    # Reopened, the old memories sit in the graph; removing them all and
    # recording past the list's capacity drains both into it.
    db = QuorbinDB(db_path, embedding_dim=SPREAD_DIM)
    remove(db, old)
    vectors = spread_vectors(300, seed=2)
    new = [db.record(f"new {i}", embedding=v) for i, v in enumerate(vectors)]
    for i in range(0, 300, 10):
        hits = db.recall(query_embedding=vectors[i], top_k=1, skip_reinforce=True)
        assert [h["rid"] for h in hits] == [new[i]], i
    db.close()
