"""Memory methods of QuorbinDB: recording, the lifecycle methods, feedback and
the dict forms they return."""

import math
import time

import numpy as np
import pytest

from conftest import (CLOSED, DIM, NO_EMBEDDER, FailingEmbedder, assert_closed_before_embedding,
                      assert_published, column, vec)
from quorbindb import QuorbinDB

MEMORY_KEYS = [
    "rid", "type", "text", "created_at", "importance", "valence", "half_life", "last_access",
    "access_count", "consolidation_status", "storage_tier", "consolidated_into", "metadata",
    "namespace", "certainty", "domain", "source", "emotional_state",
]
DECAYED_KEYS = ["rid", "text", "type", "original_importance", "current_score",
                "days_since_access"]
WEIGHT_KEYS = ["w_sim", "w_decay", "w_recency", "gate_tau", "alpha_imp", "keyword_boost",
               "generation"]


def oplog_count(db):
    return column(db, "SELECT COUNT(*) FROM oplog")[0]


# ---- published surface --------------------------------------------------------------------

SIGNATURES = [
    "record($self, text, memory_type=\"episodic\", importance=0.5, valence=0.0, "
    "half_life=604800.0, metadata=None, embedding=None, namespace=\"default\", certainty=0.8, "
    "domain=\"general\", source=\"user\", emotional_state=None)",
    "record_text($self, text, memory_type=\"episodic\", importance=0.5, valence=0.0, "
    "half_life=604800.0, metadata=None, namespace=\"default\", certainty=0.8, "
    "domain=\"general\", source=\"user\", emotional_state=None)",
    "record_batch($self, inputs)",
    "get($self, rid)",
    "forget($self, rid)",
    "list_memories($self, limit=50, offset=0, domain=None, memory_type=None, namespace=None, "
    "sort_by=\"created_at\")",
    "decay($self, threshold=0.01)",
    "correct($self, rid, new_text, new_importance=None, new_valence=None, embedding=None, "
    "correction_note=None)",
    "embed($self, text)",
    "recall_feedback($self, rid, feedback, query_text=None, query_embedding=None, "
    "score_at_retrieval=None, rank_at_retrieval=None)",
    "learned_weights($self)",
]


@pytest.mark.parametrize("text", SIGNATURES, ids=[t[:t.index("(")] for t in SIGNATURES])
def test_published_signatures(text):
    assert_published(getattr(QuorbinDB, text[:text.index("(")]), text)


def test_docstrings():
    for name in ("record", "record_batch", "get", "forget", "list_memories", "decay", "correct"):
        assert getattr(QuorbinDB, name).__doc__ in (None, ""), name
    body = QuorbinDB.record_text.__doc__
    assert "embedded automatically" in body and "RuntimeError" in body and "record()" in body
    assert (QuorbinDB.recall_feedback.__doc__
            == "Record feedback on a recall result for adaptive learning.")
    assert QuorbinDB.learned_weights.__doc__ == "Get the current learned scoring weights."


# ---- record, record_text and the memory dict -----------------------------------------------


def test_record_round_trip_and_memory_dict(mdb):
    rid = mdb.record("Met Dana at the harbour", memory_type="semantic", importance=0.9,
                     valence=-0.25, half_life=60.0, metadata={"b": [1, None], "a": True},
                     embedding=vec(1.0), namespace="work", certainty=0.4, domain="travel",
                     source="agent", emotional_state="calm")
    memory = mdb.get(rid)
    assert list(memory) == MEMORY_KEYS
    created = memory.pop("created_at")
    last_access = memory.pop("last_access")
    assert isinstance(created, float) and abs(created - time.time()) < 60
    assert last_access == created
    assert memory == {
        "rid": rid, "type": "semantic", "text": "Met Dana at the harbour", "importance": 0.9,
        "valence": -0.25, "half_life": 60.0, "access_count": 0,
        "consolidation_status": "active", "storage_tier": "hot", "consolidated_into": None,
        "metadata": {"a": True, "b": [1, None]}, "namespace": "work", "certainty": 0.4,
        "domain": "travel", "source": "agent", "emotional_state": "calm",
    }
    assert list(memory["metadata"]) == ["a", "b"]
    assert type(memory["access_count"]) is int


