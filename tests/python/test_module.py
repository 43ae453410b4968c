"""The native module, its binding conventions, and the QuorbinDB class frame."""

import collections
import gc
import importlib
import json
import os
import shutil
import subprocess
import sys
import weakref

import pytest

import quorbindb
from conftest import assert_published
from quorbindb import QuorbinDB
from quorbindb import _quorbindb_native as native

# The module's public names, in the order the module adds them.
PUBLIC_NAMES = [
    "QuorbinDB",
    "TenantManager",
    "Trigger",
    "check_decay_triggers",
    "check_consolidation_triggers",
    "check_all_triggers",
    "consolidate",
    "find_consolidation_candidates",
    "_cosine_similarity",
    "_extractive_summary",
    "_find_clusters",
]

STATS_KEYS = [
    "active_memories",
    "consolidated_memories",
    "tombstoned_memories",
    "archived_memories",
    "edges",
    "entities",
    "operations",
    "open_conflicts",
    "resolved_conflicts",
    "pending_triggers",
    "active_patterns",
    "scoring_cache_entries",
    "vec_index_entries",
    "graph_index_entities",
    "graph_index_edges",
]


def wal_exists(path):
    return os.path.exists(path + "-wal")


def stored_payload(db, op_id):
    rows = db._conn.execute("SELECT payload FROM oplog WHERE op_id = ?", (op_id,)).fetchall()
    return rows[0]["payload"]


# ---- module ------------------------------------------------------------------------


