"""The end-to-end comparison an agent developer would make.

Each phase runs in its own process (started by bench/run.py) so that its peak
resident memory is its own, and prints one JSON object on its last line:

    python bench/compare_agent.py PHASE --work DIR [--n N] [--small N] [--checkpoints A,B]

Phases:
  prepare            texts and queries (bench/corpus.py) and their vectors from the
                     built-in embedder, written to DIR for every other phase
  quorbindb_record   record(text, embedding=v), one call per memory, recall at each checkpoint
  quorbindb_entities record(text, embedding=v) with 10,000 entities known, which each record
                     links its memory to when its text names them
  quorbindb_text     record_text(text) with the built-in embedder, recall_text at each checkpoint
  quorbindb_batch    record_batch of 1,000 memories per call
  quorbindb_open     opening the file written by quorbindb_record (index built from storage)
  chroma_single      Chroma PersistentClient add(), one memory per call (first --small memories)
  chroma_batch       Chroma add() of 1,000 memories per call, query() at each checkpoint
  chroma_open        opening that Chroma store and answering one query
  sqlite             plain SQLite inserts in WAL mode: one commit per row, then 1,000 per commit
  hnswlib_build      hnswlib index (M 16, ef_construction 200) built on the same vectors
"""

from __future__ import annotations

import argparse
import json
import os
import shutil
import sqlite3
import sys
import time
import uuid
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
import corpus  # noqa: E402

TOP_K = 10
WARMUP = 5
QUERIES = 300
# A latency measurement stops early after this many seconds (with at least
# MIN_QUERIES timed calls), so slow calls cannot stretch the run without bound.
TIME_BUDGET_S = 15.0
MIN_QUERIES = 20
BATCH = 1000
DIM = 64


def rss_mb() -> float:
    with open("/proc/self/status", encoding="ascii") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
    return 0.0


def peak_rss_mb() -> float:
    # VmHWM, not ru_maxrss: the latter keeps the parent's peak across exec.
    with open("/proc/self/status", encoding="ascii") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024.0
    return 0.0


def written_bytes() -> int:
    """Bytes this process has passed to write calls so far (the WAL's pages included)."""
    with open("/proc/self/io", encoding="ascii") as f:
        for line in f:
            if line.startswith("wchar:"):
                return int(line.split()[1])
    return 0


def percentiles(ms: list[float]) -> dict:
    a = np.sort(np.asarray(ms))
    pick = lambda p: float(a[min(len(a) - 1, int(p * (len(a) - 1) + 0.5))])  # noqa: E731
    return {"p50_ms": pick(0.50), "p99_ms": pick(0.99), "mean_ms": float(a.mean()), "count": len(a)}


def time_calls(fn, args: list) -> dict:
    """Latency of fn(arg) per call: WARMUP untimed calls, then one timed call per arg."""
    for a in args[:WARMUP]:
        fn(a)
    lat = []
    start = time.perf_counter()
    for a in args[WARMUP:]:
        t = time.perf_counter()
        fn(a)
        lat.append((time.perf_counter() - t) * 1e3)
        if len(lat) >= MIN_QUERIES and time.perf_counter() - start > TIME_BUDGET_S:
            break
    return percentiles(lat)


def remove_db(path: Path) -> None:
    for suffix in ("", "-wal", "-shm"):
        Path(str(path) + suffix).unlink(missing_ok=True)


class Work:
    def __init__(self, work: Path, n: int):
        self.dir = work
        texts = json.loads((work / "texts.json").read_text(encoding="utf-8"))
        self.texts = texts[:n]
        self.queries = json.loads((work / "queries.json").read_text(encoding="utf-8"))
        self.vectors = np.load(work / "vectors.npy")[:n]
        self.qvectors = np.load(work / "qvectors.npy")
        self.n = n


def result(**fields) -> dict:
    fields["peak_rss_mb"] = round(peak_rss_mb(), 1)
    return fields


# ---- phases ----------------------------------------------------------------------------------