def test_record_defaults(mdb):
    memory = mdb.get(mdb.record("plain", embedding=vec(1.0)))
    assert {k: memory[k] for k in ("type", "importance", "valence", "half_life", "namespace",
                                   "certainty", "domain", "source", "emotional_state",
                                   "metadata")} == {
        "type": "episodic", "importance": 0.5, "valence": 0.0, "half_life": 604800.0,
        "namespace": "default", "certainty": 0.8, "domain": "general", "source": "user",
        "emotional_state": None, "metadata": {},
    }


def test_given_vector_calls_no_embedder(mdb, embedder):
    rid = mdb.record("x", embedding=vec(0.0, 2.0))
    assert embedder.texts == []
    stored = column(mdb, "SELECT embedding FROM memories WHERE rid = ?", (rid,))[0]
    assert stored == np.asarray(vec(0.0, 2.0), dtype="<f4").tobytes()


def test_record_and_record_text_embed_through_the_dispatch(mdb, embedder):
    first = mdb.record("alpha")
    second = mdb.record_text("beta", importance=0.7)
    assert embedder.texts == ["alpha", "beta"]
    assert mdb.get(first)["text"] == "alpha"
    assert mdb.get(second)["importance"] == 0.7


@pytest.mark.parametrize("metadata", [None, {}])
def test_absent_metadata_is_an_empty_object(mdb, metadata):
    rid = mdb.record("x", metadata=metadata, embedding=vec(1.0))
    assert column(mdb, "SELECT metadata FROM memories WHERE rid = ?", (rid,)) == ["{}"]


RECORD_ARGUMENT_ERRORS = [
    ("metadata list", dict(metadata=[1]), TypeError,
     "argument 'metadata': 'list' object cannot be converted to 'dict'"),
    ("namespace None", dict(namespace=None), TypeError,
     "argument 'namespace': 'NoneType' object cannot be converted to 'str'"),
    ("memory_type None", dict(memory_type=None), TypeError,
     "argument 'memory_type': 'NoneType' object cannot be converted to 'str'"),
    ("importance str", dict(importance="high"), TypeError,
     "argument 'importance': must be real number, not str"),
    ("embedding str", dict(embedding="0.5"), TypeError,
     "argument 'embedding': Can't extract `str` to `Vec`"),
    ("embedding item str", dict(embedding=[1.0, "x"]), TypeError,
     "argument 'embedding': must be real number, not str"),
    ("emotional_state int", dict(emotional_state=3), TypeError,
     "argument 'emotional_state': 'int' object cannot be converted to 'str'"),
    ("unknown keyword", dict(vector=[1.0]), TypeError,
     "QuorbinDB.record() got an unexpected keyword argument 'vector'"),
]


@pytest.mark.parametrize("kwargs, exc_type, message", [c[1:] for c in RECORD_ARGUMENT_ERRORS],
                         ids=[c[0] for c in RECORD_ARGUMENT_ERRORS])
def test_record_argument_errors(mdb, embedder, kwargs, exc_type, message):
    with pytest.raises(exc_type) as info:
        mdb.record("x", **kwargs)
    assert str(info.value) == message
    assert embedder.texts == []
    assert mdb.stats()["active_memories"] == 0


def test_record_text_has_no_embedding_parameter(mdb):
    with pytest.raises(TypeError, match="unexpected keyword argument 'embedding'"):
        mdb.record_text("x", embedding=vec(1.0))
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'text'"):
        mdb.record_text()


def test_check_order_conversion_then_closed_then_embedding_then_metadata(db_path):
    failing = FailingEmbedder()
    db = QuorbinDB(db_path, embedding_dim=DIM, embedder=failing)
    # The embedder runs before the metadata is converted.
    with pytest.raises(LookupError):
        db.record("x", metadata={1: 2})
    assert failing.calls == 1
    with pytest.raises(TypeError) as info:
        db.record("x", metadata={1: 2}, embedding=vec(1.0))
    assert str(info.value) == "'int' object cannot be converted to 'str'"
    db.close()
    # Argument conversion comes before the closed check ...
    with pytest.raises(TypeError, match="argument 'metadata'"):
        db.record("x", metadata=[1])
    # ... which comes before embedding and metadata conversion.
    for call in (lambda: db.record("x", metadata={1: 2}), lambda: db.record_text("x"),
                 lambda: db.record_batch([]), lambda: db.record_batch([{"no": "text"}])):
        with pytest.raises(RuntimeError) as info:
            call()
        assert str(info.value) == CLOSED
    assert failing.calls == 1


