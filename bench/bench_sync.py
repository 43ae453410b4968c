"""Operation exchange between two database files.

    python bench/bench_sync.py --work DIR [--n N] [--page 1000] [--dim 64]

Records N memories one at a time into file A (one "record" log row each),
then moves A's log to file B as a caller would: B's watermark for A, A's
`extract_ops_since` after it (excluding B's records, `--page` records a call),
B's `apply_ops`, B's new watermark. Extraction and application are timed
apart, each over all N records. Prints one JSON object.
"""

from __future__ import annotations

import argparse
import json
import random
import time
from pathlib import Path

from quorbindb import QuorbinDB


def fresh(path: Path) -> None:
    for suffix in ("", "-wal", "-shm"):
        Path(str(path) + suffix).unlink(missing_ok=True)


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--work", type=Path, required=True)
    ap.add_argument("--n", type=int, default=100_000)
    ap.add_argument("--page", type=int, default=1000)
    ap.add_argument("--dim", type=int, default=64)
    args = ap.parse_args()

    rng = random.Random(28)
    args.work.mkdir(parents=True, exist_ok=True)
    path_a, path_b = args.work / "a.db", args.work / "b.db"
    fresh(path_a)
    fresh(path_b)
    a = QuorbinDB(str(path_a), embedding_dim=args.dim)
    b = QuorbinDB(str(path_b), embedding_dim=args.dim)

    t = time.perf_counter()
    for i in range(args.n):
        a.record(f"note {i} about topic {i % 97}", embedding=[rng.gauss(0, 1) for _ in range(args.dim)],
                 importance=rng.random())
    record_s = time.perf_counter() - t

    extract_s = 0.0
    apply_s = 0.0
    moved = applied = pages = 0
    while True:
        t = time.perf_counter()
        mark = b.get_peer_watermark(a.actor_id)
        ops = a.extract_ops_since(since_hlc=mark["hlc"] if mark else None,
                                  since_op_id=mark["op_id"] if mark else None,
                                  exclude_actor=b.actor_id, limit=args.page)
        extract_s += time.perf_counter() - t
        if not ops:
            break
        t = time.perf_counter()
        result = b.apply_ops(ops)
        b.set_peer_watermark(a.actor_id, ops[-1]["hlc"], ops[-1]["op_id"])
        apply_s += time.perf_counter() - t
        moved += len(ops)
        applied += result["ops_applied"]
        pages += 1
    a.close()
    b.close()
    if moved != args.n or applied != args.n:
        raise SystemExit(f"moved {moved} and applied {applied} of {args.n} records")
    print(json.dumps({"n": args.n, "page": args.page, "dim": args.dim, "pages": pages,
                      "record_s": record_s, "extract_s": extract_s, "apply_s": apply_s,
                      "extract_per_s": moved / extract_s, "apply_per_s": applied / apply_s}))


if __name__ == "__main__":
    main()
