"""Durability under SIGKILL: a child writes in a loop and prints every id once
its call has returned; the parent kills it at a random moment, reopens the
file and checks that everything the child saw committed is there, the file is
sound and the indexes rebuilt at open agree with the tables.

The run counts and the ids checked go to the reliability results folder when
QUORBINDB_RELIABILITY_DIR names one.
"""

import json
import os
import pathlib
import random
import signal
import sqlite3
import subprocess
import sys
import time

import pytest

import quorbindb
from conftest import scalar
from quorbindb import QuorbinDB

RUNS_PER_MODE = 8
# The child is killed this long after it printed its first line.
KILL_AFTER = (0.05, 1.2)
KEY = bytes(range(32))

# Prints "ready", then one line per finished call:
#   R rid | B rid rid ... | C old new | F rid
# with "T rid" before the call that may tombstone rid (correct, forget).
CHILD = """
import random, sys
from quorbindb import QuorbinDB

path, key_hex, seed = sys.argv[1], sys.argv[2], int(sys.argv[3])
key = bytes.fromhex(key_hex) if key_hex else None
rng = random.Random(seed)
db = QuorbinDB(path, embedding_dim=4, encryption_key=key)
out = sys.stdout
out.write("ready\\n"); out.flush()
live = []
i = 0
while True:
    i += 1
    v = [rng.random() + 0.01 for _ in range(4)]
    choice = rng.random()
    if choice < 0.4 or not live:
        rid = db.record(f"note {seed} {i} about Alice in Paris", embedding=v,
                        metadata={"i": i, "seed": seed})
        live.append(rid)
        out.write(f"R {rid}\\n")
    elif choice < 0.65:
        rids = db.record_batch([{"text": f"batch {seed} {i} item {k} with Bob", "embedding": v}
                                for k in range(rng.randint(1, 6))])
        live.extend(rids)
        out.write("B " + " ".join(rids) + "\\n")
    elif choice < 0.85:
        old = live.pop(rng.randrange(len(live)))
        out.write(f"T {old}\\n"); out.flush()
        new = db.correct(old, f"corrected {seed} {i}", embedding=v)["corrected_rid"]
        live.append(new)
        out.write(f"C {old} {new}\\n")
    else:
        rid = live.pop(rng.randrange(len(live)))
        out.write(f"T {rid}\\n"); out.flush()
        assert db.forget(rid)
        out.write(f"F {rid}\\n")
    out.flush()
"""


def child_env():
    env = dict(os.environ)
    # The child imports the same package as this process, wherever it lives.
    env["PYTHONPATH"] = str(pathlib.Path(quorbindb.__file__).resolve().parent.parent)
    return env


def run_and_kill(path, key, seed, rng):
    child = subprocess.Popen(
        [sys.executable, "-c", CHILD, path, key.hex() if key else "", str(seed)],
        env=child_env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    first = child.stdout.readline()
    assert first == "ready\n", child.stderr.read()
    time.sleep(rng.uniform(*KILL_AFTER))
    child.send_signal(signal.SIGKILL)
    out, err = child.communicate(timeout=60)
    assert child.returncode == -signal.SIGKILL, err
    # A line cut by the kill was never finished: its call may not have returned.
    return [line.split() for line in out.split("\n")[:-1]]


def expected_states(lines):
    """rid -> the status its last finished call left it in; a rid whose
    tombstoning call was cut off by the kill may be in either."""
    states = {}
    for kind, *rids in lines:
        if kind == "T":
            states[rids[0]] = ("active", "tombstoned")
        elif kind in ("R", "B"):
            states.update((rid, ("active",)) for rid in rids)
        elif kind == "C":
            states[rids[0]] = ("tombstoned",)
            states[rids[1]] = ("active",)
        elif kind == "F":
            states[rids[0]] = ("tombstoned",)
    return states


def check_reopened(path, key, states):
    db = QuorbinDB(path, embedding_dim=4, encryption_key=key)
    try:
        for rid, status in states.items():
            memory = db.get(rid)
            assert memory is not None, rid
            assert memory["consolidation_status"] in status, rid
        stats = db.stats()
        live = scalar(db, "SELECT COUNT(*) FROM memories WHERE consolidation_status != 'tombstoned'")
        searchable = scalar(db, "SELECT COUNT(*) FROM memories WHERE consolidation_status IN "
                                "('active', 'consolidated') AND storage_tier = 'hot' "
                                "AND embedding IS NOT NULL")
        assert stats["scoring_cache_entries"] == live
        assert stats["vec_index_entries"] == searchable
        assert stats["graph_index_entities"] == stats["entities"]
    finally:
        db.close()
    # Pages are never encrypted (values are), so SQLite itself can check the file.
    with sqlite3.connect(path) as raw:
        assert raw.execute("PRAGMA integrity_check").fetchall() == [("ok",)]
        assert raw.execute("PRAGMA foreign_key_check").fetchall() == []
    raw.close()


def record_results(mode, runs, ids):
    folder = os.environ.get("QUORBINDB_RELIABILITY_DIR")
    if not folder:
        return
    path = pathlib.Path(folder)
    path.mkdir(parents=True, exist_ok=True)
    (path / f"crash-{mode}.json").write_text(json.dumps(
        {"kind": "crash", "mode": mode, "runs": runs, "ids_checked": ids}))


@pytest.mark.parametrize("key", [None, KEY], ids=["plain", "encrypted"])
def test_sigkilled_writer_loses_nothing_it_reported(tmp_path, key):
    path = str(tmp_path / "crash.db")
    QuorbinDB(path, embedding_dim=4, encryption_key=key).close()
    rng = random.Random(0x51C1 + (1 if key else 0))
    lines = []
    for run in range(RUNS_PER_MODE):
        lines += run_and_kill(path, key, 1000 * run + rng.randrange(1000), rng)
        states = expected_states(lines)
        check_reopened(path, key, states)
    assert any(kind == "C" for kind, *_ in lines) and any(kind == "F" for kind, *_ in lines)
    record_results("encrypted" if key else "plain", RUNS_PER_MODE, len(expected_states(lines)))