def phase_prepare(args) -> dict:
    import quorbindb

    work = args.work
    texts = corpus.memories(args.n)
    queries = corpus.queries(WARMUP + QUERIES)
    corpus.write_json(work / "texts.json", texts)
    corpus.write_json(work / "queries.json", queries)
    db = quorbindb.QuorbinDB.with_default(":memory:")
    t = time.perf_counter()
    vectors = np.asarray([db.embed(s) for s in texts], dtype=np.float32)
    embed_s = time.perf_counter() - t
    qvectors = np.asarray([db.embed(s) for s in queries], dtype=np.float32)
    db.close()
    np.save(work / "vectors.npy", vectors)
    np.save(work / "qvectors.npy", qvectors)
    avg_chars = sum(len(s) for s in texts) / len(texts)
    # Share of memories within recall's importance-sweep cosine threshold (0.15) of a query.
    sweep_pass = float(np.mean(qvectors[:50] @ vectors.T >= 0.15))
    return result(texts=len(texts), queries=len(queries), avg_chars=round(avg_chars, 1),
                  embed_us=embed_s / len(texts) * 1e6, sweep_pass=sweep_pass)


def _checkpoints(args, n: int) -> list[int]:
    return sorted({c for c in args.checkpoints if c <= n} | {n})


def phase_quorbindb_record(args) -> dict:
    w = Work(args.work, args.n)
    base = rss_mb()
    import quorbindb

    path = args.work / "quorbindb-record.db"
    remove_db(path)
    db = quorbindb.QuorbinDB(str(path), embedding_dim=DIM)
    has_recall = hasattr(db, "recall")
    out = {"n": w.n, "base_rss_mb": round(base, 1), "recall": {}}
    done = 0
    total_s = 0.0
    wrote = 0
    for cp in _checkpoints(args, w.n):
        t = time.perf_counter()
        b = written_bytes()
        for i in range(done, cp):
            db.record(w.texts[i], embedding=w.vectors[i])
        total_s += time.perf_counter() - t
        wrote += written_bytes() - b
        done = cp
        if has_recall:
            qs = list(w.qvectors)
            out["recall"][str(cp)] = {
                "default": time_calls(lambda q: db.recall(query_embedding=q, top_k=TOP_K), qs),
                "skip_reinforce": time_calls(
                    lambda q: db.recall(query_embedding=q, top_k=TOP_K, skip_reinforce=True), qs),
            }
    out["record_us"] = total_s / w.n * 1e6
    out["written_per_memory"] = wrote / w.n
    out["stats"] = {k: v for k, v in db.stats().items() if k in ("active_memories", "vec_index_entries")}
    db.close()
    out["file_mb"] = round(sum(Path(str(path) + s).stat().st_size for s in ("", "-wal")
                               if Path(str(path) + s).exists()) / 2**20, 1)
    out["has_recall"] = has_recall
    return result(**out)


KNOWN_ENTITIES = 10_000


def known_entity_names(count: int) -> list[str]:
    """The corpus's own people, places, projects and topics (which its texts name), then
    people who share a first name with them and single names no text uses, up to count."""
    real = list(dict.fromkeys(corpus.NAMES + corpus.CITIES + corpus.PROJECTS + corpus.TOPICS))
    people = [f"{corpus.NAMES[i % len(corpus.NAMES)]} Surname{i}" for i in range(2_000)]
    names = real + people
    names += [f"Entity{i}" for i in range(count - len(names))]
    return names[:count]


def phase_quorbindb_entities(args) -> dict:
    w = Work(args.work, args.n)
    base = rss_mb()
    import quorbindb

    path = args.work / "quorbindb-entities.db"
    remove_db(path)
    db = quorbindb.QuorbinDB(str(path), embedding_dim=DIM)
    names = known_entity_names(KNOWN_ENTITIES)
    db._conn.execute("BEGIN")
    for name in names:
        db._conn.execute("INSERT INTO entities (name, entity_type, first_seen, last_seen) "
                         "VALUES (?, 'unknown', 0, 0)", (name,))
    db._conn.commit()
    db.rebuild_graph_index()
    t = time.perf_counter()
    for i in range(w.n):
        db.record(w.texts[i], embedding=w.vectors[i])
    elapsed = time.perf_counter() - t
    links = db._conn.execute("SELECT COUNT(*) AS n FROM memory_entities").fetchone()["n"]
    db.close()
    remove_db(path)
    return result(n=w.n, entities=len(names), links=links, record_us=elapsed / w.n * 1e6)


