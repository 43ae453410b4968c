"""Raw SQL through QuorbinDB._conn: ConnectionProxy and CursorProxy."""

import collections
import gc
import inspect
import os
import subprocess
import sys
import weakref

import pytest

from quorbindb import QuorbinDB

EXECUTE_RETURNED = "Execute returned results - did you mean to call query?"


@pytest.fixture
def conn(db):
    proxy = db._conn
    proxy.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT UNIQUE, v)")
    return proxy


def rows(conn, sql="SELECT id, name, v FROM t ORDER BY id"):
    return conn.execute(sql).fetchall()


def test_signatures_and_docstrings(db):
    proxy = db._conn
    cursor = proxy.execute("SELECT 1")
    published = {
        proxy.execute: "($self, sql, params=None)",
        proxy.executescript: "($self, sql)",
        proxy.commit: "($self)",
        cursor.fetchall: "($self)",
        cursor.fetchone: "($self)",
    }
    for method, text in published.items():
        assert method.__text_signature__ == text
    assert str(inspect.signature(proxy.execute)) == "(sql, params=None)"
    assert type(cursor).__doc__ == (
        "A cursor-like object returned by ConnectionProxy.execute().\n"
        "Holds the result rows so fetchall()/fetchone() can return them.")
    assert len(type(proxy).__doc__.splitlines()) == 3
    assert type(db)._conn.__doc__ == (
        "The _conn property \u2014 returns a ConnectionProxy for test compatibility.")


def test_every_read_gives_a_new_proxy(db):
    assert db._conn is not db._conn


# ---- queries -------------------------------------------------------------------------------


def test_lower_case_query_after_blanks(conn):
    cursor = conn.execute("  \n\tselect 1 as x")
    assert cursor.fetchall() == [{"x": 1}]
    assert cursor.rowcount == 0


def test_mixed_case_after_other_white_space(conn):
    assert conn.execute("\t\x0c\r\n SeLeCt 2 AS y").fetchall() == [{"y": 2}]


@pytest.mark.parametrize("sql", [
    "-- note\nSELECT 1",
    "/* note */ SELECT 1",
    "WITH c AS (SELECT 1) SELECT * FROM c",
    "VALUES (1)",
    "PRAGMA user_version",
    "EXPLAIN SELECT 1",
])
def test_statements_not_starting_with_select_must_not_yield_rows(conn, sql):
    with pytest.raises(RuntimeError) as info:
        conn.execute(sql)
    assert str(info.value) == EXECUTE_RETURNED


def test_row_values_by_storage_class(conn):
    cursor = conn.execute(
        "SELECT NULL AS n, 7 AS i, 2.5 AS r, 'txt' AS s, x'00ff' AS b, 9223372036854775807 AS big")
    assert cursor.fetchall() == [
        {"n": None, "i": 7, "r": 2.5, "s": "txt", "b": b"\x00\xff", "big": 2**63 - 1}]
    assert [type(v) for v in cursor.fetchone().values()] == [
        type(None), int, float, str, bytes, int]


def test_duplicate_column_names_keep_the_later_value(conn):
    assert conn.execute("SELECT 1 AS a, 2 AS b, 3 AS a").fetchall() == [{"a": 3, "b": 2}]


def test_fetch_never_advances_and_rows_are_shared(conn):
    for i in range(3):
        conn.execute("INSERT INTO t (name) VALUES (?)", (f"n{i}",))
    cursor = conn.execute("SELECT name FROM t ORDER BY id")
    first = cursor.fetchone()
    assert cursor.fetchone() is first
    assert cursor.fetchall() == [{"name": "n0"}, {"name": "n1"}, {"name": "n2"}]
    all_rows = cursor.fetchall()
    assert all_rows is not cursor.fetchall()
    assert all_rows[0] is first
    first["name"] = "changed"
    assert cursor.fetchall()[0] == {"name": "changed"}
    assert conn.execute("SELECT 1 WHERE 0").fetchone() is None


def test_cursor_surface(conn):
    cursor = conn.execute("SELECT 1 AS x")
    with pytest.raises(TypeError):
        iter(cursor)
    with pytest.raises(AttributeError):
        cursor.rowcount = 5
    members = {name for name in dir(cursor) if not name.startswith("__")}
    assert members == {"fetchall", "fetchone", "rowcount"}
    proxy_members = {name for name in dir(conn) if not name.startswith("__")}
    assert proxy_members == {"execute", "executescript", "commit"}