def run_in_fresh_interpreter(script):
    """Runs `script` in a new interpreter that sees this one's import path,
    with warnings as errors."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    return subprocess.run(
        [sys.executable, "-W", "error", "-c", script],
        env=env, capture_output=True, text=True, timeout=120,
    )


def test_import_gives_one_module_with_public_names_in_order():
    assert importlib.import_module("quorbindb._quorbindb_native") is native
    assert native.__all__[:2] == ["QuorbinDB", "TenantManager"]
    assert native.__all__ == [name for name in PUBLIC_NAMES if name in native.__all__]
    public = {name for name in dir(native) if not name.startswith("__")}
    assert public == set(native.__all__)
    assert quorbindb.__all__ == native.__all__
    for name in native.__all__:
        assert getattr(quorbindb, name) is getattr(native, name)


def test_import_in_fresh_interpreter_without_warnings_and_twice_same_types():
    script = (
        "import sys, importlib\n"
        "import quorbindb._quorbindb_native as m\n"
        "db = m.QuorbinDB()\n"
        "for t in (type(db), type(db._conn), type(db._conn.execute('SELECT 1'))):\n"
        "    assert t.__module__ == 'quorbindb._quorbindb_native', t.__module__\n"
        "cls = m.QuorbinDB\n"
        "del sys.modules['quorbindb._quorbindb_native']\n"
        "again = importlib.import_module('quorbindb._quorbindb_native')\n"
        "assert again.QuorbinDB is cls\n"
        "assert again.__all__ == m.__all__\n"
    )
    result = run_in_fresh_interpreter(script)
    assert result.returncode == 0, result.stderr


def test_a_second_interpreter_cannot_import_the_module():
    script = (
        "import sys, importlib, _xxsubinterpreters as si\n"
        "import quorbindb\n"
        "native = sys.modules['quorbindb._quorbindb_native']\n"
        "for _ in range(2):\n"
        "    i = si.create()\n"
        "    try:\n"
        "        si.run_string(i, 'import quorbindb')\n"
        "    except si.RunFailedError as e:\n"
        "        print(e)\n"
        "    else:\n"
        "        raise SystemExit('a second interpreter imported the module')\n"
        "    si.run_string(i, 'import sys\\n"
        "assert \"quorbindb._quorbindb_native\" not in sys.modules')\n"
        "    si.destroy(i)\n"
        "del sys.modules['quorbindb._quorbindb_native']\n"
        "assert importlib.import_module('quorbindb._quorbindb_native') is native\n"
        "db = quorbindb.QuorbinDB(embedding_dim=2)\n"
        "db.record('still works', embedding=[1.0, 0.0])\n"
        "assert db.stats()['active_memories'] == 1\n"
        "db.close()\n"
    )
    result = run_in_fresh_interpreter(script)
    assert result.returncode == 0, result.stderr
    # RunFailedError carries the subinterpreter's exception as "<class>: text".
    message = ("<class 'ImportError'>: quorbindb._quorbindb_native can be imported by one "
               "interpreter per process only")
    assert result.stdout.splitlines() == [message, message]


@pytest.mark.skipif(shutil.which("nm") is None, reason="needs nm")
def test_only_the_init_function_is_exported():
    result = subprocess.run(
        ["nm", "-D", "--defined-only", native.__file__], capture_output=True, text=True, check=True
    )
    symbols = [line.split()[-1] for line in result.stdout.splitlines() if line.strip()]
    assert symbols == ["PyInit__quorbindb_native"]


# ---- published signatures ------------------------------------------------------------

SIGNATURES = [
    (
        QuorbinDB,
        'QuorbinDB(db_path=":memory:", embedding_dim=384, embedder=None, encryption_key=None, '
        "model_dir=None)",
    ),
    (QuorbinDB.with_default, "with_default(db_path)"),
    (QuorbinDB.close, "close($self)"),
    (QuorbinDB.stats, "stats($self, namespace=None)"),
    (QuorbinDB._log_op, "_log_op($self, op_type, target_rid, payload)"),
]


@pytest.mark.parametrize("member, text", SIGNATURES, ids=[t for _, t in SIGNATURES])
def test_signature_is_the_published_one(member, text):
    assert_published(member, text)


def test_docstrings():
    assert QuorbinDB.__doc__ == "Python wrapper for the QuorbinDB engine."
    assert QuorbinDB._log_op.__doc__ == "Exposed for Python consolidate.py compatibility."
    assert QuorbinDB.is_encrypted.__doc__ == "Whether this instance has encryption enabled."
    assert QuorbinDB.actor_id.__doc__ == "The actor_id of this QuorbinDB instance (read-only)."
    assert "64" in QuorbinDB.with_default.__doc__


# ---- argument conversion ---------------------------------------------------------------

ARGUMENT_ERRORS = [
    ("stats positional int", lambda db: db.stats(1), TypeError,
     "argument 'namespace': 'int' object cannot be converted to 'str'"),
    ("stats surplus positional", lambda db: db.stats(None, None), TypeError,
     "QuorbinDB.stats() takes from 0 to 1 positional arguments but 2 were given"),
    ("stats unknown keyword", lambda db: db.stats(ns="x"), TypeError,
     "QuorbinDB.stats() got an unexpected keyword argument 'ns'"),
    ("close with argument", lambda db: db.close(1), TypeError,
     "QuorbinDB.close() takes no arguments (1 given)"),
    ("close with keyword", lambda db: db.close(force=True), TypeError,
     "QuorbinDB.close() takes no keyword arguments"),
    ("_log_op missing two", lambda db: db._log_op("x"), TypeError,
     "QuorbinDB._log_op() missing 2 required positional arguments: 'target_rid' and 'payload'"),
    ("_log_op missing three", lambda db: db._log_op(), TypeError,
     "QuorbinDB._log_op() missing 3 required positional arguments: "
     "'op_type', 'target_rid', and 'payload'"),
    ("_log_op given twice", lambda db: db._log_op("x", None, {}, op_type="y"), TypeError,
     "QuorbinDB._log_op() got multiple values for argument 'op_type'"),
    ("_log_op op_type None", lambda db: db._log_op(None, None, {}), TypeError,
     "argument 'op_type': 'NoneType' object cannot be converted to 'str'"),
    ("_log_op target_rid int", lambda db: db._log_op("x", 5, {}), TypeError,
     "argument 'target_rid': 'int' object cannot be converted to 'str'"),
    ("_log_op payload list", lambda db: db._log_op("x", None, [("a", 1)]), TypeError,
     "argument 'payload': 'list' object cannot be converted to 'dict'"),
    ("db_path None", lambda db: QuorbinDB(None), TypeError,
     "argument 'db_path': 'NoneType' object cannot be converted to 'str'"),
    ("embedding_dim negative", lambda db: QuorbinDB(":memory:", -1), OverflowError,
     "can't convert negative int to unsigned"),
    ("embedding_dim too large", lambda db: QuorbinDB(":memory:", 2**64), OverflowError,
     "int too big to convert"),
    ("embedding_dim float", lambda db: QuorbinDB(":memory:", 2.0), TypeError,
     "argument 'embedding_dim': 'float' object cannot be interpreted as an integer"),
    ("embedding_dim None", lambda db: QuorbinDB(embedding_dim=None), TypeError,
     "argument 'embedding_dim': 'NoneType' object cannot be interpreted as an integer"),
    ("encryption_key str", lambda db: QuorbinDB(encryption_key="k" * 32), TypeError,
     "argument 'encryption_key': Can't extract `str` to `Vec`"),
    ("encryption_key int", lambda db: QuorbinDB(encryption_key=7), TypeError,
     "argument 'encryption_key': 'int' object cannot be converted to 'Sequence'"),
    ("encryption_key float item", lambda db: QuorbinDB(encryption_key=[1.0] * 32), TypeError,
     "argument 'encryption_key': 'float' object cannot be interpreted as an integer"),
    ("encryption_key item 256", lambda db: QuorbinDB(encryption_key=[256] * 32), OverflowError,
     "unsigned byte integer is greater than maximum"),
    ("encryption_key item -1", lambda db: QuorbinDB(encryption_key=[-1] * 32), OverflowError,
     "unsigned byte integer is less than minimum"),
    ("model_dir int", lambda db: QuorbinDB(model_dir=1), TypeError,
     "argument 'model_dir': 'int' object cannot be converted to 'str'"),
    ("constructor surplus", lambda db: QuorbinDB(":memory:", 384, None, None, None, 1), TypeError,
     "QuorbinDB() takes from 0 to 5 positional arguments but 6 were given"),
    ("constructor unknown keyword", lambda db: QuorbinDB(path=":memory:"), TypeError,
     "QuorbinDB() got an unexpected keyword argument 'path'"),
    ("with_default missing", lambda db: QuorbinDB.with_default(), TypeError,
     "QuorbinDB.with_default() missing 1 required positional argument: 'db_path'"),
    ("with_default int", lambda db: QuorbinDB.with_default(5), TypeError,
     "argument 'db_path': 'int' object cannot be converted to 'str'"),
]


@pytest.mark.parametrize(
    "call, exc_type, message", [case[1:] for case in ARGUMENT_ERRORS],
    ids=[case[0] for case in ARGUMENT_ERRORS],
)
def test_argument_errors(db, call, exc_type, message):
    with pytest.raises(exc_type) as info:
        call(db)
    assert str(info.value) == message


def test_argument_errors_come_before_the_closed_check(db):
    db.close()
    with pytest.raises(TypeError, match="argument 'namespace'"):
        db.stats(namespace=1)
    with pytest.raises(TypeError, match="argument 'payload'"):
        db._log_op("x", None, [])
    with pytest.raises(TypeError, match="unexpected keyword argument"):
        db.stats(bad=1)


@pytest.mark.parametrize("kwargs", [{"embedding_dim": -1}, {"encryption_key": bytes(31)}],
                         ids=["negative dim", "short key"])
def test_refused_arguments_open_nothing(db_path, kwargs):
    with pytest.raises((OverflowError, ValueError)):
        QuorbinDB(db_path, **kwargs)
    assert not os.path.exists(db_path)


def test_short_key_message(db_path):
    with pytest.raises(ValueError) as info:
        QuorbinDB(db_path, encryption_key=list(range(33)))
    assert str(info.value) == "encryption_key must be exactly 32 bytes"


# ---- class types ---------------------------------------------------------------------


def test_classes_are_final_fixed_layout_types(db):
    proxy = db._conn
    cursor = proxy.execute("SELECT 1")
    for obj, name in ((db, "QuorbinDB"), (proxy, "ConnectionProxy"), (cursor, "CursorProxy")):
        cls = type(obj)
        assert cls.__name__ == cls.__qualname__ == name
        assert cls.__module__ == "quorbindb._quorbindb_native"
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})
        with pytest.raises(AttributeError):
            obj.unknown_attribute = 1
        assert not hasattr(obj, "__dict__")
        with pytest.raises(TypeError):
            weakref.ref(obj)
    with pytest.raises(AttributeError):
        db.actor_id = "someone else"


@pytest.mark.parametrize("which", ["ConnectionProxy", "CursorProxy"])
def test_proxies_have_no_constructor_and_are_not_module_names(db, which):
    proxy = db._conn
    obj = proxy if which == "ConnectionProxy" else proxy.execute("SELECT 1")
    with pytest.raises(TypeError) as info:
        type(obj)()
    assert str(info.value) == "No constructor defined for " + which
    with pytest.raises(TypeError, match="No constructor defined for " + which):
        type(obj)(1, x=2)
    assert not hasattr(native, which)


# ---- construction and properties ---------------------------------------------------------


def test_default_construction_and_stats():
    db = QuorbinDB()
    stats = db.stats()
    assert list(stats) == STATS_KEYS
    assert all(type(value) is int for value in stats.values())
    assert list(db.stats(namespace="elsewhere")) == STATS_KEYS
    assert db.stats(None) == stats
    assert db.is_encrypted is False
    db.close()


def test_actor_id_is_kept_in_the_file(db_path):
    first = QuorbinDB(db_path)
    actor = first.actor_id
    first.close()
    assert isinstance(actor, str) and len(actor) == 36
    second = QuorbinDB(db_path)
    assert second.actor_id == actor
    second.close()
    assert QuorbinDB().actor_id != actor


@pytest.mark.parametrize("convert", [bytes, bytearray, list, tuple],
                         ids=["bytes", "bytearray", "list", "tuple"])
def test_encryption_key_forms(db_path, convert):
    key = convert(range(32))
    db = QuorbinDB(db_path, encryption_key=key)
    assert db.is_encrypted is True
    db.close()
    # The same key in another form opens the same file.
    again = QuorbinDB(db_path, encryption_key=bytes(range(32)))
    assert again.is_encrypted is True
    again.close()


def test_engine_errors_keep_type_and_display_text(db_path, tmp_path):
    QuorbinDB(db_path, encryption_key=bytes(range(32))).close()
    with pytest.raises(RuntimeError) as no_key:
        QuorbinDB(db_path)
    assert str(no_key.value).startswith("encryption error: ")
    with pytest.raises(RuntimeError) as wrong_key:
        QuorbinDB(db_path, encryption_key=bytes(32))
    assert str(wrong_key.value).startswith("encryption error: ")
    with pytest.raises(RuntimeError) as bad_path:
        QuorbinDB(str(tmp_path / "missing" / "x.db"))
    assert str(bad_path.value) == "database error: unable to open database file"


def test_with_default_opens_at_dimension_64(db_path):
    db = QuorbinDB.with_default(db_path)
    assert db.is_encrypted is False
    assert os.path.exists(db_path)
    db.close()
    with pytest.raises(RuntimeError, match="^database error: "):
        QuorbinDB.with_default(os.path.join(db_path, "not-a-folder", "x.db"))


def test_model_dir_is_refused_after_the_file_was_made(db_path):
    with pytest.raises(RuntimeError) as info:
        QuorbinDB(db_path, model_dir="models")
    message = str(info.value)
    assert "model_dir" in message and "QUORBINDB_LOCAL_MODEL" in message
    assert len(message) == 86
    assert os.path.exists(db_path)
    gc.collect()
    assert not wal_exists(db_path)  # the engine it opened was released
    QuorbinDB(db_path).close()


def test_embedder_is_stored_without_being_called():
    class Failing:
        def encode(self, text):
            raise AssertionError("must not be called")

    db = QuorbinDB(embedder=Failing())
    db.stats()
    db.close()


# ---- close and the closed state ------------------------------------------------------------

CLOSED_MEMBERS = [
    ("stats", lambda db: db.stats()),
    ("actor_id", lambda db: db.actor_id),
    ("is_encrypted", lambda db: db.is_encrypted),
    ("_log_op", lambda db: db._log_op("x", None, {})),
    ("_conn", lambda db: db._conn),
]


@pytest.mark.parametrize("member", [c[1] for c in CLOSED_MEMBERS],
                         ids=[c[0] for c in CLOSED_MEMBERS])
def test_closed_members_raise(db, member):
    assert db.close() is None
    assert db.close() is None
    with pytest.raises(RuntimeError) as info:
        member(db)
    assert str(info.value) == "QuorbinDB is closed"


def test_close_releases_the_file(db_path):
    db = QuorbinDB(db_path)
    db._log_op("x", None, {})
    assert wal_exists(db_path)
    db.close()
    assert not wal_exists(db_path)


def test_live_proxy_keeps_the_engine_open_after_close(db_path):
    db = QuorbinDB(db_path)
    proxy = db._conn
    assert db.close() is None
    with pytest.raises(RuntimeError, match="^QuorbinDB is closed$"):
        db.stats()
    assert wal_exists(db_path)
    proxy.execute("CREATE TABLE after_close (x INTEGER)")
    assert proxy.execute("INSERT INTO after_close VALUES (?)", (1,)).rowcount == 1
    del proxy
    gc.collect()
    assert not wal_exists(db_path)
    reopened = QuorbinDB(db_path)
    assert reopened._conn.execute("SELECT x FROM after_close").fetchall() == [{"x": 1}]
    reopened.close()


def test_dropping_an_open_object_releases_the_engine(db_path):
    db = QuorbinDB(db_path)
    db._log_op("x", None, {})
    del db
    gc.collect()
    assert not wal_exists(db_path)


def test_cycle_through_the_embedder_is_collected():
    class Embedder:
        def encode(self, text):
            return [0.0]

    embedder = Embedder()
    db = QuorbinDB(embedder=embedder)
    embedder.db = db  # db -> embedder -> db
    alive = weakref.ref(embedder)
    del db, embedder
    gc.collect()
    assert alive() is None


# ---- _log_op and the instance borrow flag ----------------------------------------------------


def test_log_op_writes_one_row_with_sorted_payload(db):
    op_id = db._log_op("anything at all", None, {"b": 1, "a": 2})
    assert isinstance(op_id, str) and len(op_id) == 36 and op_id[14] == "7"
    rows = db._conn.execute(
        "SELECT op_type, target_rid, payload, actor_id FROM oplog WHERE op_id = ?", (op_id,)
    ).fetchall()
    assert rows == [{"op_type": "anything at all", "target_rid": None,
                     "payload": '{"a":2,"b":1}', "actor_id": db.actor_id}]
    second = db._log_op("x", "some-rid", collections.OrderedDict(z=1))
    assert second != op_id
    assert stored_payload(db, second) == '{"z":1}'


def test_close_from_code_the_method_runs_is_refused(db):
    class ClosesDb:
        def __str__(self):
            db.close()
            return "never"

    with pytest.raises(RuntimeError) as info:
        db._log_op("x", None, {"k": ClosesDb()})
    assert str(info.value) == "Already borrowed"
    db.stats()  # still open


def test_shared_borrows_nest(db):
    class ReadsDb:
        def __str__(self):
            return str(db.stats()["operations"])

    op_id = db._log_op("x", None, {"k": ReadsDb()})
    assert json.loads(stored_payload(db, op_id)) == {"k": "0"}


# ---- Python values to JSON (through _log_op's payload) -------------------------------------------


class Custom:
    def __str__(self):
        return "custom text"


class Broken:
    def __str__(self):
        raise KeyError("no text")


class MyList(list):
    pass


class MyDict(dict):
    pass


JSON_CASES = [
    ("nested", {"b": 1, "a": [True, None, 1.5]}, '{"a":[true,null,1.5],"b":1}'),
    ("bool before int", {"t": True, "f": False, "one": 1}, '{"f":false,"one":1,"t":true}'),
    ("tuple as text", {"t": (1, 2)}, '{"t":"(1, 2)"}'),
    ("bytes as text", {"b": b"x"}, '{"b":"b\'x\'"}'),
    ("set as text", {"s": {3}}, '{"s":"{3}"}'),
    ("object as text", {"o": Custom()}, '{"o":"custom text"}'),
    ("non-finite", {"n": float("nan"), "i": float("inf"), "m": float("-inf")},
     '{"i":null,"m":null,"n":null}'),
    ("negative", {"n": -5}, '{"n":-5}'),
    ("largest signed", {"n": 2**63 - 1}, '{"n":9223372036854775807}'),
    ("unicode", {"é": "ü\u2028"}, '{"é":"ü\u2028"}'),
    ("subclasses", {"d": MyDict(y=MyList([1]))}, '{"d":{"y":[1]}}'),
    ("empty", {}, "{}"),
]


@pytest.mark.parametrize("payload, stored", [c[1:] for c in JSON_CASES],
                         ids=[c[0] for c in JSON_CASES])
def test_payload_json(db, payload, stored):
    assert stored_payload(db, db._log_op("x", None, payload)) == stored


def test_payload_numbers_beyond_signed_64_bits(db):
    stored = json.loads(stored_payload(db, db._log_op("x", None, {
        "two63": 2**63, "u64max": 2**64 - 1, "huge": 10**400, "neg": -(2**63) - 1})))
    assert stored["two63"] == 9.223372036854776e18 and type(stored["two63"]) is float
    assert type(stored["u64max"]) is float
    assert type(stored["neg"]) is float
    assert stored["huge"] == str(10**400)


def test_payload_numpy_values(db):
    np = pytest.importorskip("numpy")
    stored = json.loads(stored_payload(db, db._log_op("x", None, {
        "i": np.int64(7), "b": np.bool_(True), "f": np.float32(0.5), "a": np.arange(2)})))
    assert stored == {"a": str(np.arange(2)), "b": True, "f": 0.5, "i": 7}
    assert type(stored["i"]) is int


JSON_ERRORS = [
    ("int key", {1: "x"}, TypeError, "'int' object cannot be converted to 'str'"),
    ("nested int key", {"a": [{"ok": 1, 2: 3}]}, TypeError,
     "'int' object cannot be converted to 'str'"),
    ("str() raising", {"a": Broken()}, KeyError, "'no text'"),
]


@pytest.mark.parametrize("payload, exc_type, message", [c[1:] for c in JSON_ERRORS],
                         ids=[c[0] for c in JSON_ERRORS])
def test_payload_json_errors(db, payload, exc_type, message):
    before = db.stats()["operations"]
    with pytest.raises(exc_type) as info:
        db._log_op("x", None, payload)
    assert str(info.value) == message
    assert db.stats()["operations"] == before


def test_self_containing_payloads_raise_instead_of_overflowing(db):
    looped_list = []
    looped_list.append(looped_list)
    looped_dict = {}
    looped_dict["self"] = looped_dict
    for payload in ({"l": looped_list}, looped_dict):
        with pytest.raises(RecursionError):
            db._log_op("x", None, payload)


def test_dict_changed_during_conversion(db):
    payload = {}

    class Grows:
        def __str__(self):
            payload["added"] = 1
            return "grows"

    payload["a"] = Grows()
    payload["b"] = 2
    with pytest.raises(RuntimeError, match="^dictionary changed size during iteration$"):
        db._log_op("x", None, payload)

    swapped = {}

    class Swaps:
        def __str__(self):
            del swapped["a"]
            swapped["c"] = 3
            return "swaps"

    swapped["a"] = Swaps()
    swapped["b"] = 2
    with pytest.raises(RuntimeError, match="^dictionary keys changed during iteration$"):
        db._log_op("x", None, swapped)