def test_engine_refusal_is_a_runtime_error_with_its_text(mdb):
    with pytest.raises(RuntimeError) as info:
        mdb.record("x", embedding=[1.0, 2.0, 3.0])
    assert str(info.value) == "invalid input: embedding dimension mismatch: expected 4, got 3"


# A stored value of the wrong storage class names the class found and the column.
COLUMN_TYPE_ERRORS = [
    ("null-metadata", "UPDATE memories SET metadata = NULL", lambda db, rid: db.get(rid),
     "Invalid column type Null at index: 14, name: metadata"),
    ("null-generation", "UPDATE learned_weights SET generation = NULL",
     lambda db, rid: db.recall(query_embedding=vec(1, 0, 0, 0)),
     "Invalid column type Null at index: 6, name: generation"),
    ("text-importance", "UPDATE memories SET importance = 'high'", lambda db, rid: db.get(rid),
     "Invalid column type Text at index: 6, name: importance"),
]


@pytest.mark.parametrize("sql, call, message", [c[1:] for c in COLUMN_TYPE_ERRORS],
                         ids=[c[0] for c in COLUMN_TYPE_ERRORS])
def test_a_column_of_the_wrong_type_names_the_type_found(mdb, sql, call, message):
    rid = mdb.record("x", embedding=vec(1, 0, 0, 0))
    mdb._conn.execute(sql)
    with pytest.raises(RuntimeError) as info:
        call(mdb, rid)
    assert str(info.value) == "database error: " + message


def test_embedder_returning_an_empty_vector_fails_in_the_engine(db_path):
    class Empty:
        def encode(self, text):
            return []

    db = QuorbinDB(db_path, embedding_dim=DIM)
    db.set_embedder(Empty())
    with pytest.raises(RuntimeError, match="expected 4, got 0"):
        db.record_text("x")
    db.close()


# ---- vectors from numpy and other sequences ----------------------------------------------------

VECTOR_FORMS = [
    ("list", lambda v: list(v)),
    ("tuple", lambda v: tuple(v)),
    ("float32 array", lambda v: np.asarray(v, dtype=np.float32)),
    ("float64 array", lambda v: np.asarray(v, dtype=np.float64)),
    ("int array", lambda v: np.asarray(v, dtype=np.int64)),
    ("numpy scalars", lambda v: [np.float32(x) for x in v]),
    ("strided array", lambda v: np.repeat(np.asarray(v, dtype=np.float32), 2)[::2]),
]
VECTOR = [1.0, -2.0, 0.0, 4.0]
VECTOR_BYTES = np.asarray(VECTOR, dtype="<f4").tobytes()


@pytest.mark.parametrize("make", [c[1] for c in VECTOR_FORMS], ids=[c[0] for c in VECTOR_FORMS])
def test_every_vector_parameter_takes_every_form(mdb, embedder, make):
    rid = mdb.record("a", embedding=make(VECTOR))
    (batch_rid,) = mdb.record_batch([{"text": "b", "embedding": make(VECTOR)}])
    corrected = mdb.correct(rid, "a2", embedding=make(VECTOR))["corrected_rid"]
    mdb.recall_feedback(rid, "relevant", query_embedding=make(VECTOR))
    assert embedder.texts == []
    stored = column(mdb, "SELECT embedding FROM memories WHERE rid IN (?, ?, ?)",
                    (rid, batch_rid, corrected))
    assert stored == [VECTOR_BYTES] * 3
    assert column(mdb, "SELECT query_embedding FROM recall_feedback") == [VECTOR_BYTES]


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_empty_float_array_is_an_empty_vector(mdb, dtype):
    with pytest.raises(RuntimeError, match="^invalid input: embedding dimension mismatch: "
                                           "expected 4, got 0$"):
        mdb.record("x", embedding=np.array([], dtype=dtype))


def test_float32_arrays_are_not_read_element_by_element(mdb):
    class BufferOnly(np.ndarray):
        def __getitem__(self, key):
            raise AssertionError("element read through Python")

        def __iter__(self):
            raise AssertionError("iterated through Python")

    array = np.asarray(VECTOR, dtype=np.float32).view(BufferOnly)
    rid = mdb.record("x", embedding=array)
    mdb.record_batch([{"text": "y", "embedding": array}])
    mdb.correct(rid, "z", embedding=array)
    mdb.recall_feedback(rid, "relevant", query_embedding=array)


# ---- record_batch ----------------------------------------------------------------------------


