"""TenantManager: one database file per tenant, safe tenant ids, discovery."""

import contextlib
import inspect
import os
import sqlite3
import stat

import pytest

from quorbindb import QuorbinDB, TenantManager

KEY = bytes(range(32))
SECRET = "the launch code is swordfish-4711"
BAD_ID_MESSAGE = (
    "invalid tenant_id: use 1 to 128 ASCII letters, digits, '-', '_' or '.', "
    "not starting with '.'"
)


@pytest.fixture
def base(tmp_path):
    return tmp_path / "tenants"


@pytest.fixture
def manager(base):
    return TenantManager(str(base))


def files_under(root):
    return sorted(
        os.path.relpath(os.path.join(folder, name), root)
        for folder, dirs, files in os.walk(root)
        for name in dirs + files
    )


def vector_len_accepted(db, dim):
    """Whether db records a vector of length dim (the engine checks the dimension)."""
    try:
        db.record("probe", embedding=[0.1] * dim)
    except RuntimeError:
        return False
    return True


# ---- construction ---------------------------------------------------------------------


def test_signatures_and_docstrings():
    assert inspect.signature(TenantManager) == inspect.Signature([
        inspect.Parameter("base_dir", inspect.Parameter.POSITIONAL_OR_KEYWORD),
        inspect.Parameter("embedding_dim", inspect.Parameter.POSITIONAL_OR_KEYWORD, default=384),
    ])
    assert TenantManager.register_tenant.__text_signature__ == (
        "($self, tenant_id, encryption_key=None, embedding_dim=None)")
    assert TenantManager.get.__text_signature__ == "($self, tenant_id, embedder=None)"
    assert TenantManager.discovered_tenants.__text_signature__ == "($self)"
    assert TenantManager.register_tenant.__doc__ == (
        "Register a tenant with optional encryption key and embedding dimension.")
    assert TenantManager.discovered_tenants.__doc__ == (
        "List all tenant DB files discovered in the base directory.")
    assert "per tenant" in TenantManager.__doc__


def test_class_is_final_without_attribute_dict(manager):
    cls = type(manager)
    assert cls.__module__ == "quorbindb._quorbindb_native"
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    with pytest.raises(AttributeError):
        manager.anything = 1


def test_constructor_creates_private_base_folder_and_parents(tmp_path):
    base = tmp_path / "a" / "b" / "tenants"
    TenantManager(str(base))
    assert base.is_dir()
    assert stat.S_IMODE(base.stat().st_mode) == 0o700
    # A second manager on the existing folder leaves it as it is.
    base.chmod(0o750)
    TenantManager(str(base))
    assert stat.S_IMODE(base.stat().st_mode) == 0o750


def test_constructor_with_trailing_separator(tmp_path):
    base = tmp_path / "tenants"
    TenantManager(str(base) + os.sep)
    assert stat.S_IMODE(base.stat().st_mode) == 0o700


def test_constructor_refuses_a_regular_file(tmp_path):
    path = tmp_path / "file"
    path.write_text("x")
    with pytest.raises(OSError) as info:
        TenantManager(str(path))
    assert str(info.value).startswith("failed to create tenant base dir: ")


@pytest.mark.parametrize("args, exc_type", [
    ((None,), TypeError), (("x", None), TypeError), (("x", -1), OverflowError),
    (("x", 1.0), TypeError),
], ids=["base None", "dim None", "dim negative", "dim float"])
def test_constructor_argument_errors(tmp_path, monkeypatch, args, exc_type):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(exc_type):
        TenantManager(*args)
    assert not os.path.exists(tmp_path / "x")


# ---- register_tenant and get ----------------------------------------------------------------


def test_one_file_per_tenant_and_new_instances_each_call(manager, base):
    first = manager.get("alpha")
    second = manager.get("alpha")
    other = manager.get("beta")
    assert isinstance(first, QuorbinDB) and first is not second
    assert first.actor_id == second.actor_id != other.actor_id
    rid = first.record("alpha's memory", embedding=[0.1] * 384)
    assert second.get(rid)["text"] == "alpha's memory"
    assert other.get(rid) is None
    for db in (first, second, other):
        db.close()
    assert sorted(p for p in os.listdir(base) if p.endswith(".db")) == ["alpha.db", "beta.db"]


