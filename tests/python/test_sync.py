"""Synchronisation methods: extract_ops_since, apply_ops, get_peer_watermark,
set_peer_watermark, and the op dict that travels between engines."""

import math
import time

import pytest

from conftest import CLOSED, DIM, assert_published, scalar, vec
from quorbindb import QuorbinDB

OP_KEYS = ["op_id", "op_type", "timestamp", "target_rid", "payload", "actor_id", "hlc",
           "embedding_hash", "origin_actor"]


def open_db(path, key=None):
    return QuorbinDB(str(path), embedding_dim=DIM, encryption_key=key)


@pytest.fixture
def pair(tmp_path):
    a = open_db(tmp_path / "a.db")
    b = open_db(tmp_path / "b.db")
    yield a, b
    a.close()
    b.close()


def sync(src, dst, limit=1000):
    """One direction, src to dst, by the watermark dst keeps for src; returns
    the op ids applied."""
    applied = []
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
        result = dst.apply_ops(ops)
        assert result["ops_skipped"] == 0
        applied.extend(op["op_id"] for op in ops)
        dst.set_peer_watermark(src.actor_id, ops[-1]["hlc"], ops[-1]["op_id"])


def log_size(db):
    return scalar(db, "SELECT COUNT(*) FROM oplog")


def physical_ms(hlc):
    return int.from_bytes(bytes(hlc[:8]), "big")


def stamp(physical, logical=0, node=7):
    return physical.to_bytes(8, "big") + logical.to_bytes(4, "big") + node.to_bytes(4, "big")


def now_ms():
    return int(time.time() * 1000)


def peer_op(op_id, **fields):
    op = {"op_id": op_id, "op_type": "think", "timestamp": time.time(), "target_rid": None,
          "payload": {"note": "peer"}, "actor_id": "peer", "hlc": stamp(now_ms()),
          "embedding_hash": None, "origin_actor": "peer"}
    op.update(fields)
    return op


# ---- surface ------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "name, signature",
    [
        ("extract_ops_since",
         "extract_ops_since($self, since_hlc=None, since_op_id=None, exclude_actor=None, limit=1000)"),
        ("apply_ops", "apply_ops($self, ops)"),
        ("get_peer_watermark", "get_peer_watermark($self, peer_actor)"),
        ("set_peer_watermark", "set_peer_watermark($self, peer_actor, hlc, op_id)"),
    ],
)
def test_published_signatures(name, signature):
    method = getattr(QuorbinDB, name)
    assert_published(method, signature)
    assert not method.__doc__


def test_sync_methods_sit_between_evict_and_rebuild_vec_index():
    names = [n for n in vars(QuorbinDB) if not n.startswith("_")]
    start = names.index("evict")
    assert names[start:start + 6] == ["evict", "extract_ops_since", "apply_ops",
                                      "get_peer_watermark", "set_peer_watermark",
                                      "rebuild_vec_index"]


def test_extracted_dicts_hold_nine_keys_in_order_without_local_rows(small):
    small.record("first memory", embedding=vec(1))
    small.record("second memory", embedding=vec(0, 1))
    assert scalar(small, "SELECT COUNT(*) FROM oplog WHERE op_type LIKE 'materialize%'") > 0
    ops = small.extract_ops_since()
    assert [op["op_type"] for op in ops] == ["record", "record"]
    for op in ops:
        assert list(op) == OP_KEYS
        assert isinstance(op["timestamp"], float)
        assert isinstance(op["hlc"], bytes) and len(op["hlc"]) == 16
        assert isinstance(op["embedding_hash"], bytes) and len(op["embedding_hash"]) == 32
        assert op["actor_id"] == op["origin_actor"] == small.actor_id
        assert isinstance(op["payload"], dict)
    assert ops[0]["hlc"] < ops[1]["hlc"]
    assert small.extract_ops_since(limit=0) == []


@pytest.mark.parametrize(
    "kwargs, name",
    [({"limit": None}, "limit"), ({"since_hlc": "abc"}, "since_hlc"),
     ({"since_op_id": 5}, "since_op_id"), ({"exclude_actor": b"x"}, "exclude_actor")],
)
def test_extract_argument_errors_name_the_argument(small, kwargs, name):
    with pytest.raises(TypeError, match=f"argument '{name}'"):
        small.extract_ops_since(**kwargs)


def test_extract_refuses_a_negative_limit(small):
    with pytest.raises(OverflowError):
        small.extract_ops_since(limit=-1)