def test_record_batch_stores_every_field_in_order(mdb, embedder):
    rids = mdb.record_batch([
        {"text": "first", "embedding": vec(1.0)},
        {"text": "second", "memory_type": "semantic", "importance": 1, "valence": 0.5,
         "half_life": 10, "metadata": {"z": 1, "y": 2}, "namespace": "ns", "certainty": 0.3,
         "domain": "d", "source": "s", "emotional_state": "glad", "extra": object()},
    ])
    assert len(rids) == 2 and all(isinstance(r, str) for r in rids)
    assert embedder.texts == ["second"]
    first, second = (mdb.get(r) for r in rids)
    assert first["text"] == "first" and first["type"] == "episodic"
    assert first["metadata"] == {} and first["emotional_state"] is None
    assert {k: second[k] for k in ("text", "type", "importance", "valence", "half_life",
                                   "namespace", "certainty", "domain", "source",
                                   "emotional_state")} == {
        "text": "second", "type": "semantic", "importance": 1.0, "valence": 0.5,
        "half_life": 10.0, "namespace": "ns", "certainty": 0.3, "domain": "d", "source": "s",
        "emotional_state": "glad",
    }
    assert list(second["metadata"]) == ["y", "z"]


def test_record_batch_empty_writes_nothing(mdb):
    before = oplog_count(mdb)
    assert mdb.record_batch([]) == []
    assert mdb.record_batch(()) == []
    assert oplog_count(mdb) == before


def test_record_batch_metadata_none_is_json_null(mdb):
    (rid,) = mdb.record_batch([{"text": "a", "metadata": None, "emotional_state": None,
                                "embedding": vec(1.0)}])
    assert column(mdb, "SELECT metadata FROM memories WHERE rid = ?", (rid,)) == ["null"]
    memory = mdb.get(rid)
    assert memory["metadata"] is None and memory["emotional_state"] is None


def test_record_batch_missing_text_stores_nothing(mdb, embedder):
    with pytest.raises(ValueError) as info:
        mdb.record_batch([{"text": "a"}, {"memory_type": "x"}])
    assert str(info.value) == "Each input must have a 'text' key"
    assert embedder.texts == ["a"]
    assert mdb.stats()["active_memories"] == 0


BATCH_ITEM_ERRORS = [
    ("embedding None", {"embedding": None}, "'NoneType' object cannot be converted to 'Sequence'"),
    ("embedding str", {"embedding": "x"}, "Can't extract `str` to `Vec`"),
    ("text int", {"text": 5}, "'int' object cannot be converted to 'str'"),
    ("memory_type None", {"memory_type": None}, "'NoneType' object cannot be converted to 'str'"),
    ("importance None", {"importance": None}, "must be real number, not NoneType"),
    ("namespace None", {"namespace": None}, "'NoneType' object cannot be converted to 'str'"),
    ("certainty str", {"certainty": "high"}, "must be real number, not str"),
    ("source None", {"source": None}, "'NoneType' object cannot be converted to 'str'"),
    ("emotional_state int", {"emotional_state": 1}, "'int' object cannot be converted to 'str'"),
    ("metadata with int key", {"metadata": {1: "x"}}, "'int' object cannot be converted to 'str'"),
]


@pytest.mark.parametrize("item, message", [c[1:] for c in BATCH_ITEM_ERRORS],
                         ids=[c[0] for c in BATCH_ITEM_ERRORS])
def test_record_batch_item_errors_have_no_argument_prefix(mdb, item, message):
    with pytest.raises(TypeError) as info:
        mdb.record_batch([{"text": "ok", "embedding": vec(1.0)}, {"text": "a", **item}])
    assert str(info.value) == message
    assert mdb.stats()["active_memories"] == 0


@pytest.mark.parametrize(
    "inputs, message",
    [
        ("abc", "argument 'inputs': Can't extract `str` to `Vec`"),
        (["abc"], "argument 'inputs': 'str' object cannot be converted to 'dict'"),
        (5, "argument 'inputs': 'int' object cannot be converted to 'Sequence'"),
        (None, "argument 'inputs': 'NoneType' object cannot be converted to 'Sequence'"),
    ],
)
def test_record_batch_inputs_must_be_a_sequence_of_dicts(mdb, inputs, message):
    with pytest.raises(TypeError) as info:
        mdb.record_batch(inputs)
    assert str(info.value) == message