def test_unregistered_tenant_opens_plain_with_default_dimension(tmp_path):
    manager = TenantManager(str(tmp_path / "t"), embedding_dim=8)
    db = manager.get("plain")
    assert db.is_encrypted is False
    assert db.has_embedder() is False
    assert vector_len_accepted(db, 8) and not vector_len_accepted(db, 384)
    db.close()


def test_registered_dimension_and_replacement(manager):
    manager.register_tenant("dims", embedding_dim=16)
    db = manager.get("dims")
    assert vector_len_accepted(db, 16) and not vector_len_accepted(db, 384)
    db.close()
    # A later registration without a dimension replaces the earlier one whole.
    manager.register_tenant("fresh", embedding_dim=16)
    manager.register_tenant("fresh")
    db = manager.get("fresh")
    assert vector_len_accepted(db, 384) and not vector_len_accepted(db, 16)
    db.close()


def test_dimension_64_attaches_the_built_in_embedder(tmp_path):
    manager = TenantManager(str(tmp_path / "t"), embedding_dim=64)
    db = manager.get("builtin")
    assert db.has_embedder() is True
    db.record_text("hello there")
    db.close()


def test_embedder_is_kept_without_a_probe(manager):
    calls = []

    class Embedder:
        def encode(self, text):
            calls.append(text)
            return [0.5] * 384

    db = manager.get("emb", embedder=Embedder())
    assert calls == []
    db.record_text("hi")
    assert calls == ["hi"]
    db.close()
    assert manager.get("emb", None).has_embedder() is False


def record_secret(manager):
    manager.register_tenant("vault", encryption_key=KEY)
    db = manager.get("vault")
    assert db.is_encrypted is True
    db.record(SECRET, embedding=[0.1] * 384, metadata={"note": SECRET})
    db.close()


def test_encrypted_tenant_seals_its_memories(manager, base):
    record_secret(manager)
    with contextlib.closing(sqlite3.connect(base / "vault.db")) as raw:
        rows = raw.execute("SELECT text, metadata, embedding FROM memories").fetchall()
    assert len(rows) == 1
    assert all(SECRET not in str(value) for value in rows[0])
    again = manager.get("vault")
    memory = again.list_memories()["memories"][0]
    assert (memory["text"], memory["metadata"]) == (SECRET, {"note": SECRET})
    again.close()
    with pytest.raises(RuntimeError, match="^encryption error: "):
        TenantManager(str(base)).get("vault")


def test_encrypted_tenant_file_holds_no_plaintext(manager, base):
    record_secret(manager)
    stored = b"".join(
        (base / name).read_bytes() for name in os.listdir(base) if name.startswith("vault.db"))
    assert SECRET.encode() not in stored


def test_reregistering_without_key_drops_the_key(manager):
    manager.register_tenant("a", encryption_key=list(KEY))
    manager.get("a").close()
    manager.register_tenant("a")
    with pytest.raises(RuntimeError, match="^encryption error: "):
        manager.get("a")


@pytest.mark.parametrize("key, exc_type, message", [
    (bytes(5), ValueError, "encryption_key must be exactly 32 bytes"),
    (bytes(33), ValueError, "encryption_key must be exactly 32 bytes"),
    ("k" * 32, TypeError, "argument 'encryption_key'"),
    ([1.5] * 32, TypeError, "argument 'encryption_key'"),
    ([256] * 32, OverflowError, "unsigned byte integer is greater than maximum"),
], ids=["5 bytes", "33 bytes", "str", "float items", "item 256"])
def test_register_key_errors_change_nothing(manager, key, exc_type, message):
    manager.register_tenant("k", encryption_key=KEY)
    with pytest.raises(exc_type, match=message):
        manager.register_tenant("k", encryption_key=key)
    db = manager.get("k")
    assert db.is_encrypted is True  # the earlier registration stands
    db.close()


