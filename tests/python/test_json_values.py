"""Python values stored as JSON metadata, under arbitrary values.

A value either reads back in its JSON form (the model below) or is refused
with TypeError or ValueError; nothing else, whatever the nesting.
"""

import math

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from conftest import DIM
from quorbindb import QuorbinDB

I64_MAX = 2**63 - 1
U64_MAX = 2**64 - 1


def as_json(value):
    """What the metadata value reads back as."""
    if value is None or isinstance(value, bool):
        return value
    if isinstance(value, int):
        if -(2**63) <= value <= I64_MAX:
            return value
        try:
            # Beyond 64 bits, or above the signed range on the way back: a float.
            return float(value)
        except OverflowError:
            return str(value)
    if isinstance(value, float):
        return value if math.isfinite(value) else None
    if isinstance(value, str):
        return value
    if isinstance(value, list):
        return [as_json(v) for v in value]
    if isinstance(value, dict):
        return {k: as_json(v) for k, v in value.items()}
    return str(value)


def equal(a, b):
    if isinstance(a, float) and isinstance(b, float):
        return a == b and math.copysign(1, a) == math.copysign(1, b)
    if isinstance(a, list) and isinstance(b, list):
        return len(a) == len(b) and all(equal(x, y) for x, y in zip(a, b))
    if isinstance(a, dict) and isinstance(b, dict):
        return a.keys() == b.keys() and all(equal(a[k], b[k]) for k in a)
    return type(a) is type(b) and a == b


leaves = st.one_of(
    st.none(), st.booleans(), st.integers(), st.integers(-2**65, 2**65),
    st.integers(min_value=2**1030, max_value=2**1100), st.floats(), st.text(max_size=12),
    st.binary(max_size=6), st.tuples(st.integers(), st.text(max_size=3)),
    st.sampled_from([float("nan"), float("inf"), -0.0, U64_MAX, I64_MAX + 1, 10**400]),
)
values = st.recursive(
    leaves,
    lambda inner: st.lists(inner, max_size=4) | st.dictionaries(st.text(max_size=6), inner,
                                                                max_size=4),
    max_leaves=20,
)


@pytest.fixture
def db():
    handle = QuorbinDB(":memory:", embedding_dim=DIM)
    yield handle
    handle.close()


@settings(max_examples=150, deadline=None, database=None,
          suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(meta=st.dictionaries(st.text(max_size=8), values, max_size=5))
def test_metadata_reads_back_in_its_json_form(db, meta):
    try:
        rid = db.record("note", embedding=[1.0] + [0.0] * (DIM - 1), metadata=meta)
    except (TypeError, ValueError):
        return
    got = db.get(rid)["metadata"]
    assert equal(got, as_json(meta)), (got, meta)


@settings(max_examples=60, deadline=None, database=None,
          suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(key=st.one_of(st.integers(), st.floats(), st.tuples(st.integers()), st.none()),
       value=values)
def test_a_key_that_is_no_str_is_a_type_error(db, key, value):
    try:
        db.record("note", embedding=[1.0] + [0.0] * (DIM - 1), metadata={"ok": {key: value}})
    except TypeError:
        return
    raise AssertionError(f"accepted the key {key!r}")