def test_record_batch_embeds_between_metadata_and_namespace(db_path):
    failing = FailingEmbedder()
    db = QuorbinDB(db_path, embedding_dim=DIM, embedder=failing)
    # Keys read before the embedding fail first ...
    with pytest.raises(TypeError, match="not NoneType"):
        db.record_batch([{"text": "a", "half_life": None}])
    with pytest.raises(TypeError):
        db.record_batch([{"text": "a", "metadata": {1: 2}}])
    assert failing.calls == 0
    # ... keys read after it fail only once the text is embedded.
    with pytest.raises(LookupError):
        db.record_batch([{"text": "a", "namespace": None}])
    assert failing.calls == 1
    db.close()


def test_record_batch_engine_error(mdb):
    with pytest.raises(RuntimeError) as info:
        mdb.record_batch([{"text": "a", "embedding": [1.0]}])
    assert str(info.value) == "invalid input: embedding dimension mismatch: expected 4, got 1"


# ---- get, forget, list_memories ------------------------------------------------------------------


def test_get_unknown_is_none_and_forget_tombstones(mdb):
    assert mdb.get("no-such-rid") is None
    rid = mdb.record("x", embedding=vec(1.0))
    assert mdb.forget(rid) is True
    assert mdb.forget(rid) is False
    assert mdb.forget("no-such-rid") is False
    assert mdb.get(rid)["consolidation_status"] == "tombstoned"


def test_list_memories_pages_newest_first(mdb):
    rids = [mdb.record(f"m{i}", importance=i / 10, embedding=vec(1.0)) for i in range(6)]
    mdb.forget(rids[0])
    page = mdb.list_memories()
    assert list(page) == ["memories", "total", "offset"]
    assert [m["rid"] for m in page["memories"]] == rids[:0:-1]
    assert page["total"] == 5 and page["offset"] == 0
    assert all(list(m) == MEMORY_KEYS for m in page["memories"])

    second = mdb.list_memories(limit=2, offset=2)
    assert [m["rid"] for m in second["memories"]] == [rids[3], rids[2]]
    assert second["total"] == 5 and second["offset"] == 2
    beyond = mdb.list_memories(offset=10)
    assert beyond == {"memories": [], "total": 5, "offset": 10}


def test_list_memories_sort_and_filters(mdb):
    low = mdb.record("low", importance=0.1, domain="a", embedding=vec(1.0))
    high = mdb.record("high", importance=0.9, memory_type="semantic", embedding=vec(1.0))
    ns = mdb.record("other", importance=0.5, namespace="n2", embedding=vec(1.0))
    by_importance = mdb.list_memories(sort_by="importance")["memories"]
    assert [m["rid"] for m in by_importance] == [high, ns, low]
    assert [m["rid"] for m in mdb.list_memories(sort_by="anything")["memories"]] == [ns, high, low]
    assert [m["rid"] for m in mdb.list_memories(domain="a")["memories"]] == [low]
    assert [m["rid"] for m in mdb.list_memories(memory_type="semantic")["memories"]] == [high]
    assert mdb.list_memories(namespace="n2")["total"] == 1


@pytest.mark.parametrize(
    "call, exc_type, message",
    [
        (lambda db: db.list_memories(limit=2.5), TypeError,
         "argument 'limit': 'float' object cannot be interpreted as an integer"),
        (lambda db: db.list_memories(limit=-1), OverflowError,
         "can't convert negative int to unsigned"),
        (lambda db: db.list_memories(offset=-1), OverflowError,
         "can't convert negative int to unsigned"),
        (lambda db: db.list_memories(sort_by=None), TypeError,
         "argument 'sort_by': 'NoneType' object cannot be converted to 'str'"),
        (lambda db: db.get(None), TypeError,
         "argument 'rid': 'NoneType' object cannot be converted to 'str'"),
        (lambda db: db.forget(), TypeError,
         "QuorbinDB.forget() missing 1 required positional argument: 'rid'"),
        (lambda db: db.decay("low"), TypeError,
         "argument 'threshold': must be real number, not str"),
        (lambda db: db.correct("r", "t", embedding="x"), TypeError,
         "argument 'embedding': Can't extract `str` to `Vec`"),
        (lambda db: db.correct("r", "t", new_importance="x"), TypeError,
         "argument 'new_importance': must be real number, not str"),
        (lambda db: db.embed(None), TypeError,
         "argument 'text': 'NoneType' object cannot be converted to 'str'"),
    ],
    ids=["limit float", "limit negative", "offset negative", "sort_by None", "get None",
         "forget missing", "decay str", "correct embedding str", "correct importance str",
         "embed None"],
)
def test_lifecycle_argument_errors(mdb, call, exc_type, message):
    with pytest.raises(exc_type) as info:
        call(mdb)
    assert str(info.value) == message