# ---- exchange -----------------------------------------------------------------------------------


def test_a_to_b_then_b_to_a_with_watermarks(pair):
    a, b = pair
    a_rids = [a.record(f"a says {i}", embedding=vec(1, i)) for i in range(3)]
    b_rid = b.record("b says hello", embedding=vec(0, 1))
    a_ops = [op["op_id"] for op in a.extract_ops_since()]
    b_ops = [op["op_id"] for op in b.extract_ops_since()]

    assert sync(a, b) == a_ops
    mark = b.get_peer_watermark(a.actor_id)
    assert mark == {"hlc": a.extract_ops_since()[-1]["hlc"], "op_id": a_ops[-1]}
    # B now holds A's records, but sends A only its own.
    assert sync(b, a) == b_ops
    assert a.get_peer_watermark(b.actor_id)["op_id"] == b_ops[-1]
    # Nothing new either way.
    assert sync(a, b) == [] and sync(b, a) == []

    targets = {op["target_rid"] for op in b.extract_ops_since()}
    assert set(a_rids) | {b_rid} == targets
    assert {op["target_rid"] for op in a.extract_ops_since()} == targets


def test_applying_the_same_list_again_changes_nothing(pair):
    a, b = pair
    a.record("once", embedding=vec(1))
    a.record("twice", embedding=vec(0, 1))
    ops = a.extract_ops_since()
    assert b.apply_ops(ops) == {"ops_applied": 2, "ops_skipped": 0}
    rows = log_size(b)
    assert b.apply_ops(ops) == {"ops_applied": 0, "ops_skipped": 2}
    assert log_size(b) == rows
    # Back to their own engine: all known there.
    assert a.apply_ops(ops) == {"ops_applied": 0, "ops_skipped": 2}


def test_exclude_actor_leaves_out_the_receivers_own_records(pair):
    a, b = pair
    b.record("b's own", embedding=vec(1))
    a.apply_ops(b.extract_ops_since())
    a.record("a's own", embedding=vec(0, 1))
    everything = a.extract_ops_since()
    assert {op["origin_actor"] for op in everything} == {a.actor_id, b.actor_id}
    for_b = a.extract_ops_since(exclude_actor=b.actor_id)
    assert [op["origin_actor"] for op in for_b] == [a.actor_id]


def test_receivers_next_stamp_is_above_everything_applied(pair):
    a, b = pair
    a.record("from a", embedding=vec(1))
    ahead = peer_op("ahead", hlc=stamp(now_ms() + 120_000, logical=9))
    ops = a.extract_ops_since() + [ahead]
    b.apply_ops(ops)
    b.record("local after the merge", embedding=vec(0, 1))
    own = b.extract_ops_since(exclude_actor=a.actor_id)
    own = [op for op in own if op["origin_actor"] == b.actor_id]
    assert own and all(op["hlc"] > max(o["hlc"] for o in ops) for op in own)


@pytest.mark.parametrize("limit", [1, 2, 5])
def test_paged_sync_by_limit_gives_every_record_once(pair, limit):
    a, b = pair
    for i in range(7):
        a.record(f"memory {i}", embedding=vec(1, i))
    # Records with equal stamps must not be lost at a page edge.
    same = stamp(now_ms() - 1000, logical=3)
    a.apply_ops([peer_op(f"same-{i}", hlc=same) for i in range(3)])
    expected = [op["op_id"] for op in a.extract_ops_since(exclude_actor=b.actor_id)]
    applied = sync(a, b, limit=limit)
    assert applied == expected
    assert len(set(applied)) == len(applied) == 10


# ---- malformed records --------------------------------------------------------------------------


def without(key):
    return lambda op: op.pop(key)


def setting(key, value):
    return lambda op: op.__setitem__(key, value)


