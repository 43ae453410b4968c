"""The module-level consolidation functions."""

import pytest

from conftest import CLOSED, assert_published, scalar, vec
from quorbindb import QuorbinDB
from quorbindb import _quorbindb_native as native

SIGNATURES = {
    "consolidate": ("consolidate(db, sim_threshold=0.6, time_window_days=7.0, "
                    "min_cluster_size=2, limit=100, dry_run=False)",
                    "Run the full consolidation pipeline."),
    "find_consolidation_candidates": ("find_consolidation_candidates(db, sim_threshold=0.6, "
                                      "time_window_days=7.0, min_cluster_size=2, limit=100)",
                                      "Find consolidation candidates."),
    "_cosine_similarity": ("_cosine_similarity(a, b)",
                           "Compute cosine similarity between two vectors."),
    "_extractive_summary": ("_extractive_summary(memories)",
                            "Generate an extractive summary from a list of memory dicts."),
    "_find_clusters": ("_find_clusters(memories, sim_threshold=0.6, time_window_days=7.0, "
                       "min_cluster_size=2, max_cluster_size=10)",
                       "Find clusters of related memories."),
}

MEMORY_KEYS = ["rid", "type", "text", "embedding", "created_at", "importance", "valence",
               "half_life", "last_access", "metadata"]


@pytest.fixture
def pair(small):
    """Two near-identical memories of `small`, the first more important."""
    a = small.record("tea at five", importance=0.9, embedding=vec(1, 0.01), metadata={"k": 1})
    b = small.record("tea at five again", embedding=vec(1, 0.02))
    return small, a, b


@pytest.mark.parametrize("name", list(SIGNATURES))
def test_signatures_and_docstrings(name):
    text, doc = SIGNATURES[name]
    function = getattr(native, name)
    assert_published(function, text)
    assert function.__doc__.endswith(doc)


def test_candidates_are_memory_dicts_without_namespace(pair):
    db, a, b = pair
    [[first, second]] = native.find_consolidation_candidates(db)
    assert list(first) == MEMORY_KEYS
    assert (first["rid"], second["rid"]) == (a, b)
    assert first["text"] == "tea at five" and first["metadata"] == {"k": 1}
    assert first["embedding"] == pytest.approx(vec(1, 0.01))
    assert native.find_consolidation_candidates(db, sim_threshold=1.1) == []


def test_dry_run_previews_and_writes_nothing(pair):
    db, a, b = pair
    ops = scalar(db, "SELECT COUNT(*) FROM oplog")
    preview = native.consolidate(db, dry_run=True)
    assert preview == [{"cluster_size": 2, "preview_summary": "tea at five | tea at five again",
                        "source_rids": [a, b], "texts": ["tea at five", "tea at five again"]}]
    assert list(preview[0]) == ["cluster_size", "preview_summary", "source_rids", "texts"]
    assert scalar(db, "SELECT COUNT(*) FROM oplog") == ops
    assert db.stats()["active_memories"] == 2


def test_consolidate_merges_once(pair):
    db, a, b = pair
    [result] = native.consolidate(db)
    assert list(result) == ["cluster_size", "consolidated_rid", "entities_linked", "importance",
                            "source_rids", "summary"]
    assert result["source_rids"] == [a, b]
    assert result["importance"] == pytest.approx(0.99)
    assert result["entities_linked"] == 0
    summary = db.get(result["consolidated_rid"])
    assert summary["type"] == "semantic" and summary["text"] == result["summary"]
    assert db.get(a)["consolidation_status"] == "consolidated"
    assert native.consolidate(db) == []
    hits = db.recall(query_embedding=vec(1, 0.015), top_k=1)
    assert hits[0]["rid"] == result["consolidated_rid"]


def test_find_clusters_returns_the_callers_own_dicts_in_list_order():
    d1 = {"text": "a", "embedding": [1, 0], "created_at": 0}
    d2 = {"text": "b", "embedding": [1, 0], "created_at": 10}
    clusters = native._find_clusters([d1, d2])
    assert clusters == [[d1, d2]]
    assert clusters[0][0] is d1 and clusters[0][1] is d2
    assert native._find_clusters([d2, d1]) == []
    assert native._find_clusters([]) == []
    assert native._find_clusters((d1, d2), max_cluster_size=1, min_cluster_size=1) == [[d1, d2]]


def test_extractive_summary_and_cosine_worked_examples():
    assert native._extractive_summary([{"text": "A", "importance": 0.9}, {"text": "B"}]) == "A | B"
    assert native._extractive_summary([]) == ""
    assert native._cosine_similarity([1, 0], [0, 1]) == 0.0
    assert native._cosine_similarity([], [1]) == 0.0
    assert native._cosine_similarity((3, 4), [3, 4, 12]) == pytest.approx(25 / (5 * 13))


@pytest.mark.parametrize("call, error, name", [
    (lambda db: native.consolidate(object()), TypeError, "db"),
    (lambda db: native.consolidate(db, dry_run=1), TypeError, "dry_run"),
    (lambda db: native.consolidate(db, limit=-1), OverflowError, None),
    (lambda db: native.find_consolidation_candidates(db, min_cluster_size=2.0), TypeError,
     "min_cluster_size"),
    (lambda db: native._find_clusters("abc"), TypeError, "memories"),
    (lambda db: native._find_clusters([{"text": "a"}, 5]), TypeError, "memories"),
    (lambda db: native._cosine_similarity("ab", [1, 2]), TypeError, "a"),
])
def test_argument_errors(small, call, error, name):
    with pytest.raises(error) as err:
        call(small)
    if name:
        assert f"argument '{name}'" in str(err.value)


@pytest.mark.parametrize("bad", [{"rid": None}, {"created_at": "x"}, {"embedding": "ab"},
                                 {"importance": None}])
def test_dict_values_of_the_wrong_kind_raise_unnamed(bad):
    with pytest.raises(TypeError) as err:
        native._find_clusters([bad])
    assert "argument" not in str(err.value)


def test_metadata_takes_none_and_other_keys_are_ignored():
    d = {"text": "x", "metadata": None, "namespace": 5, "extra": object()}
    assert native._extractive_summary([d]) == "x"


def test_closed_instance_is_refused_after_arguments(db_path):
    db = QuorbinDB(db_path)
    db.close()
    for call in (native.consolidate, native.find_consolidation_candidates):
        with pytest.raises(RuntimeError) as err:
            call(db)
        assert str(err.value) == CLOSED
    with pytest.raises(TypeError):
        native.consolidate(db, dry_run=0)