def phase_quorbindb_text(args) -> dict:
    w = Work(args.work, args.n)
    base = rss_mb()
    import quorbindb

    path = args.work / "quorbindb-text.db"
    remove_db(path)
    db = quorbindb.QuorbinDB.with_default(str(path))
    has_recall = hasattr(db, "recall_text")
    out = {"n": w.n, "base_rss_mb": round(base, 1), "recall_text": {}}
    done = 0
    total_s = 0.0
    for cp in _checkpoints(args, w.n):
        t = time.perf_counter()
        for i in range(done, cp):
            db.record_text(w.texts[i])
        total_s += time.perf_counter() - t
        done = cp
        if has_recall:
            out["recall_text"][str(cp)] = time_calls(lambda q: db.recall_text(q, TOP_K), w.queries)
    out["record_text_us"] = total_s / w.n * 1e6
    db.close()
    out["has_recall"] = has_recall
    remove_db(path)
    return result(**out)


def phase_quorbindb_batch(args) -> dict:
    w = Work(args.work, args.n)
    base = rss_mb()
    import quorbindb

    path = args.work / "quorbindb-batch.db"
    remove_db(path)
    db = quorbindb.QuorbinDB(str(path), embedding_dim=DIM)
    t = time.perf_counter()
    for start in range(0, w.n, BATCH):
        stop = min(w.n, start + BATCH)
        db.record_batch([{"text": w.texts[i], "embedding": w.vectors[i]} for i in range(start, stop)])
    elapsed = time.perf_counter() - t
    db.close()
    remove_db(path)
    return result(n=w.n, base_rss_mb=round(base, 1), record_batch_us=elapsed / w.n * 1e6)


def phase_quorbindb_open(args) -> dict:
    w = Work(args.work, args.n)
    base = rss_mb()
    import quorbindb

    path = args.work / "quorbindb-record.db"
    t = time.perf_counter()
    db = quorbindb.QuorbinDB(str(path), embedding_dim=DIM)
    open_s = time.perf_counter() - t
    out = {"n": w.n, "base_rss_mb": round(base, 1), "open_s": open_s,
           "rss_after_open_mb": round(rss_mb(), 1), "entries": db.stats()["vec_index_entries"]}
    if hasattr(db, "recall"):
        t = time.perf_counter()
        db.recall(query_embedding=w.qvectors[0], top_k=TOP_K, skip_reinforce=True)
        out["first_recall_s"] = time.perf_counter() - t
    db.close()
    return result(**out)


def _chroma_collection(path: Path, create: bool):
    import chromadb
    from chromadb.config import Settings

    client = chromadb.PersistentClient(path=str(path), settings=Settings(anonymized_telemetry=False))
    if create:
        col = client.create_collection("memories", metadata={"hnsw:space": "cosine"},
                                       embedding_function=None)
    else:
        col = client.get_collection("memories", embedding_function=None)
    return client, col


def phase_chroma_single(args) -> dict:
    w = Work(args.work, args.small)
    base = rss_mb()
    path = args.work / "chroma-single"
    shutil.rmtree(path, ignore_errors=True)
    _client, col = _chroma_collection(path, create=True)
    t = time.perf_counter()
    b = written_bytes()
    for i in range(w.n):
        col.add(ids=[str(i)], embeddings=[w.vectors[i]], documents=[w.texts[i]])
    elapsed = time.perf_counter() - t
    wrote = written_bytes() - b
    del col, _client
    shutil.rmtree(path, ignore_errors=True)
    return result(n=w.n, base_rss_mb=round(base, 1), add_us=elapsed / w.n * 1e6,
                  written_per_memory=wrote / w.n)


