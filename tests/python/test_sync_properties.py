"""Properties of apply_ops under arbitrary op dicts: any list either applies or
raises one of the documented exception types, never takes the interpreter
down, and a refused list stores nothing; a well-formed record reads back from
extract_ops_since as it was given."""

import time

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from conftest import DIM, scalar
from quorbindb import QuorbinDB
from test_properties import DOCUMENTED, anything, clean_text, finite, json_value

SETTINGS = settings(max_examples=150, deadline=None, database=None,
                    suppress_health_check=[HealthCheck.function_scoped_fixture,
                                           HealthCheck.too_slow])

NOW_MS = int(time.time() * 1000)


def stamp_of(physical, logical, node):
    return physical.to_bytes(8, "big") + logical.to_bytes(4, "big") + node.to_bytes(4, "big")


# Stamps from the epoch up to the moment the tests started: never too far ahead.
stamps = st.builds(stamp_of, st.integers(0, NOW_MS), st.integers(0, 2**32 - 1),
                   st.integers(0, 2**32 - 1))
payloads = st.none() | st.dictionaries(clean_text, json_value, max_size=4)

well_formed = st.fixed_dictionaries({
    "op_id": st.uuids().map(str) | clean_text, "op_type": clean_text, "timestamp": finite,
    "target_rid": st.none() | clean_text, "payload": payloads, "actor_id": clean_text,
    "hlc": stamps, "embedding_hash": st.none() | st.binary(min_size=32, max_size=32),
    "origin_actor": clean_text,
})

# Per key: the well-formed value, a near miss, or anything at all.
NEAR_MISSES = {
    "hlc": st.binary(max_size=20) | st.lists(st.integers(-5, 300), max_size=17)
    | st.builds(stamp_of, st.integers(NOW_MS, 2**64 - 1), st.just(0), st.just(0)),
    "embedding_hash": st.binary(max_size=40) | st.text(max_size=4),
    "payload": anything,
    "timestamp": st.floats() | st.integers() | st.text(max_size=3),
}


@st.composite
def spoiled(draw):
    """A well-formed op with one or two keys dropped or given another value."""
    op = dict(draw(well_formed))
    for key in draw(st.lists(st.sampled_from(sorted(op)), min_size=1, max_size=2, unique=True)):
        how = draw(st.sampled_from(["drop", "anything", "near miss"]), label=f"{key} how")
        if how == "drop":
            del op[key]
        elif how == "anything":
            op[key] = draw(anything, label=key)
        else:
            op[key] = draw(NEAR_MISSES.get(key, anything), label=key)
    return op


@pytest.fixture
def engine(tmp_path):
    db = QuorbinDB(str(tmp_path / "sync-props.db"), embedding_dim=DIM)
    yield db
    db.close()


@SETTINGS
@given(ops=st.lists(spoiled() | well_formed, min_size=1, max_size=4))
def test_arbitrary_op_dicts_apply_or_raise_documented_errors_storing_nothing(engine, ops):
    rows = scalar(engine, "SELECT COUNT(*) FROM oplog")
    try:
        result = engine.apply_ops(ops)
    except (ValueError, TypeError, OverflowError):
        # Refused while reading or checking the list: nothing of it stored.
        assert scalar(engine, "SELECT COUNT(*) FROM oplog") == rows
    except DOCUMENTED:
        pass
    else:
        assert result["ops_applied"] + result["ops_skipped"] == len(ops)
    assert engine.stats()["operations"] >= 0


@SETTINGS
@given(op=well_formed)
def test_a_well_formed_record_reads_back_as_given(engine, op):
    result = engine.apply_ops([op])
    got = [o for o in engine.extract_ops_since(limit=10**6) if o["op_id"] == op["op_id"]]
    # SQLite's LIKE folds ASCII case only, as bytes.lower() does.
    if op["op_type"].encode()[:12].lower() == b"materialize_":
        # Local-only types are stored but never sent on.
        assert got == []
        return
    assert len(got) == 1
    if result["ops_applied"] == 1:
        assert got[0] == op