def test_invalid_utf8_text_fails_the_call(conn):
    with pytest.raises(UnicodeDecodeError):
        conn.execute("SELECT CAST(x'ff' AS TEXT) AS bad")


def test_cursor_in_a_cycle_is_collected(conn):
    class Marker:
        pass

    cursor = conn.execute("SELECT 1 AS x")
    marker = Marker()
    alive = weakref.ref(marker)
    row = cursor.fetchone()
    row["cursor"] = cursor
    row["marker"] = marker
    del cursor, row, marker
    gc.collect()
    assert alive() is None


# ---- statements and parameters -----------------------------------------------------------------


def test_insert_with_tuple_parameters(conn):
    cursor = conn.execute("INSERT INTO t (name, v) VALUES (?, ?)", ("a", 1.5))
    assert cursor.rowcount == 1
    assert cursor.fetchall() == [] and cursor.fetchone() is None
    Pair = collections.namedtuple("Pair", "name v")
    assert conn.execute("INSERT INTO t (name, v) VALUES (?, ?)", Pair("b", None)).rowcount == 1
    assert rows(conn) == [{"id": 1, "name": "a", "v": 1.5}, {"id": 2, "name": "b", "v": None}]


@pytest.mark.parametrize("params", [["a"], "a", {"a": 1}, 5], ids=["list", "str", "dict", "int"])
def test_params_must_be_a_tuple(conn, params):
    with pytest.raises(TypeError) as info:
        conn.execute("INSERT INTO t (name) VALUES (?)", params)
    assert str(info.value).startswith("argument 'params': ")
    assert rows(conn) == []


def test_sql_must_be_a_str(conn):
    with pytest.raises(TypeError, match="^argument 'sql': "):
        conn.execute(b"SELECT 1")
    with pytest.raises(TypeError, match="^argument 'sql': "):
        conn.executescript(None)


class Indexable:
    def __index__(self):
        return 42


class Floaty:
    def __float__(self):
        return 0.25


BOUND_VALUES = [
    ("true", True, 1, "integer"),
    ("false", False, 0, "integer"),
    ("none", None, None, "null"),
    ("int", -3, -3, "integer"),
    ("index object", Indexable(), 42, "integer"),
    ("float", 1.25, 1.25, "real"),
    ("float object", Floaty(), 0.25, "real"),
    ("int beyond 64 bits", 2**63, 9.223372036854776e18, "real"),
    ("str", "héllo", "héllo", "text"),
]


@pytest.mark.parametrize("value, stored, storage_class", [c[1:] for c in BOUND_VALUES],
                         ids=[c[0] for c in BOUND_VALUES])
def test_parameter_binding(conn, value, stored, storage_class):
    result = conn.execute("SELECT ? AS v, typeof(?) AS c", (value, value)).fetchone()
    assert result == {"v": stored, "c": storage_class}


@pytest.mark.parametrize("value, name", [(b"x", "bytes"), ([1], "list"), ({"a": 1}, "dict"),
                                         (10**400, "int"), (bytearray(b"x"), "bytearray")])
def test_unsupported_parameter_types(conn, value, name):
    # Conversion comes first: the broken statement text is never prepared.
    with pytest.raises(RuntimeError) as info:
        conn.execute("not even sql ?", (value,))
    assert str(info.value) == "Unsupported SQL parameter type: " + name


@pytest.mark.parametrize("sql, params, got, needed", [
    ("SELECT ? + ?", (1,), 1, 2),
    ("SELECT ?", (1, 2, 3), 2, 1),
    ("SELECT ?", None, 0, 1),
    ("INSERT INTO t (name) VALUES ('x')", (1,), 1, 0),
])
def test_wrong_number_of_parameters(conn, sql, params, got, needed):
    with pytest.raises(RuntimeError) as info:
        conn.execute(sql, params)
    assert str(info.value) == (
        f"Wrong number of parameters passed to query. Got {got}, needed {needed}")
    assert rows(conn) == []