# ---- decay -------------------------------------------------------------------------------------


def test_decay_lists_faded_memories_and_writes_nothing(mdb):
    faded = mdb.record("faded", importance=0.8, half_life=1e-6, memory_type="semantic",
                       embedding=vec(1.0))
    mdb.record("fresh", importance=0.8, embedding=vec(1.0))
    no_half_life = mdb.record("zero", importance=0.8, half_life=0.0, embedding=vec(1.0))
    time.sleep(0.01)
    before = (oplog_count(mdb), mdb.list_memories())
    decayed = mdb.decay()
    assert (oplog_count(mdb), mdb.list_memories()) == before
    assert [d["rid"] for d in decayed] == [faded, no_half_life]
    first = decayed[0]
    assert list(first) == DECAYED_KEYS
    assert first["text"] == "faded" and first["type"] == "semantic"
    assert first["original_importance"] == 0.8
    assert first["current_score"] < 0.01 and decayed[1]["current_score"] == 0.0
    assert isinstance(first["days_since_access"], float)
    assert 0 <= first["days_since_access"] < 1
    assert len(mdb.decay(threshold=1.0)) == 3
    assert mdb.decay(0.0) == []


# ---- numbers that are not numbers ----------------------------------------------------------

NUMBER_FIELDS = ["importance", "valence", "half_life", "certainty"]


@pytest.mark.parametrize("field", NUMBER_FIELDS)
def test_nan_number_is_refused_by_name_before_anything_is_written(mdb, field):
    message = f"^invalid input: {field} is not a number$"
    with pytest.raises(RuntimeError, match=message):
        mdb.record("x", embedding=vec(1.0), **{field: math.nan})
    with pytest.raises(RuntimeError, match=message):
        mdb.record_batch([{"text": "a", "embedding": vec(1.0)},
                          {"text": "b", "embedding": vec(1.0), field: math.nan}])
    assert column(mdb, "SELECT COUNT(*) FROM memories") == [0]
    assert oplog_count(mdb) == 0


@pytest.mark.parametrize("field", ["new_importance", "new_valence"])
def test_correct_refuses_a_nan_number_by_name(mdb, field):
    rid = mdb.record("old", embedding=vec(1.0))
    before = oplog_count(mdb)
    with pytest.raises(RuntimeError, match=f"^invalid input: {field} is not a number$"):
        mdb.correct(rid, "new", embedding=vec(1.0), **{field: math.nan})
    assert column(mdb, "SELECT COUNT(*) FROM memories") == [1]
    assert mdb.get(rid)["consolidation_status"] == "active"
    assert oplog_count(mdb) == before


def test_infinite_numbers_are_still_stored(mdb):
    rid = mdb.record("x", embedding=vec(1.0), importance=math.inf, half_life=-math.inf)
    memory = mdb.get(rid)
    assert (memory["importance"], memory["half_life"]) == (math.inf, -math.inf)


# ---- text fields of a megabyte ----------------------------------------------------------------

# Each text field of a memory, with the key its dicts show it under.
TEXT_FIELDS = [("text", "text"), ("memory_type", "type"), ("namespace", "namespace"),
               ("domain", "domain"), ("source", "source"), ("emotional_state", "emotional_state")]


@pytest.mark.parametrize("field, key", TEXT_FIELDS, ids=[f[0] for f in TEXT_FIELDS])
def test_megabyte_text_fields_survive_every_path(db_path, field, key):
    # About a megabyte, far longer than any internal chunk, with multi-byte
    # characters, so a length taken in characters instead of bytes shows.
    big = "\u00e9t\u00e9 " * 180_000
    given = {"text": "a memory", field: big}
    db = QuorbinDB(db_path, embedding_dim=DIM)
    first = db.record(embedding=vec(1.0), **given)
    second = db.record(embedding=vec(1.0, 0.1), **given)
    plain = db.record("plain", embedding=vec(1.0, 0.2))

    def check_recall(handle, rids):
        hits = {hit["rid"]: hit for hit in handle.recall(query_embedding=vec(1.0), top_k=10)}
        assert set(rids) <= set(hits)
        for rid in rids:
            assert hits[rid][key] == big
        assert hits[plain]["text"] == "plain"

    check_recall(db, [first, second])
    listed = {m["rid"]: m for m in db.list_memories(limit=10)["memories"]}
    assert listed[first][key] == big and listed[second][key] == big

    corrected = db.correct(first, big if field == "text" else "corrected",
                           embedding=vec(1.0, 0.05))["corrected_rid"]
    assert db.get(corrected)[key] == big
    db.close()

    db = QuorbinDB(db_path, embedding_dim=DIM)
    check_recall(db, [corrected, second])
    assert db.get(corrected)[key] == big
    assert db.get(first)["consolidation_status"] == "tombstoned"
    db.close()


