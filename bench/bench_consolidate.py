"""One consolidation pass over memories recorded in clusters of near-identical vectors.

    python bench/bench_consolidate.py --work DIR [--n N] [--cluster 10] [--dim 64]

Records N memories (record_batch, 1,000 a call) whose vectors are random
cluster centres plus a little noise, then times `consolidate(db, dry_run=True)`
(the candidate load and clustering alone) and `consolidate(db)` (every cluster
merged, one transaction each), both with limit=N. Prints one JSON object.
"""

from __future__ import annotations

import argparse
import json
import random
import time
from pathlib import Path

from quorbindb import QuorbinDB
from quorbindb import _quorbindb_native as native


def unit(v):
    norm = sum(x * x for x in v) ** 0.5
    return [x / norm for x in v]


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--work", type=Path, required=True)
    ap.add_argument("--n", type=int, default=10_000)
    ap.add_argument("--cluster", type=int, default=10)
    ap.add_argument("--dim", type=int, default=64)
    args = ap.parse_args()

    rng = random.Random(25)
    args.work.mkdir(parents=True, exist_ok=True)
    path = args.work / "consolidate.db"
    for suffix in ("", "-wal", "-shm"):
        Path(str(path) + suffix).unlink(missing_ok=True)
    db = QuorbinDB(str(path), embedding_dim=args.dim)

    items = []
    centre = None
    for i in range(args.n):
        if i % args.cluster == 0:
            centre = unit([rng.gauss(0, 1) for _ in range(args.dim)])
        v = unit([c + rng.gauss(0, 0.02) for c in centre])
        items.append({"text": f"note {i // args.cluster} copy {i % args.cluster}", "embedding": v})
    for at in range(0, len(items), 1000):
        db.record_batch(items[at:at + 1000])

    t = time.perf_counter()
    preview = native.consolidate(db, limit=args.n, dry_run=True)
    dry_ms = (time.perf_counter() - t) * 1000
    t = time.perf_counter()
    merged = native.consolidate(db, limit=args.n)
    run_ms = (time.perf_counter() - t) * 1000
    db.close()
    print(json.dumps({"n": args.n, "cluster": args.cluster, "dim": args.dim,
                      "clusters_previewed": len(preview), "clusters": len(merged),
                      "members": sum(r["cluster_size"] for r in merged),
                      "dry_run_ms": dry_ms, "run_ms": run_ms,
                      "per_cluster_ms": run_ms / len(merged) if merged else None}))


if __name__ == "__main__":
    main()