def test_key_length_text_is_shared_with_the_engine_constructor(manager, tmp_path):
    with pytest.raises(ValueError) as tenant:
        manager.register_tenant("k", encryption_key=bytes(31))
    with pytest.raises(ValueError) as engine:
        QuorbinDB(str(tmp_path / "x.db"), encryption_key=bytes(31))
    assert str(tenant.value) == str(engine.value)


def test_engine_error_of_get_is_a_runtime_error(manager, base):
    os.mkdir(base / "dir.db")
    with pytest.raises(RuntimeError, match="^database error: "):
        manager.get("dir")


# ---- hostile tenant ids ------------------------------------------------------------------------

HOSTILE_IDS = [
    ("parent", "../x"),
    ("deep parent", "../../etc/passwd"),
    ("absolute", "/tmp/quorbindb-hostile"),
    ("separator", "a/b"),
    ("backslash", "a\\b"),
    ("query", "x?mode=memory"),
    ("fragment", "x#y"),
    ("percent", "x%2fy"),
    ("colon", "file:x"),
    ("space", "a b"),
    ("empty", ""),
    ("leading dot", ".hidden"),
    ("dot dot", ".."),
    ("NUL", "a\0b"),
    ("129 characters", "a" * 129),
    ("non-ASCII", "caf\u00e9"),
    ("fullwidth", "\uff41"),
    ("newline", "a\n"),
]


@pytest.mark.parametrize("tenant_id", [c[1] for c in HOSTILE_IDS], ids=[c[0] for c in HOSTILE_IDS])
@pytest.mark.parametrize("call", ["get", "register_tenant"])
def test_hostile_ids_are_refused_and_touch_no_file(tmp_path, monkeypatch, tenant_id, call):
    work = tmp_path / "work"
    work.mkdir()
    monkeypatch.chdir(work)
    manager = TenantManager("tenants")
    before = files_under(tmp_path)
    with pytest.raises(ValueError) as info:
        getattr(manager, call)(tenant_id)
    assert str(info.value) == BAD_ID_MESSAGE
    assert files_under(tmp_path) == before
    assert not os.path.exists("/tmp/quorbindb-hostile.db")


@pytest.mark.parametrize("tenant_id", ["a", "A-b_c.d", "x.", "a..b", "0", "a" * 128])
def test_ids_that_fit_the_pattern_open_their_own_file(manager, base, tenant_id):
    manager.register_tenant(tenant_id, embedding_dim=4)
    manager.get(tenant_id).close()
    assert os.path.isfile(base / (tenant_id + ".db"))
    assert tenant_id in manager.discovered_tenants()


# ---- discovery -----------------------------------------------------------------------------------


def test_discovery_round_trip(manager, base):
    for tenant in ("b", "a", "c.db"):
        db = manager.get(tenant)
        db._log_op("x", None, {})  # leaves -wal and -shm side files while open
        db.close()
    held = manager.get("b")
    assert manager.discovered_tenants() == ["a", "b", "c.db"]
    held.close()
    for tenant in manager.discovered_tenants():
        db = manager.get(tenant)
        assert db.stats()["operations"] >= 1
        db.close()
    assert manager.discovered_tenants() == ["a", "b", "c.db"]


def test_discovery_lists_only_safe_ids(manager, base):
    manager.register_tenant("registered-only")
    for name in (".db", ".hidden.db", "UPPER.DB", "caf\u00e9.db", "x.db-wal", "notes.txt",
                 "d.db.db", "Z.db"):
        (base / name).write_bytes(b"")
    os.mkdir(base / "e.db")
    assert manager.discovered_tenants() == ["Z", "d.db", "e"]


def test_discovery_of_a_removed_folder(manager, base):
    os.rmdir(base)
    with pytest.raises(OSError) as info:
        manager.discovered_tenants()
    assert str(info.value).startswith("failed to read tenant dir: ")


def test_discovery_takes_no_arguments(manager):
    with pytest.raises(TypeError, match="takes no arguments"):
        manager.discovered_tenants(1)