MALFORMED = [
    # Missing keys and values of the wrong type, refused while the dicts are read.
    ("no_op_id", without("op_id"), ValueError, "^Each op must have 'op_id'$"),
    ("no_op_type", without("op_type"), ValueError, "^Each op must have 'op_type'$"),
    ("no_timestamp", without("timestamp"), ValueError, "^Each op must have 'timestamp'$"),
    ("no_actor", without("actor_id"), ValueError, "^Each op must have 'actor_id'$"),
    ("no_hlc", without("hlc"), ValueError, "^Each op must have 'hlc'$"),
    ("no_origin", without("origin_actor"), ValueError, "^Each op must have 'origin_actor'$"),
    ("op_id_none", setting("op_id", None), TypeError, None),
    ("timestamp_text", setting("timestamp", "now"), TypeError, None),
    ("hlc_str", setting("hlc", "abc"), TypeError, "Can't extract `str` to `Vec`"),
    ("hlc_element_range", setting("hlc", [256] * 16), OverflowError, None),
    ("hash_str", setting("embedding_hash", "x" * 32), TypeError, None),
    ("payload_bad_key", setting("payload", {1: "x"}), TypeError, None),
    # Records the engine refuses, by position and field.
    ("hlc_8_bytes", setting("hlc", bytes(8)), ValueError, r"ops\[1\]: 'hlc'"),
    ("hlc_17_bytes", setting("hlc", bytes(17)), ValueError, r"ops\[1\]: 'hlc'"),
    ("hlc_empty", setting("hlc", b""), ValueError, r"ops\[1\]: 'hlc'"),
    ("hlc_far_future", lambda op: op.__setitem__("hlc", stamp(now_ms() + 3_600_000)),
     ValueError, r"ops\[1\]: 'hlc' is \d+ ms ahead"),
    ("hash_5_bytes", setting("embedding_hash", bytes(5)), ValueError,
     r"ops\[1\]: 'embedding_hash'"),
    ("payload_list", setting("payload", [1, 2]), ValueError, r"ops\[1\]: 'payload'"),
    ("payload_text", setting("payload", "text"), ValueError, r"ops\[1\]: 'payload'"),
    ("payload_number", setting("payload", 3.5), ValueError, r"ops\[1\]: 'payload'"),
    ("timestamp_nan", setting("timestamp", math.nan), ValueError, r"ops\[1\]: 'timestamp'"),
    ("op_id_surrogate", setting("op_id", "id\ud800"), ValueError, r"ops\[1\]: 'op_id'"),
    ("actor_surrogate", setting("actor_id", "\udfff"), ValueError, r"ops\[1\]: 'actor_id'"),
    ("target_surrogate", setting("target_rid", "r\ud800"), ValueError, r"ops\[1\]: 'target_rid'"),
    ("payload_surrogate", setting("payload", {"note": ["x\ud800"]}), ValueError,
     r"^ops\[1\]: 'payload' holds text that is not valid UTF-8$"),
    ("payload_key_surrogate", setting("payload", {"\udfff": 1}), ValueError,
     r"^ops\[1\]: 'payload' holds text that is not valid UTF-8$"),
]


@pytest.mark.parametrize("spoil, error, message", [c[1:] for c in MALFORMED],
                         ids=[c[0] for c in MALFORMED])
def test_a_malformed_record_applies_nothing_and_leaves_the_clock(small, spoil, error, message):
    rows = log_size(small)
    # The good record first: merging it would carry the clock two minutes ahead.
    ahead = now_ms() + 120_000
    good = peer_op("good", hlc=stamp(ahead))
    bad = peer_op("bad")
    spoil(bad)
    with pytest.raises(error, match=message):
        small.apply_ops([good, bad])
    assert log_size(small) == rows
    small.record("after the refusal", embedding=vec(1))
    assert physical_ms(small.extract_ops_since()[-1]["hlc"]) < ahead


def test_optional_keys_default_and_extra_keys_are_ignored(small):
    assert small.apply_ops([]) == {"ops_applied": 0, "ops_skipped": 0}
    no_payload = peer_op("p1")
    del no_payload["payload"]
    null_payload = peer_op("p2", payload=None, target_rid=None)
    extra = peer_op("p3", unexpected="ignored")
    del extra["target_rid"], extra["embedding_hash"]
    assert small.apply_ops([no_payload, null_payload, extra])["ops_applied"] == 3
    stored = dict(zip(["p1", "p2"], [scalar(small, "SELECT payload FROM oplog WHERE op_id = ?",
                                            (i,)) for i in ["p1", "p2"]]))
    assert stored == {"p1": "{}", "p2": "null"}
    assert scalar(small, "SELECT applied FROM oplog WHERE op_id = 'p3'") == 1


@pytest.mark.parametrize("ops", ["abc", [1], [{"op_id": "x"}, "y"], 5])
def test_ops_must_be_a_sequence_of_dicts(small, ops):
    with pytest.raises(TypeError, match="argument 'ops'"):
        small.apply_ops(ops)


