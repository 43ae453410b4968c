"""Substitution-category and reclassification methods: reclassify_conflict,
substitution_categories, substitution_members, learn_category_members and
reset_category_to_seed."""

import inspect
import json

import pytest

from quorbindb import QuorbinDB

CLOSED = "QuorbinDB is closed"
CATEGORY_KEYS = ["id", "name", "conflict_mode", "status", "member_count"]
MEMBER_KEYS = ["id", "category_name", "token_normalized", "token_display", "confidence",
               "source", "status"]
RESULT_KEYS = ["conflict_id", "old_type", "new_type", "learned_members", "category_created"]

SIGNATURES = [
    "reclassify_conflict($self, conflict_id, new_type)",
    "substitution_categories($self)",
    "substitution_members($self, category_name)",
    'learn_category_members($self, category_name, members, source="llm_suggested")',
    "reset_category_to_seed($self, category_name)",
]


def published_signature(text):
    params = text[text.index("("):].replace("$self", "self, /")
    namespace = {}
    exec(f"def f{params}: pass", namespace)
    return inspect.signature(namespace["f"])


def rows(db, sql, params=None):
    return [tuple(r.values()) for r in db._conn.execute(sql, params).fetchall()]


def ops(db, *op_types):
    """(op_type, payload) of the operation-log rows of these types, oldest first."""
    marks = ", ".join("?" for _ in op_types)
    return [(t, json.loads(p)) for t, p in rows(
        db, f"SELECT op_type, payload FROM oplog WHERE op_type IN ({marks}) ORDER BY hlc",
        op_types)]


class Conflicts:
    """Writes memories and conflict rows through the pass-through."""

    def __init__(self, db):
        self.db = db
        self.count = 0

    def __call__(self, text_a, text_b, conflict_type="minor"):
        self.count += 1
        n = self.count
        for rid, text in ((f"a{n}", text_a), (f"b{n}", text_b)):
            self.db._conn.execute(
                "INSERT INTO memories (rid, text, created_at, updated_at, last_access) "
                "VALUES (?, ?, 0, 0, 0)", (rid, text))
        self.db._conn.execute(
            "INSERT INTO conflicts (conflict_id, conflict_type, priority, memory_a, memory_b, "
            "detected_at, detected_by, detection_reason, hlc, origin_actor) "
            "VALUES (?, ?, 'low', ?, ?, 0, 'x', 'test', x'', 'x')",
            (f"c{n}", conflict_type, f"a{n}", f"b{n}"))
        return f"c{n}"


@pytest.fixture
def conflict(db):
    return Conflicts(db)


def member(db, category, token):
    found = [m for m in db.substitution_members(category) if m["token_normalized"] == token]
    return found[0] if found else None


@pytest.mark.parametrize("text", SIGNATURES, ids=[t[:t.index("(")] for t in SIGNATURES])
def test_published_signatures(text):
    name = text[:text.index("(")]
    member_ = getattr(QuorbinDB, name)
    assert member_.__text_signature__ == text[len(name):]
    assert inspect.signature(member_) == published_signature(text)
    assert member_.__doc__ is None


def test_methods_follow_the_procedural_ones_in_the_class():
    names = list(QuorbinDB.__dict__)
    block = ["surface_procedural", "record_procedural", "reinforce_procedural",
             "procedural_stats", "reclassify_conflict", "substitution_categories",
             "substitution_members", "learn_category_members", "reset_category_to_seed"]
    start = names.index(block[0])
    assert names[start:start + len(block)] == block


# ---- categories --------------------------------------------------------------------------


def test_seeded_categories_are_listed_by_name(db):
    categories = db.substitution_categories()
    assert [list(c) for c in categories] == [CATEGORY_KEYS] * 8
    assert [(c["name"], c["id"], c["member_count"]) for c in categories] == [
        ("cloud_providers", "seed_cloud_providers", 8),
        ("databases", "seed_databases", 15),
        ("editors_tools", "seed_editors_tools", 6),
        ("frameworks", "seed_frameworks", 12),
        ("infrastructure", "seed_infrastructure", 8),
        ("llm_providers", "seed_llm_providers", 6),
        ("programming_languages", "seed_programming_languages", 15),
        ("roles", "seed_roles", 10),
    ]
    assert {(c["conflict_mode"], c["status"]) for c in categories} == {("exclusive", "active")}
    first = db.substitution_members("editors_tools")[0]
    assert list(first) == MEMBER_KEYS
    assert first["confidence"] == 0.95 and first["source"] == "seed"
    assert ("vscode", "VS Code") in [(m["token_normalized"], m["token_display"])
                                     for m in db.substitution_members("editors_tools")]


