"""Shared fixtures and helpers of the Python tests.

The helpers are imported by name (``from conftest import DIM, vec``): pytest puts
this folder on the import path for the tests in it.
"""

import inspect
import time

import pytest

from quorbindb import QuorbinDB

# The dimension of the small databases that tests fill with hand-made vectors.
DIM = 4

CLOSED = "QuorbinDB is closed"
NO_EMBEDDER = "No embedder configured. Pass an embedder to QuorbinDB() or call set_embedder()."


# ---- vectors ------------------------------------------------------------------------------------


def vec(*values):
    """The given leading values as floats, padded with zeros to DIM."""
    return [float(v) for v in values] + [0.0] * (DIM - len(values))


def unit(slot):
    """The unit vector of DIM values along axis `slot`."""
    return [1.0 if i == slot else 0.0 for i in range(DIM)]


# ---- embedders ----------------------------------------------------------------------------------


class FakeEmbedder:
    """A Python embedder that keeps every text it is asked for, in order.

    A text in `table` gets its vector from there; any other text gets `default`
    when one is given, else the unit vector chosen by the sum of its UTF-8 bytes.
    """

    def __init__(self, table=None, default=None):
        self.table = dict(table or {})
        self.default = default
        self.texts = []

    def encode(self, text):
        self.texts.append(text)
        if text in self.table:
            return list(self.table[text])
        if self.default is not None:
            return list(self.default)
        return unit(sum(text.encode()) % DIM)


class FailingEmbedder:
    """An embedder whose encode always raises LookupError("embedder down")."""

    def __init__(self):
        self.calls = 0

    def encode(self, text):
        self.calls += 1
        raise LookupError("embedder down")


def assert_closed_before_embedding(db, embedder, call):
    """Once `db` is closed, `call(db)` raises RuntimeError CLOSED without asking
    `embedder` for anything."""
    db.close()
    with pytest.raises(RuntimeError) as info:
        call(db)
    assert str(info.value) == CLOSED
    assert embedder.texts == []


# ---- published signatures -----------------------------------------------------------------------


def published_signature(text):
    """The inspect.Signature a published text signature stands for."""
    params = text[text.index("("):].replace("$self", "self, /")
    namespace = {}
    exec(f"def f{params}: pass", namespace)
    return inspect.signature(namespace["f"])


def assert_published(member, text):
    """`member` publishes the text signature `text` ("name(...)"), and inspect reads it."""
    assert member.__text_signature__ == text[text.index("("):]
    assert inspect.signature(member) == published_signature(text)


# ---- reading through the pass-through -----------------------------------------------------------


def column(db, sql, params=None):
    """The first value of every result row."""
    return [next(iter(row.values())) for row in db._conn.execute(sql, params).fetchall()]


def scalar(db, sql, params=None):
    """The first value of the first result row, or None when there is no row."""
    row = db._conn.execute(sql, params).fetchone()
    return None if row is None else next(iter(row.values()))


def tuples(db, sql, params=None):
    """Result rows as tuples, in column order."""
    return [tuple(row.values()) for row in db._conn.execute(sql, params).fetchall()]


def insert_memory(db, rid, at=None, **columns):
    """A memory row written through the pass-through, every column settable; its
    three timestamps are `at` (now when not given) unless given as columns."""
    stamp = time.time() if at is None else at
    row = {"rid": rid, "text": "note", "created_at": stamp, "updated_at": stamp,
           "last_access": stamp}
    row.update(columns)
    names = ", ".join(row)
    marks = ", ".join("?" for _ in row)
    db._conn.execute(f"INSERT INTO memories ({names}) VALUES ({marks})", tuple(row.values()))


# ---- fixtures -----------------------------------------------------------------------------------


@pytest.fixture
def db_path(tmp_path):
    """A path for a new database file in a fresh folder."""
    return str(tmp_path / "test.db")


@pytest.fixture
def db(db_path):
    """An open database (default dimension, no embedder), closed afterwards."""
    handle = QuorbinDB(db_path)
    yield handle
    handle.close()


@pytest.fixture
def small(db_path):
    """A database of dimension DIM without an embedder."""
    handle = QuorbinDB(db_path, embedding_dim=DIM)
    yield handle
    handle.close()


@pytest.fixture
def embedder():
    """The Python embedder of `mdb`; a test file may teach it vectors by overriding this."""
    return FakeEmbedder()


@pytest.fixture
def mdb(db_path, embedder):
    """A database of dimension DIM embedding through a Python embedder."""
    handle = QuorbinDB(db_path, embedding_dim=DIM, embedder=embedder)
    yield handle
    handle.close()
