"""Embedder attachment (has_embedder, set_embedder, set_embedder_named) and the
embedding dispatch behind embed and the recording methods."""

import gc
import math

import numpy as np
import pytest

from conftest import NO_EMBEDDER, FakeEmbedder, assert_published
from quorbindb import QuorbinDB

PROBE = "__quorbindb_probe__"
PROBE_RAISED = (
    "embedder must implement encode(text: str) -> list[float] (calling "
    ".encode('__quorbindb_probe__') raised: {}). Hint: pass a sentence-transformers "
    "SentenceTransformer or any object with a compatible encode() method, OR use "
    "QuorbinDB.with_default(path) for the bundled embedder"
)
NON_NUMERIC = (
    "embedder.encode(text) must return list[float] or numpy.ndarray; got non-numeric. "
    "Common cause: passing a str (str.encode is a charset codec, not an embedder)."
)
NOT_EXCLUSIVE = (
    "set_embedder_named requires exclusive access to the engine; drop any ConnectionProxy / "
    "cloned QuorbinDB references before calling"
)


# What the recording embedder of these tests returns for every text.
FIXED = [0.5, -0.5, 0.25, 1.0]


def recording():
    """An embedder that returns FIXED and remembers every text it saw."""
    return FakeEmbedder(default=FIXED)


class ReturnsAs:
    def __init__(self, result):
        self.result = result

    def encode(self, text):
        return self.result


class ListOnly:
    """Not a sequence; converts only through tolist()."""

    def __init__(self, result):
        self.result = result

    def tolist(self):
        if isinstance(self.result, BaseException):
            raise self.result
        return self.result


class BufferOnly(np.ndarray):
    """A float array whose Python-level element access fails: it converts only
    when its buffer is read directly."""

    def __getitem__(self, key):
        raise AssertionError("element read through Python")

    def __iter__(self):
        raise AssertionError("iterated through Python")

    def tolist(self):
        raise AssertionError("tolist called")


def buffer_only(values, dtype):
    return np.asarray(values, dtype=dtype).view(BufferOnly)


# ---- published surface -------------------------------------------------------------------

SIGNATURES = [
    ("has_embedder", "has_embedder($self)"),
    ("set_embedder", "set_embedder($self, embedder)"),
    ("set_embedder_named", "set_embedder_named($self, name)"),
    ("embed", "embed($self, text)"),
]


@pytest.mark.parametrize("name, text", SIGNATURES, ids=[n for n, _ in SIGNATURES])
def test_published_signatures(name, text):
    assert_published(getattr(QuorbinDB, name), text)


def test_docstrings():
    assert "with_default()" in QuorbinDB.has_embedder.__doc__
    assert QuorbinDB.set_embedder.__doc__.startswith(
        "Attach a Python-callable embedder. Must implement")
    assert "probe" in QuorbinDB.set_embedder.__doc__
    named = QuorbinDB.set_embedder_named.__doc__
    for fact in ("potion-base-8M", "256", "potion-base-32M", "512", "SHA-256", "RuntimeError"):
        assert fact in named
    assert QuorbinDB.embed.__doc__.startswith(
        "Embed text using the configured embedder. Returns a list of floats.")
    assert 'embed("some text")' in QuorbinDB.embed.__doc__


# ---- has_embedder ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "open_db, expected",
    [
        (lambda: QuorbinDB(), False),
        (lambda: QuorbinDB(embedder=recording()), False),
        (lambda: QuorbinDB(":memory:", embedding_dim=64), True),
        (lambda: QuorbinDB.with_default(":memory:"), True),
    ],
    ids=["plain", "python embedder only", "dimension 64", "with_default"],
)
def test_has_embedder_counts_only_the_engines_own(open_db, expected):
    db = open_db()
    assert db.has_embedder() is expected
    db.close()
    with pytest.raises(RuntimeError, match="^QuorbinDB is closed$"):
        db.has_embedder()


# ---- set_embedder probe -----------------------------------------------------------------------


class Outer:
    class Boom(Exception):
        pass


class NoStr(Exception):
    def __str__(self):
        raise ValueError("no text")


class Raises:
    def __init__(self, error):
        self.error = error

    def encode(self, text):
        raise self.error


PROBE_ERRORS = [
    ("str", "abc", "LookupError: unknown encoding: __quorbindb_probe__"),
    ("None", None, "AttributeError: 'NoneType' object has no attribute 'encode'"),
    ("nested exception class", Raises(Outer.Boom("bad")), "Outer.Boom: bad"),
    ("str() of the exception fails", Raises(NoStr()), "NoStr: <exception str() failed>"),
]


@pytest.mark.parametrize("embedder, detail", [c[1:] for c in PROBE_ERRORS],
                         ids=[c[0] for c in PROBE_ERRORS])
def test_probe_raising_is_refused_with_its_type_and_text(embedder, detail):
    db = QuorbinDB()
    with pytest.raises(TypeError) as info:
        db.set_embedder(embedder)
    assert str(info.value) == PROBE_RAISED.format(detail)