def test_learn_then_reset_round_trip_with_their_log_rows(db):
    assert db.learn_category_members("colors", [("Red", 0.9), ("BLUE", 0.8), ("red", 0.1)]) == 2
    assert [(m["token_normalized"], m["token_display"], m["status"], m["source"])
            for m in db.substitution_members("colors")] == [
        ("red", "Red", "pending", "llm_suggested"), ("blue", "BLUE", "pending", "llm_suggested")]
    colors = [c for c in db.substitution_categories() if c["name"] == "colors"][0]
    assert (colors["status"], colors["member_count"]) == ("active", 0)  # pending: not counted
    assert db.learn_category_members("colors", [("green", 1.0)], source="manual") == 1

    assert db.learn_category_members("databases", [("PostgreSQL", 0.9), ("duckdb", 0.7)],
                                     "manual") == 1
    assert db.reset_category_to_seed("databases") == 1
    assert db.reset_category_to_seed("colors") == 3
    assert db.substitution_members("colors") == []
    assert len(db.substitution_members("databases")) == 15

    assert ops(db, "category_create", "member_add", "category_reset") == [
        ("category_create", {"category_id": colors["id"], "name": "colors",
                             "source": "llm_suggested"}),
        ("member_add", {"category_id": colors["id"], "category_name": "colors",
                        "members_added": 2, "source": "llm_suggested", "total_submitted": 3}),
        ("member_add", {"category_id": colors["id"], "category_name": "colors",
                        "members_added": 1, "source": "manual", "total_submitted": 1}),
        ("member_add", {"category_id": "seed_databases", "category_name": "databases",
                        "members_added": 1, "source": "manual", "total_submitted": 2}),
        ("category_reset", {"category_id": "seed_databases", "category_name": "databases",
                            "members_removed": 1}),
        ("category_reset", {"category_id": colors["id"], "category_name": "colors",
                            "members_removed": 3}),
    ]


def test_reset_restores_seed_members_that_reclassification_confirmed(db, conflict):
    db.reclassify_conflict(conflict("we run on mysql", "we run on mariadb"), "preference")
    assert member(db, "databases", "mysql")["source"] == "user_confirmed"
    assert db.reset_category_to_seed("databases") == 2
    restored = member(db, "databases", "mysql")
    assert (restored["id"], restored["confidence"], restored["source"]) == (
        "seed_databases_mysql", 0.95, "seed")


def test_reset_of_an_unknown_category(db):
    with pytest.raises(RuntimeError) as info:
        db.reset_category_to_seed("nope")
    assert str(info.value) == "memory not found: category: nope"
    assert ops(db, "category_reset") == []


@pytest.mark.parametrize("members, error, message", [
    ([("red", 0.9, 1)], ValueError, "expected tuple of length 2, but got tuple of length 3"),
    ([("red",)], ValueError, "expected tuple of length 2, but got tuple of length 1"),
    ([["red", 0.9]], TypeError, "argument 'members': "),
    ("red", TypeError, "argument 'members': "),
    (5, TypeError, "argument 'members': "),
    ([(1, 0.9)], TypeError, "argument 'members': "),
    ([("red", "high")], TypeError, "argument 'members': "),
])
def test_learn_refuses_malformed_members(db, members, error, message):
    with pytest.raises(error) as info:
        db.learn_category_members("colors", members)
    assert type(info.value) is error
    assert str(info.value).startswith(message)
    assert not [c for c in db.substitution_categories() if c["name"] == "colors"]


def test_learn_accepts_any_sequence_of_tuples(db):
    class Pair(tuple):
        pass
    assert db.learn_category_members("colors", (Pair(("red", 1)), ("blue", True)), "m") == 2
    assert db.learn_category_members("empty", []) == 0
    assert [c["member_count"] for c in db.substitution_categories()
            if c["name"] in ("colors", "empty")] == [2, 0]


def test_substitution_categories_takes_no_arguments(db):
    with pytest.raises(TypeError):
        db.substitution_categories(1)


# ---- reclassification --------------------------------------------------------------------