# ---- correct ------------------------------------------------------------------------------------


def test_correct_with_and_without_a_vector(mdb, embedder):
    rid = mdb.record("old text", importance=0.3, valence=0.2, embedding=vec(1.0))
    result = mdb.correct(rid, "new text", new_importance=0.9, embedding=vec(0.0, 1.0))
    assert list(result) == ["original_rid", "corrected_rid", "original_tombstoned"]
    assert result["original_rid"] == rid and result["original_tombstoned"] is True
    assert embedder.texts == []
    corrected = mdb.get(result["corrected_rid"])
    assert (corrected["text"], corrected["importance"], corrected["valence"]) == (
        "new text", 0.9, 0.2)
    assert mdb.get(rid)["consolidation_status"] == "tombstoned"

    again = mdb.correct(result["corrected_rid"], "newest", correction_note="typo")
    assert embedder.texts == ["newest"]
    assert mdb.get(again["corrected_rid"])["text"] == "newest"


def test_correct_unknown_rid(mdb):
    with pytest.raises(RuntimeError) as info:
        mdb.correct("missing-rid", "x", embedding=vec(1.0))
    assert str(info.value) == "memory not found: memory: missing-rid"


def test_correct_without_embedder(db):
    rid = db.record("x", embedding=[0.0] * 384)
    with pytest.raises(RuntimeError) as info:
        db.correct(rid, "y")
    assert str(info.value) == NO_EMBEDDER
    assert db.get(rid)["consolidation_status"] == "active"


# ---- feedback -----------------------------------------------------------------------------------


def feedback_rows(db):
    return db._conn.execute(
        "SELECT query_text, query_embedding, rid, feedback, score_at_retrieval, "
        "rank_at_retrieval FROM recall_feedback ORDER BY id").fetchall()


def test_recall_feedback_stores_what_it_is_given(mdb, embedder):
    rid = mdb.record("x", embedding=vec(1.0))
    assert mdb.recall_feedback(rid, "relevant") is None
    mdb.recall_feedback(rid, "irrelevant", query_text="what", query_embedding=[],
                        score_at_retrieval=1, rank_at_retrieval=-3)
    mdb.recall_feedback("any-rid", "unchecked", "q", [0.5], 0.25, 2)
    assert feedback_rows(mdb) == [
        {"query_text": None, "query_embedding": None, "rid": rid, "feedback": "relevant",
         "score_at_retrieval": None, "rank_at_retrieval": None},
        {"query_text": "what", "query_embedding": b"", "rid": rid, "feedback": "irrelevant",
         "score_at_retrieval": 1.0, "rank_at_retrieval": -3},
        {"query_text": "q", "query_embedding": np.float32(0.5).tobytes(), "rid": "any-rid",
         "feedback": "unchecked", "score_at_retrieval": 0.25, "rank_at_retrieval": 2},
    ]
    # A query text alone is not embedded.
    assert embedder.texts == []
    assert mdb.learned_weights()["generation"] == 0


@pytest.mark.parametrize(
    "kwargs, exc_type, message",
    [
        (dict(rank_at_retrieval=2**31), OverflowError, "signed integer is greater than maximum"),
        (dict(rank_at_retrieval=-2**31 - 1), OverflowError, "signed integer is less than minimum"),
        (dict(rank_at_retrieval=1.0), TypeError,
         "argument 'rank_at_retrieval': 'float' object cannot be interpreted as an integer"),
        (dict(score_at_retrieval="x"), TypeError,
         "argument 'score_at_retrieval': must be real number, not str"),
        (dict(query_embedding="x"), TypeError,
         "argument 'query_embedding': Can't extract `str` to `Vec`"),
        (dict(query_text=1), TypeError,
         "argument 'query_text': 'int' object cannot be converted to 'str'"),
        (dict(feedback=None), TypeError,
         "argument 'feedback': 'NoneType' object cannot be converted to 'str'"),
    ],
    ids=["rank too large", "rank too small", "rank float", "score str", "embedding str",
         "query_text int", "feedback None"],
)
def test_recall_feedback_argument_errors_store_nothing(mdb, kwargs, exc_type, message):
    args = {"rid": "r", "feedback": "relevant", **kwargs}
    with pytest.raises(exc_type) as info:
        mdb.recall_feedback(**args)
    assert str(info.value) == message
    assert feedback_rows(mdb) == []