def test_one_statement_per_execute(conn):
    with pytest.raises(RuntimeError) as info:
        conn.execute("INSERT INTO t (name) VALUES ('a'); INSERT INTO t (name) VALUES ('b')")
    assert str(info.value) == "Multiple statements provided"
    with pytest.raises(RuntimeError, match="^Multiple statements provided$"):
        conn.execute("SELECT 1; SELECT 2")
    assert rows(conn) == []
    assert conn.execute("SELECT 1 AS x;  \n").fetchall() == [{"x": 1}]
    assert conn.execute("INSERT INTO t (name) VALUES ('c'); -- done\n").rowcount == 1
    assert conn.execute("  ").rowcount >= 0  # nothing to run


def test_sqlite_errors_carry_sqlite_messages(conn):
    with pytest.raises(RuntimeError, match="syntax error"):
        conn.execute("SELEC 1")
    with pytest.raises(RuntimeError, match="no such table: missing"):
        conn.execute("SELECT * FROM missing")
    conn.execute("INSERT INTO t (name) VALUES ('dup')")
    with pytest.raises(RuntimeError, match="UNIQUE constraint failed: t.name"):
        conn.execute("INSERT INTO t (name) VALUES ('dup')")
    with pytest.raises(RuntimeError, match="not authorized"):
        conn.execute("SELECT load_extension('x') AS e")


def test_rowcount_is_the_connection_change_count(conn):
    conn.execute("INSERT INTO t (name) VALUES ('a')")
    conn.execute("INSERT INTO t (name) VALUES ('b')")
    assert conn.execute("UPDATE t SET v = 1").rowcount == 2
    assert conn.execute("DELETE FROM t WHERE name = ?", ("a",)).rowcount == 1
    # A statement that changes no rows reports the last count left on the connection.
    assert conn.execute("CREATE TABLE other (x)").rowcount == 1


# ---- executescript and commit ----------------------------------------------------------------


def test_executescript(conn):
    assert conn.executescript(
        "CREATE TABLE s (x); INSERT INTO s VALUES (1); INSERT INTO s VALUES (2);"
        " SELECT * FROM s; -- trailing comment") is None
    assert conn.execute("SELECT x FROM s ORDER BY x").fetchall() == [{"x": 1}, {"x": 2}]


def test_executescript_stops_at_the_first_failure(conn):
    with pytest.raises(RuntimeError, match="no such table: nowhere"):
        conn.executescript(
            "INSERT INTO t (name) VALUES ('kept'); INSERT INTO nowhere VALUES (1);"
            " INSERT INTO t (name) VALUES ('never')")
    assert [r["name"] for r in rows(conn)] == ["kept"]


def test_commit_in_autocommit_is_a_no_op(conn):
    conn.execute("INSERT INTO t (name) VALUES ('a')")
    assert conn.commit() is None
    assert len(rows(conn)) == 1


def test_commit_ends_a_transaction_the_caller_began(db_path):
    db = QuorbinDB(db_path)
    conn = db._conn
    conn.execute("CREATE TABLE t (x)")
    conn.execute("BEGIN")
    conn.execute("INSERT INTO t VALUES (1)")
    op_id = db._log_op("during", None, {})  # an engine write inside the caller's transaction
    assert conn.commit() is None
    conn.execute("BEGIN")  # would fail if the first transaction were still open
    conn.execute("ROLLBACK")
    other = QuorbinDB(db_path)
    assert other._conn.execute("SELECT x FROM t").fetchall() == [{"x": 1}]
    assert other._conn.execute(
        "SELECT count(*) AS n FROM oplog WHERE op_id = ?", (op_id,)).fetchone() == {"n": 1}
    other.close()
    del conn
    db.close()


def test_execute_after_close_works_through_the_proxy(db):
    conn = db._conn
    db.close()
    assert conn.execute("SELECT 5 AS x").fetchall() == [{"x": 5}]
    assert conn.executescript("CREATE TABLE z (a)") is None
    assert conn.commit() is None


def test_parameter_conversion_may_call_back_into_the_engine(db_path):
    # Converting a parameter runs Python code; if that ran under the engine's
    # writer lock, a call back into the engine would wait forever.
    script = (
        "from quorbindb import QuorbinDB\n"
        f"db = QuorbinDB({db_path!r})\n"
        "class CallsBack:\n"
        "    def __index__(self):\n"
        "        return db.stats()['operations'] + db._conn.execute('SELECT 40 AS n')"
        ".fetchone()['n']\n"
        "assert db._conn.execute('SELECT ? AS v', (CallsBack(),)).fetchone() == {'v': 40}\n"
    )
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    result = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True,
                            text=True, timeout=120)
    assert result.returncode == 0, result.stderr
