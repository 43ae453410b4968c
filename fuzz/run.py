#!/usr/bin/env python3
"""Runs every libFuzzer target of a fuzz build for a while from its seed corpus.

    python fuzz/run.py --build build-fuzz --seconds 5 [--results DIR] [--keep-corpus]

Each target starts from fuzz/corpus/<target>/ (read only) plus, with
--keep-corpus, what earlier runs found (BUILD/corpus/<target>/, which this run
adds to). A crash stops the target, leaves the reproducer in BUILD/crashes/
and fails the run. With --results, each target's figures go to
DIR/fuzz-<target>.json for bench/run.py's reliability section.
"""

from __future__ import annotations

import argparse
import json
import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

FUZZ = Path(__file__).resolve().parent


def run_target(binary: Path, seconds: int, build: Path, keep_corpus: bool) -> dict:
    name = binary.name.removeprefix("fuzz_")
    seeds = FUZZ / "corpus" / name
    crashes = build / "crashes" / name
    crashes.mkdir(parents=True, exist_ok=True)
    scratch = None
    if keep_corpus:
        corpus = build / "corpus" / name
        corpus.mkdir(parents=True, exist_ok=True)
    else:
        scratch = Path(tempfile.mkdtemp(prefix=f"quorbindb-fuzz-{name}-"))
        corpus = scratch
    cmd = [str(binary), f"-max_total_time={seconds}", "-print_final_stats=1", "-max_len=4096",
           "-timeout=10", "-rss_limit_mb=2048", f"-artifact_prefix={crashes}/", str(corpus),
           str(seeds)]
    try:
        proc = subprocess.run(cmd, capture_output=True, text=True, errors="replace")
    finally:
        if scratch is not None:
            shutil.rmtree(scratch, ignore_errors=True)
    stats = dict(re.findall(r"^stat::(\w+):\s+(\d+)", proc.stderr, re.M))
    result = {"kind": "fuzz", "target": name, "seconds": seconds,
              "executions": int(stats.get("number_of_executed_units", 0)),
              "crashed": proc.returncode != 0}
    if proc.returncode != 0:
        sys.stderr.write(proc.stderr[-6000:])
    return result


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", type=Path, default=Path("build-fuzz"))
    ap.add_argument("--seconds", type=int, default=5)
    ap.add_argument("--results", type=Path)
    ap.add_argument("--keep-corpus", action="store_true")
    args = ap.parse_args()
    build = args.build.resolve()
    targets = sorted(p for p in build.glob("fuzz/fuzz_*") if p.is_file() and p.stat().st_mode & 0o111)
    if not targets:
        print(f"no fuzz targets under {build}/fuzz: build them first (make fuzz)", file=sys.stderr)
        return 2
    failed = False
    for binary in targets:
        result = run_target(binary, args.seconds, build, args.keep_corpus)
        print(f"{result['target']}: {result['executions']} executions in {args.seconds} s"
              f"{', CRASHED' if result['crashed'] else ''}")
        failed = failed or result["crashed"]
        if args.results:
            args.results.mkdir(parents=True, exist_ok=True)
            out = args.results / f"fuzz-{result['target']}.json"
            # Several runs of one target add up: smoke runs and make fuzz alike.
            previous = json.loads(out.read_text()) if out.exists() else {}
            result["runs"] = previous.get("runs", 0) + 1
            result["total_executions"] = previous.get("total_executions", 0) + result["executions"]
            result["total_seconds"] = previous.get("total_seconds", 0) + result["seconds"]
            result["crashes"] = previous.get("crashes", 0) + int(result["crashed"])
            out.write_text(json.dumps(result, indent=1, sort_keys=True))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