NON_NUMERIC_RESULTS = [
    ("str", "0.5"),
    ("list of str", ["a", "b"]),
    ("int", 7),
    ("tolist raising", ListOnly(ValueError("no list"))),
    ("tolist giving str", ListOnly("1.0")),
    ("tolist giving strs", ListOnly(["x"])),
    ("nested list", [[1.0, 2.0]]),
    ("two-dimensional array", np.ones((2, 2))),
]


@pytest.mark.parametrize("result", [c[1] for c in NON_NUMERIC_RESULTS],
                         ids=[c[0] for c in NON_NUMERIC_RESULTS])
def test_probe_result_must_be_numeric(result):
    db = QuorbinDB()
    with pytest.raises(TypeError) as info:
        db.set_embedder(ReturnsAs(result))
    assert str(info.value) == NON_NUMERIC


def test_failed_probe_keeps_the_previous_embedder():
    first = recording()
    db = QuorbinDB()
    db.set_embedder(first)
    with pytest.raises(TypeError):
        db.set_embedder("abc")
    assert db.embed("kept") == [0.5, -0.5, 0.25, 1.0]
    assert first.texts == [PROBE, "kept"]


ACCEPTED_RESULTS = [
    ("empty list", [], []),
    ("tuple of ints", (1, 2), [1.0, 2.0]),
    ("float32 array", np.array([0.25, -1.5], dtype=np.float32), [0.25, -1.5]),
    ("float64 array", np.array([0.1, 3.0]), [np.float32(0.1), 3.0]),
    ("int array", np.array([3, -4]), [3.0, -4.0]),
    ("only tolist", ListOnly([1, 2.5]), [1.0, 2.5]),
    ("tolist of numpy scalars", ListOnly([np.float32(0.5)]), [0.5]),
]


@pytest.mark.parametrize("result, expected", [c[1:] for c in ACCEPTED_RESULTS],
                         ids=[c[0] for c in ACCEPTED_RESULTS])
def test_accepted_results_are_used_by_the_dispatch(result, expected):
    db = QuorbinDB()
    assert db.set_embedder(ReturnsAs(result)) is None
    vector = db.embed("text")
    assert vector == [float(np.float32(x)) for x in expected]
    assert all(type(x) is float for x in vector)


def test_probe_runs_once_and_the_engine_embedder_wins():
    embedder = recording()
    db = QuorbinDB.with_default(":memory:")
    db.set_embedder(embedder)
    assert embedder.texts == [PROBE]
    vector = db.embed("hello world")
    assert len(vector) == 64
    assert math.isclose(math.fsum(x * x for x in vector), 1.0, rel_tol=1e-5)
    rid = db.record_text("hello world")
    db.record("second")
    db.record_batch([{"text": "third"}])
    db.correct(rid, "hello again")
    assert embedder.texts == [PROBE]
    db.close()


def test_probe_cannot_reenter_the_object():
    db = QuorbinDB()

    class Reenters:
        def encode(self, text):
            db.stats()
            return [1.0]

    with pytest.raises(TypeError) as info:
        db.set_embedder(Reenters())
    assert str(info.value) == PROBE_RAISED.format("RuntimeError: Already mutably borrowed")


def test_set_embedder_works_on_a_closed_object():
    db = QuorbinDB()
    db.close()
    embedder = recording()
    assert db.set_embedder(embedder) is None
    assert db.embed("after close") == [0.5, -0.5, 0.25, 1.0]
    assert embedder.texts == [PROBE, "after close"]


def test_replaced_embedder_is_released():
    import weakref

    first = recording()
    alive = weakref.ref(first)
    db = QuorbinDB(embedder=first)
    del first
    db.set_embedder(recording())
    gc.collect()
    assert alive() is None


# ---- the dispatch ------------------------------------------------------------------------------


def test_without_any_embedder_the_dispatch_raises():
    db = QuorbinDB()
    for call in (lambda: db.embed("x"), lambda: db.record_text("x"), lambda: db.record("x"),
                 lambda: db.record_batch([{"text": "x"}])):
        with pytest.raises(RuntimeError) as info:
            call()
        assert str(info.value) == NO_EMBEDDER


def test_after_close_embed_falls_back_to_the_python_embedder():
    embedder = recording()
    db = QuorbinDB(":memory:", embedding_dim=64, embedder=embedder)
    assert len(db.embed("open")) == 64
    assert embedder.texts == []
    db.close()
    assert db.embed("closed") == [0.5, -0.5, 0.25, 1.0]
    assert embedder.texts == ["closed"]


def test_after_close_without_python_embedder_embed_raises_no_embedder():
    db = QuorbinDB.with_default(":memory:")
    db.close()
    with pytest.raises(RuntimeError) as info:
        db.embed("x")
    assert str(info.value) == NO_EMBEDDER


