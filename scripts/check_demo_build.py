#!/usr/bin/env python3
"""Checks that `make demo` builds the extension module and nothing else.

    python3 scripts/check_demo_build.py [--build build]

Takes the `cmake --build` commands of `make -n demo`, and for each of their
targets every compile and link step ninja would run from scratch in the
configured build folder: each must belong to the engine library or to the
module, none to the C++ tests, the benchmarks or the tools.
"""

from __future__ import annotations

import argparse
import os
import re
import shlex
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
ALLOWED = {"quorbindb_core", "_quorbindb_native"}
TARGET_DIR = re.compile(r"CMakeFiles/([^/\s]+)\.dir/")


def demo_targets(build: str) -> list[str]:
    """The targets of each cmake --build command that make demo would run."""
    env = {k: v for k, v in os.environ.items() if k not in ("MAKEFLAGS", "MAKELEVEL", "MFLAGS")}
    plan = subprocess.run(["make", "-n", "--no-print-directory", "-C", str(ROOT), "demo", f"BUILD={build}"],
                          env=env, capture_output=True, text=True, check=True).stdout
    targets = []
    for line in plan.splitlines():
        words = shlex.split(line)
        if words[:2] != ["cmake", "--build"]:
            continue
        if "--target" not in words:
            sys.exit(f"make demo builds every target: {line}")
        after = words[words.index("--target") + 1:]
        targets += [w for w in after if not w.startswith("-")]
    if not targets:
        sys.exit("make demo runs no cmake --build")
    return targets


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default="build")
    args = ap.parse_args()
    build = Path(args.build) if Path(args.build).is_absolute() else ROOT / args.build
    for target in demo_targets(args.build):
        steps = subprocess.run(["ninja", "-C", str(build), "-t", "commands", target],
                               capture_output=True, text=True, check=True).stdout
        owners = set(TARGET_DIR.findall(steps))
        if "_quorbindb_native" not in owners or not owners <= ALLOWED or "quorbindb_tests" in steps:
            print(f"make demo's target {target} builds for: {', '.join(sorted(owners))}", file=sys.stderr)
            return 1
        print(f"make demo builds {target}: {len(steps.splitlines())} steps, all for {', '.join(sorted(owners))}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
