"""Two processes writing to one database file at the same time."""

import os
import pathlib
import subprocess
import sys
import time

import quorbindb
from quorbindb import QuorbinDB

DIM = 4
ROUNDS = 150
BATCH = 5

# Waits for the go file so both writers start together, then records batches,
# single memories and corrections of them, as fast as it can.
WRITER = """
import os, sys, time
from quorbindb import QuorbinDB

path, tag, rounds, batch, go = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
db = QuorbinDB(path, embedding_dim=4)
while not os.path.exists(go):
    time.sleep(0.001)
for i in range(rounds):
    db.record_batch([{"text": f"{tag} batch {i} item {k}", "embedding": [1.0, i, k, 0.0]}
                     for k in range(batch)])
    rid = db.record(f"{tag} single {i}", embedding=[0.0, 1.0, i, 0.0])
    db.correct(rid, f"{tag} corrected {i}", embedding=[0.0, 0.0, 1.0, i])
db.close()
"""


def test_two_writers_wait_for_each_other_and_lose_nothing(tmp_path):
    path = str(tmp_path / "shared.db")
    QuorbinDB(path, embedding_dim=DIM).close()
    go = tmp_path / "go"
    env = dict(os.environ)
    # The children import the same package as this process, wherever it lives.
    env["PYTHONPATH"] = str(pathlib.Path(quorbindb.__file__).resolve().parent.parent)
    writers = [
        subprocess.Popen([sys.executable, "-c", WRITER, path, tag, str(ROUNDS), str(BATCH),
                          str(go)], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         text=True)
        for tag in ("left", "right")
    ]
    time.sleep(0.2)
    go.touch()
    for writer in writers:
        _, err = writer.communicate(timeout=120)
        assert writer.returncode == 0, err

    db = QuorbinDB(path, embedding_dim=DIM)
    texts = {m["text"]: m["consolidation_status"]
             for m in db.list_memories(limit=1_000_000)["memories"]}
    stored = db._conn.execute("SELECT text, consolidation_status FROM memories").fetchall()
    db.close()
    for tag in ("left", "right"):
        for i in range(ROUNDS):
            for k in range(BATCH):
                assert texts[f"{tag} batch {i} item {k}"] == "active"
            assert texts[f"{tag} corrected {i}"] == "active"
    assert len(texts) == 2 * ROUNDS * (BATCH + 1)
    assert len(stored) == 2 * ROUNDS * (BATCH + 2)
    singles = [row for row in stored if " single " in row["text"]]
    assert len(singles) == 2 * ROUNDS
    assert {row["consolidation_status"] for row in singles} == {"tombstoned"}