def phase_chroma_batch(args) -> dict:
    w = Work(args.work, args.n)
    base = rss_mb()
    path = args.work / "chroma"
    shutil.rmtree(path, ignore_errors=True)
    _client, col = _chroma_collection(path, create=True)
    out = {"n": w.n, "base_rss_mb": round(base, 1), "query": {}}
    done = 0
    total_s = 0.0
    for cp in _checkpoints(args, w.n):
        t = time.perf_counter()
        for start in range(done, cp, BATCH):
            stop = min(cp, start + BATCH)
            col.add(ids=[str(i) for i in range(start, stop)], embeddings=w.vectors[start:stop],
                    documents=w.texts[start:stop])
        total_s += time.perf_counter() - t
        done = cp
        out["query"][str(cp)] = time_calls(
            lambda q: col.query(query_embeddings=[q], n_results=TOP_K), list(w.qvectors))
    out["add_batch_us"] = total_s / w.n * 1e6
    out["dir_mb"] = round(sum(f.stat().st_size for f in path.rglob("*") if f.is_file()) / 2**20, 1)
    return result(**out)


def phase_chroma_open(args) -> dict:
    w = Work(args.work, args.n)
    base = rss_mb()
    path = args.work / "chroma"
    t = time.perf_counter()
    _client, col = _chroma_collection(path, create=False)
    open_s = time.perf_counter() - t
    t = time.perf_counter()
    col.query(query_embeddings=[w.qvectors[0]], n_results=TOP_K)
    first_query_s = time.perf_counter() - t
    return result(n=w.n, base_rss_mb=round(base, 1), open_s=open_s, first_query_s=first_query_s,
                  count=col.count())


def phase_sqlite(args) -> dict:
    w = Work(args.work, args.n)
    base = rss_mb()
    out = {"n": w.n, "base_rss_mb": round(base, 1)}
    for mode in ("row", "batch"):
        path = args.work / f"sqlite-{mode}.db"
        remove_db(path)
        con = sqlite3.connect(str(path), isolation_level=None)
        # The engine's own settings: WAL, synchronous NORMAL.
        con.execute("PRAGMA journal_mode=WAL")
        con.execute("PRAGMA synchronous=NORMAL")
        con.execute("CREATE TABLE memories (rid TEXT PRIMARY KEY, text TEXT NOT NULL, "
                    "embedding BLOB NOT NULL, created_at REAL NOT NULL)")
        sql = "INSERT INTO memories VALUES (?, ?, ?, ?)"
        t = time.perf_counter()
        b = written_bytes()
        if mode == "row":
            for i in range(w.n):
                con.execute(sql, (uuid.uuid4().hex, w.texts[i], w.vectors[i].tobytes(), time.time()))
        else:
            for start in range(0, w.n, BATCH):
                con.execute("BEGIN")
                con.executemany(sql, [(uuid.uuid4().hex, w.texts[i], w.vectors[i].tobytes(), time.time())
                                      for i in range(start, min(w.n, start + BATCH))])
                con.execute("COMMIT")
        out[f"insert_{mode}_us"] = (time.perf_counter() - t) / w.n * 1e6
        out[f"written_{mode}_per_memory"] = (written_bytes() - b) / w.n
        con.close()
        remove_db(path)
    return result(**out)


def phase_hnswlib_build(args) -> dict:
    w = Work(args.work, args.n)
    base = rss_mb()
    import hnswlib

    out = {"n": w.n, "base_rss_mb": round(base, 1)}
    for threads, key in ((1, "build_1t_s"), (-1, "build_all_threads_s")):
        index = hnswlib.Index(space="cosine", dim=DIM)
        index.init_index(max_elements=w.n, M=16, ef_construction=200, random_seed=100)
        t = time.perf_counter()
        index.add_items(w.vectors, np.arange(w.n), num_threads=threads)
        out[key] = time.perf_counter() - t
        if threads == 1:
            out["peak_rss_1t_mb"] = round(peak_rss_mb(), 1)
        del index
    out["threads"] = os.cpu_count()
    return result(**out)


PHASES = {name[len("phase_"):]: fn for name, fn in globals().items() if name.startswith("phase_")}


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("phase", choices=sorted(PHASES))
    ap.add_argument("--work", type=Path, required=True)
    ap.add_argument("--n", type=int, default=100_000)
    ap.add_argument("--small", type=int, default=1_000)
    ap.add_argument("--checkpoints", default="10000",
                    type=lambda s: [int(x) for x in s.split(",") if x])
    args = ap.parse_args()
    args.work.mkdir(parents=True, exist_ok=True)
    print(json.dumps(PHASES[args.phase](args)))


if __name__ == "__main__":
    main()
