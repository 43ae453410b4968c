"""hnswlib on the vectors bench_ann wrote (its dump=DIR option), with the same parameters.

    python bench/compare_ann.py --dir DIR --n N --queries Q --dims 64,384 [--data random] [--rounds R]

M 16, ef_construction 200, ef 200, cosine space, one thread for the build and
for the queries (the queries go in one knn_query call, so no Python overhead
is counted per query); the queries run R times and queries/s is the median
round, as bench_ann does. recall@10 is against exact cosine search done here with
numpy. Prints one JSON object.
"""

from __future__ import annotations

import argparse
import importlib.metadata
import json
import time
from pathlib import Path

import numpy as np

K = 10


def exact_top(base: np.ndarray, queries: np.ndarray) -> np.ndarray:
    b = base / np.linalg.norm(base, axis=1, keepdims=True)
    q = queries / np.linalg.norm(queries, axis=1, keepdims=True)
    out = np.empty((len(q), K), dtype=np.int64)
    for start in range(0, len(q), 100):
        sims = q[start : start + 100] @ b.T
        part = np.argpartition(-sims, K, axis=1)[:, :K]
        order = np.take_along_axis(sims, part, axis=1).argsort(axis=1)[:, ::-1]
        out[start : start + 100] = np.take_along_axis(part, order, axis=1)
    return out


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--dir", type=Path, required=True)
    ap.add_argument("--n", type=int, required=True)
    ap.add_argument("--queries", type=int, required=True)
    ap.add_argument("--dims", default="64,384")
    ap.add_argument("--data", default="random")
    ap.add_argument("--rounds", type=int, default=1)
    args = ap.parse_args()

    import hnswlib

    out = {}
    for dim in (int(d) for d in args.dims.split(",")):
        stem = args.dir / f"ann-{args.data}-{dim}"
        base = np.fromfile(f"{stem}-base.f32", dtype="<f4").reshape(args.n, dim)
        queries = np.fromfile(f"{stem}-queries.f32", dtype="<f4").reshape(args.queries, dim)

        index = hnswlib.Index(space="cosine", dim=dim)
        index.init_index(max_elements=args.n, M=16, ef_construction=200, random_seed=100)
        t = time.perf_counter()
        index.add_items(base, np.arange(args.n), num_threads=1)
        build_s = time.perf_counter() - t
        index.set_ef(200)
        rounds = []
        for _ in range(max(1, args.rounds)):
            t = time.perf_counter()
            labels, _ = index.knn_query(queries, k=K, num_threads=1)
            rounds.append(time.perf_counter() - t)
        search_s = sorted(rounds)[len(rounds) // 2]

        truth = exact_top(base, queries)
        found = sum(len(set(labels[i]) & set(truth[i])) for i in range(len(queries)))
        out[str(dim)] = {"build_s": build_s, "qps": len(queries) / search_s,
                         "recall_at_10": found / (len(queries) * K)}
        del index
    out["hnswlib_version"] = importlib.metadata.version("hnswlib")
    print(json.dumps(out))


if __name__ == "__main__":
    main()