def test_reclassify_confirms_extends_and_learns_a_recurring_pair(db, conflict):
    # Both sides name members of one category: confirmed.
    result = db.reclassify_conflict(conflict("we deploy on aws", "we deploy on gcp"),
                                    "identity_fact")
    assert list(result) == RESULT_KEYS
    assert result == {
        "conflict_id": "c1", "old_type": "minor", "new_type": "identity_fact",
        "learned_members": [
            {"token": "aws", "category_name": "cloud_providers", "is_new": False},
            {"token": "gcp", "category_name": "cloud_providers", "is_new": False}],
        "category_created": None}
    assert (member(db, "cloud_providers", "gcp")["confidence"],
            member(db, "cloud_providers", "gcp")["source"]) == (1.0, "user_confirmed")
    assert rows(db, "SELECT conflict_type, priority FROM conflicts WHERE conflict_id = 'c1'") == [
        ("identity_fact", "critical")]

    # One unexplained word against a known one: it joins that category.
    result = db.reclassify_conflict(conflict("we deploy on aws", "we deploy on premises"),
                                    "minor")
    assert result["learned_members"] == [
        {"token": "premises", "category_name": "cloud_providers", "is_new": True}]
    assert member(db, "cloud_providers", "premises")["status"] == "active"

    # A pair of unknown words: nothing the first time, a provisional category the second.
    first = db.reclassify_conflict(conflict("the cat is black", "the cat is white"), "minor")
    assert (first["learned_members"], first["category_created"]) == ([], None)
    second = db.reclassify_conflict(conflict("my car is black", "my car is white"),
                                    "preference")
    assert second["category_created"] == "learned_black_white"
    assert second["learned_members"] == [
        {"token": "black", "category_name": "learned_black_white", "is_new": True},
        {"token": "white", "category_name": "learned_black_white", "is_new": True}]
    learned = [c for c in db.substitution_categories() if c["name"] == "learned_black_white"]
    assert [(c["status"], c["member_count"]) for c in learned] == [("provisional", 2)]

    logged = ops(db, "conflict_reclassify")
    assert len(logged) == 4
    assert logged[3][1] == {
        "category_created": "learned_black_white", "conflict_id": "c4",
        "diff_a": ["black"], "diff_b": ["white"],
        "learned_members": [
            {"category": "learned_black_white", "is_new": True, "token": "black"},
            {"category": "learned_black_white", "is_new": True, "token": "white"}],
        "new_type": "preference", "old_type": "minor"}
    assert rows(db, "SELECT target_rid FROM oplog WHERE op_type = 'conflict_reclassify' "
                    "ORDER BY hlc") == [("c1",), ("c2",), ("c3",), ("c4",)]


@pytest.mark.parametrize("earlier_a, earlier_b, pair", [
    ("5x", "yaz", ("5%x", "y_z")),
    ("50off", "snakeycase", ("50%off", "snake_case")),
])
def test_a_token_with_a_wildcard_counts_only_itself(db, conflict, earlier_a, earlier_b, pair):
    # An earlier record whose words the pair's "%" and "_" would match as
    # wildcards: it must not count as an earlier occurrence of the pair.
    db.reclassify_conflict(conflict(f"it is {earlier_a}", f"it is {earlier_b}"), "minor")
    result = db.reclassify_conflict(conflict(f"ok {pair[0]}", f"ok {pair[1]}"), "minor")
    assert result["category_created"] is None
    result = db.reclassify_conflict(conflict(f"so {pair[0]}", f"so {pair[1]}"), "minor")
    assert result["category_created"] == f"learned_{pair[0]}_{pair[1]}"
    assert [m["token_normalized"] for m in db.substitution_members(result["category_created"])] \
        == sorted(pair)


def test_reclassify_of_an_unknown_conflict(db):
    with pytest.raises(RuntimeError) as info:
        db.reclassify_conflict("nope", "minor")
    assert str(info.value) == "memory not found: conflict: nope"


# ---- arguments and closed object ---------------------------------------------------------


@pytest.mark.parametrize("call", [
    lambda db: db.reclassify_conflict(None, "minor"),
    lambda db: db.reclassify_conflict("c1", 3),
    lambda db: db.substitution_members(None),
    lambda db: db.learn_category_members("x", [], source=None),
    lambda db: db.reset_category_to_seed(b"roles"),
])
def test_text_arguments_refuse_other_types(db, call):
    with pytest.raises(TypeError, match="^argument '"):
        call(db)


CLOSED_CALLS = [
    ("reclassify_conflict", lambda db: db.reclassify_conflict("c1", "minor")),
    ("substitution_categories", lambda db: db.substitution_categories()),
    ("substitution_members", lambda db: db.substitution_members("roles")),
    ("learn_category_members", lambda db: db.learn_category_members("roles", [("x", 1.0)])),
    ("reset_category_to_seed", lambda db: db.reset_category_to_seed("roles")),
]


@pytest.mark.parametrize("call", [c[1] for c in CLOSED_CALLS], ids=[c[0] for c in CLOSED_CALLS])
def test_closed_object(db_path, call):
    handle = QuorbinDB(db_path)
    handle.close()
    with pytest.raises(RuntimeError) as info:
        call(handle)
    assert str(info.value) == CLOSED


def test_member_errors_come_before_the_closed_check(db_path):
    handle = QuorbinDB(db_path)
    handle.close()
    with pytest.raises(ValueError):
        handle.learn_category_members("roles", [("x", 1.0, 2)])
