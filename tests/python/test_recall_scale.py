"""Recall time grows at most linearly with the length of its query text.

One memory and one query of the same size, from 1 KB up to 10 MB, through both
full-text sources: the keyword source (the query's vector finds the memory) and
the search for never-recalled memories (nothing scores well). Not a timing of
this machine: each size's cost per byte is compared with a mid size's in the
same run, with a generous factor. A cost that grows with the number of query
words times the size of the matching text shows as a per-byte cost that grows
with the size.
"""

import os
import time

import pytest

from quorbindb import QuorbinDB

DIM = 4
KB = 1 << 10
MB = 1 << 20
# Under the sanitizers every step is several times slower: the largest size
# is smaller there, the comparison the same.
SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")
SIZES = [KB, 16 * KB, 64 * KB, 256 * KB, MB] + ([] if SANITIZED else [4 * MB, 10 * MB])
MID = 16 * KB
FACTOR = 8.0

# The repeated four words of a pasted log, and a text of many distinct words.
TEXTS = {
    "repeated": lambda n: ("alpha beta gamma delta " * (n // 23 + 1))[:n],
    "varied": lambda n: " ".join(f"w{i % 5000}x{i % 7}" for i in range(n // 7 + 1))[:n],
}
# The query's vector and the memory's age: its own vector on a new memory (a
# good score), or one at right angles to an old one's (nothing reaches 0.55,
# so the never-recalled memories are searched as well).
PATHS = {"keyword": ([1.0, 0.0, 0.0, 0.0], False), "cold": ([0.0, 1.0, 0.0, 0.0], True)}


def open_with_memory(path, text, aged):
    db = QuorbinDB(path, embedding_dim=DIM)
    db.record(text, embedding=[1.0, 0.0, 0.0, 0.0])
    if aged:
        db._conn.execute("UPDATE memories SET created_at = 0, last_access = 0")
        db.close()
        db = QuorbinDB(path, embedding_dim=DIM)
    return db


def best_recall_seconds(db, text, query_embedding, runs):
    best = float("inf")
    for _ in range(runs):
        start = time.perf_counter()
        db.recall(query=text, query_embedding=query_embedding, top_k=5,
                  skip_reinforce=True)
        best = min(best, time.perf_counter() - start)
    return best


@pytest.mark.parametrize("path", PATHS)
@pytest.mark.parametrize("kind", TEXTS)
def test_recall_time_is_at_most_linear_in_query_and_memory_size(tmp_path, kind, path):
    query_embedding, aged = PATHS[path]
    rows = []
    mid_per_byte = None
    for size in SIZES:
        text = TEXTS[kind](size)
        db = open_with_memory(str(tmp_path / f"{size}.db"), text, aged)
        # The best of a few runs: the suites run side by side, and a run that
        # shared its core weighs most on the small sizes.
        seconds = best_recall_seconds(db, text, query_embedding, 5 if size <= MID else 2)
        db.close()
        per_byte = seconds / size
        rows.append((size, seconds, per_byte))
        if size == MID:
            mid_per_byte = per_byte
        # Checked as the sizes grow, so a quadratic cost fails at a size it
        # still finishes, not at the largest.
        if mid_per_byte is not None and per_byte > FACTOR * mid_per_byte:
            break
    table = "\n".join(f"{s:>10} B {t:9.4f} s {p * 1e9:9.2f} ns/B" for s, t, p in rows)
    print(f"\n{kind} {path}:\n{table}")
    assert all(p <= FACTOR * mid_per_byte for s, _, p in rows if s >= MID), table