def test_encode_errors_pass_through_unchanged():
    error = Outer.Boom("from encode")
    db = QuorbinDB(embedder=Raises(error))
    with pytest.raises(Outer.Boom) as info:
        db.embed("x")
    assert info.value is error
    with pytest.raises(Outer.Boom):
        db.record_text("x")
    assert db.stats()["active_memories"] == 0


@pytest.mark.parametrize(
    "result, exc_type, message",
    [
        ("abc", AttributeError, "'str' object has no attribute 'tolist'"),
        (["a"], AttributeError, "'list' object has no attribute 'tolist'"),
        (ListOnly("abc"), TypeError, "Can't extract `str` to `Vec`"),
        (ListOnly(5), TypeError, "'int' object cannot be converted to 'Sequence'"),
        (ListOnly(KeyError("gone")), KeyError, "'gone'"),
    ],
    ids=["str", "list of str", "tolist gives str", "tolist gives int", "tolist raises"],
)
def test_unusable_results_of_a_constructor_embedder(result, exc_type, message):
    # The constructor stores the embedder without a probe, so the dispatch
    # meets the bad result itself.
    db = QuorbinDB(embedder=ReturnsAs(result))
    with pytest.raises(exc_type) as info:
        db.embed("x")
    assert str(info.value) == message


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_contiguous_float_arrays_are_read_from_their_buffer(dtype):
    values = [0.5, -2.0, 0.125, 8.0]
    db = QuorbinDB(":memory:", embedding_dim=4, embedder=ReturnsAs(buffer_only(values, dtype)))
    assert db.embed("x") == values
    rid = db.record_text("stored")
    blob = db._conn.execute("SELECT embedding FROM memories WHERE rid = ?", (rid,)).fetchall()
    assert blob[0]["embedding"] == np.asarray(values, dtype="<f4").tobytes()


def test_strided_arrays_take_the_sequence_path():
    array = np.arange(8, dtype=np.float32)[::2]
    assert not array.flags["C_CONTIGUOUS"]
    db = QuorbinDB(embedder=ReturnsAs(array))
    assert db.embed("x") == [0.0, 2.0, 4.0, 6.0]


def test_close_from_inside_encode_is_refused_and_the_record_goes_on():
    holder = {}

    class Closes:
        def encode(self, text):
            try:
                holder["db"].close()
            except RuntimeError as error:
                holder["error"] = str(error)
            return [1.0, 0.0, 0.0, 0.0]

    db = QuorbinDB(":memory:", embedding_dim=4, embedder=Closes())
    holder["db"] = db
    rid = db.record_text("x")
    assert holder["error"] == "Already borrowed"
    assert db.get(rid)["text"] == "x"


def test_encode_may_read_the_same_object():
    holder = {}

    class Reads:
        def encode(self, text):
            holder["count"] = holder["db"].stats()["active_memories"]
            return [1.0, 0.0, 0.0, 0.0]

    db = QuorbinDB(":memory:", embedding_dim=4, embedder=Reads())
    holder["db"] = db
    db.record_text("x")
    db.record_text("y")
    assert holder["count"] == 1


# ---- set_embedder_named ------------------------------------------------------------------------


def test_set_embedder_named_needs_exclusive_access():
    db = QuorbinDB()
    proxy = db._conn
    with pytest.raises(RuntimeError) as info:
        db.set_embedder_named("potion-base-8M")
    assert str(info.value) == NOT_EXCLUSIVE
    del proxy
    gc.collect()
    # Now the engine is asked: an unknown name comes back as its error.
    with pytest.raises(RuntimeError) as info:
        db.set_embedder_named("no-such-model")
    assert str(info.value).startswith('invalid input: unknown embedder name "no-such-model"')
    assert db.has_embedder() is False


def test_set_embedder_named_failure_keeps_the_engine_embedder():
    db = QuorbinDB.with_default(":memory:")
    before = db.embed("kept")
    with pytest.raises(RuntimeError):
        db.set_embedder_named("Potion-Base-8M")  # names match with their case
    assert db.has_embedder() is True
    assert db.embed("kept") == before


def test_set_embedder_named_checks_in_order():
    db = QuorbinDB()
    proxy = db._conn
    with pytest.raises(TypeError, match="^argument 'name': 'NoneType' object cannot be "):
        db.set_embedder_named(None)
    db.close()
    with pytest.raises(RuntimeError, match="^QuorbinDB is closed$"):
        db.set_embedder_named("potion-base-8M")
    del proxy


def test_set_embedder_named_cannot_run_inside_encode():
    holder = {}

    class Attaches:
        def encode(self, text):
            try:
                holder["db"].set_embedder_named("potion-base-8M")
            except RuntimeError as error:
                holder["error"] = str(error)
            return [0.0]

    db = QuorbinDB(embedder=Attaches())
    holder["db"] = db
    db.embed("x")
    assert holder["error"] == "Already borrowed"