def test_closed_instance_refuses_before_reading_op_dicts(db_path):
    handle = QuorbinDB(db_path, embedding_dim=DIM)
    handle.close()
    with pytest.raises(RuntimeError, match=f"^{CLOSED}$"):
        handle.apply_ops([{}])
    with pytest.raises(RuntimeError, match=f"^{CLOSED}$"):
        handle.extract_ops_since()
    with pytest.raises(RuntimeError, match=f"^{CLOSED}$"):
        handle.get_peer_watermark("p")


# ---- watermarks ---------------------------------------------------------------------------------


def test_watermark_round_trip_and_replacement(small):
    assert small.get_peer_watermark("peer") is None
    small.set_peer_watermark("peer", stamp(5), "op-1")
    assert small.get_peer_watermark("peer") == {"hlc": stamp(5), "op_id": "op-1"}
    # Any length is kept as given, and a later set replaces the whole row.
    small.set_peer_watermark("peer", bytearray(b"\x01\x02"), "op-0")
    assert small.get_peer_watermark("peer") == {"hlc": b"\x01\x02", "op_id": "op-0"}
    assert list(small.get_peer_watermark("peer")) == ["hlc", "op_id"]
    small.set_peer_watermark("other", b"", "op")
    assert small.get_peer_watermark("other") == {"hlc": b"", "op_id": "op"}
    # Watermarks are local bookkeeping: no log row.
    assert scalar(small, "SELECT COUNT(*) FROM oplog WHERE op_type NOT LIKE 'materialize%'") == 0


def test_set_peer_watermark_argument_errors(small):
    with pytest.raises(TypeError, match="argument 'hlc'"):
        small.set_peer_watermark("peer", "abc", "op")
    with pytest.raises(OverflowError):
        small.set_peer_watermark("peer", [300], "op")


# ---- encryption ---------------------------------------------------------------------------------


def test_encrypted_engines_exchange_clear_payloads_and_seal_what_they_store(tmp_path):
    a = open_db(tmp_path / "a.db", key=bytes(range(32)))
    b = open_db(tmp_path / "b.db", key=bytes(range(1, 33)))
    try:
        a.record("a secret about tea", embedding=vec(1), metadata={"topic": "tea"})
        ops = a.extract_ops_since()
        assert ops[0]["payload"]["text"] == "a secret about tea"
        assert ops[0]["payload"]["metadata"] == {"topic": "tea"}
        assert b.apply_ops(ops)["ops_applied"] == 1
        stored = scalar(b, "SELECT payload FROM oplog WHERE op_id = ?", (ops[0]["op_id"],))
        assert "secret" not in stored and "tea" not in stored
        assert b.extract_ops_since()[0]["payload"] == ops[0]["payload"]
    finally:
        a.close()
        b.close()


SHAPED = [{"$sealed": "abc"}, {"$sealed": ["abc"]}, {"$sealed": [{"$sealed": "abc"}]},
          {"$sealed": None}]


@pytest.mark.parametrize("key", [None, bytes(range(32))], ids=["plain", "keyed"])
def test_values_shaped_like_sealed_fields_travel_as_sent(tmp_path, key):
    e = open_db(tmp_path / "e.db", key=key)
    peer = open_db(tmp_path / "peer.db", key=None if key else bytes(range(32)))
    try:
        payload = {"x": SHAPED[0], "text": SHAPED[1], "n": {"deep": SHAPED[2]}, "m": SHAPED[3]}
        e._log_op("think", None, payload)
        e._log_op("record", None, payload)
        context = {"summary": SHAPED[0], "x": SHAPED[1]}
        upsert = {"pattern_id": "p1", "pattern_type": "cooccurrence", "description": "d",
                  "context": context}
        received = dict(e.extract_ops_since()[0], op_id="from-peer", op_type="pattern_upsert",
                        payload=upsert)
        assert e.apply_ops([received])["ops_applied"] == 1
        ops = e.extract_ops_since()
        sent = {"think": payload, "record": payload, "pattern_upsert": upsert}
        assert {op["op_type"]: op["payload"] for op in ops} == sent
        assert e.get_patterns()[0]["context"] == context
        # A peer of the other kind stores them and forwards them unchanged.
        assert peer.apply_ops(ops)["ops_applied"] == 3
        assert {op["op_type"]: op["payload"] for op in peer.extract_ops_since()} == sent
    finally:
        e.close()
        peer.close()