def test_learned_weights_defaults(mdb):
    weights = mdb.learned_weights()
    assert list(weights) == WEIGHT_KEYS
    assert weights == {"w_sim": 0.5, "w_decay": 0.2, "w_recency": 0.3, "gate_tau": 0.25,
                       "alpha_imp": 0.8, "keyword_boost": 0.31, "generation": 0}
    assert type(weights["generation"]) is int


def test_learned_weights_reads_the_stored_row(mdb):
    mdb._conn.execute("UPDATE learned_weights SET w_sim = 0.6, generation = 3")
    weights = mdb.learned_weights()
    assert weights["w_sim"] == 0.6 and weights["generation"] == 3


def test_learned_weights_takes_no_arguments(mdb):
    with pytest.raises(TypeError, match=r"learned_weights\(\) takes no arguments \(1 given\)"):
        mdb.learned_weights(1)


# ---- closed object ---------------------------------------------------------------------------------

CLOSED_CALLS = [
    ("record", lambda db: db.record("x", embedding=vec(1.0))),
    ("record_text", lambda db: db.record_text("x")),
    ("record_batch", lambda db: db.record_batch([{"text": "x"}])),
    ("get", lambda db: db.get("r")),
    ("forget", lambda db: db.forget("r")),
    ("list_memories", lambda db: db.list_memories()),
    ("decay", lambda db: db.decay()),
    ("correct", lambda db: db.correct("r", "t")),
    ("recall_feedback", lambda db: db.recall_feedback("r", "relevant")),
    ("learned_weights", lambda db: db.learned_weights()),
]


@pytest.mark.parametrize("call", [c[1] for c in CLOSED_CALLS], ids=[c[0] for c in CLOSED_CALLS])
def test_closed_object(mdb, embedder, call):
    assert_closed_before_embedding(mdb, embedder, call)
    # embed alone still works through the Python embedder.
    assert mdb.embed("still") == [1.0 if i == sum(b"still") % DIM else 0.0 for i in range(DIM)]


def test_conversion_errors_come_before_the_closed_check(mdb):
    mdb.close()
    with pytest.raises(OverflowError):
        mdb.recall_feedback("r", "relevant", rank_at_retrieval=2**31)
    with pytest.raises(TypeError, match="argument 'limit'"):
        mdb.list_memories(limit=1.5)


# ---- with the built-in embedder, plain and encrypted ------------------------------------------------

TEXTS = [
    "Dana moved to Lisbon in March",
    "The quarterly report is due on Friday",
    "Café au lait costs €3 at the corner shop",
    "東京で寿司を食べた",
    "Remember to water the ficus",
]


@pytest.mark.parametrize("key", [None, bytes(range(32))], ids=["plain", "encrypted"])
def test_built_in_embedder_round_trip(db_path, key):
    if key is None:
        db = QuorbinDB.with_default(db_path)
    else:
        db = QuorbinDB(db_path, embedding_dim=64, encryption_key=key)
    rids = [db.record_text(t, metadata={"i": i}) for i, t in enumerate(TEXTS)]
    rids += db.record_batch([{"text": t + "!"} for t in TEXTS])
    assert db.stats()["active_memories"] == 10
    for rid, text in zip(rids, TEXTS):
        memory = db.get(rid)
        assert memory["text"] == text and memory["metadata"]["i"] == TEXTS.index(text)
    stored = column(db, "SELECT text FROM memories WHERE rid = ?", (rids[0],))[0]
    assert (stored == TEXTS[0]) is (key is None)
    vector = db.embed(TEXTS[0])
    blob = column(db, "SELECT embedding FROM memories WHERE rid = ?", (rids[0],))[0]
    if key is None:
        assert blob == np.asarray(vector, dtype="<f4").tobytes()
    assert math.isclose(math.fsum(x * x for x in vector), 1.0, rel_tol=1e-5)
    db.close()
    reopened = QuorbinDB(db_path, embedding_dim=64, encryption_key=key)
    assert [m["text"] for m in reopened.list_memories(limit=100)["memories"]][-5:] == TEXTS[::-1]
    reopened.close()
