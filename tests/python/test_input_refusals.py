"""Inputs an unlucky or hostile caller may give, each refused (or answered) before it
does harm: a path cut short at a NUL, a vector that is no finite number stored with
a memory or searched or given as feedback by, a top_k far beyond the store, a model file whose header declares tensors
its vocabulary cannot use."""

import json
import math
import struct

import pytest

from quorbindb import QuorbinDB, TenantManager

DIM = 4
NOT_FINITE = "invalid input: embedding holds a value that is not a finite number"
HUGE = 10**8


class Returns:
    """A Python embedder whose encode gives `vector` for every text."""

    def __init__(self, vector):
        self.vector = vector

    def encode(self, text):
        return list(self.vector)


def bytes_read_so_far():
    """Bytes this process has read from files so far (Linux: rchar of /proc/self/io)."""
    with open("/proc/self/io") as io:
        for line in io:
            key, value = line.split(":")
            if key == "rchar":
                return int(value)
    return 0


def fake_model_cache(root, rows_declared):
    """A populated cache folder of potion-base-8M whose model.safetensors declares
    embeddings of `rows_declared` rows, a sparse gigabyte, for a vocabulary of 6."""
    folder = root / "quorbindb" / "models" / "potion-base-8M-v0.1.0"
    folder.mkdir(parents=True)
    vocab = {t: i for i, t in enumerate(["[PAD]", "[UNK]", "[CLS]", "[SEP]", "hello", "world"])}
    (folder / "tokenizer.json").write_text(json.dumps({
        "normalizer": {"type": "BertNormalizer", "lowercase": True},
        "pre_tokenizer": {"type": "BertPreTokenizer"},
        "model": {"type": "WordPiece", "unk_token": "[UNK]", "vocab": vocab}}))
    (folder / "config.json").write_text('{"normalize": true}')
    (folder / "modules.json").write_text("[]")
    dim = 256
    size = rows_declared * dim * 4
    header = json.dumps({"embeddings": {"dtype": "F32", "shape": [rows_declared, dim],
                                        "data_offsets": [0, size]}}).encode()
    model = folder / "model.safetensors"
    with open(model, "wb") as f:
        f.write(struct.pack("<Q", len(header)) + header)
        f.truncate(8 + len(header) + size)


def store_of_three(tmp_path):
    db = QuorbinDB(str(tmp_path / "three.db"), embedding_dim=DIM)
    rids = [db.record(t, embedding=[1.0, float(i), 0.0, 0.0], importance=0.9)
            for i, t in enumerate(["alpha one", "beta two", "gamma three"])]
    return db, rids


# ---- the cases: each returns what the call gave, or raises -------------------------------------


def nul_in_path(make):
    def case(tmp_path, monkeypatch):
        monkeypatch.chdir(tmp_path)
        try:
            make(str(tmp_path / "a") + "\0b")
        finally:
            # The path cut at the NUL names no file either.
            assert not (tmp_path / "a").exists()
    return case


def stored_vector(bad, call):
    def case(tmp_path, monkeypatch):
        embedder = Returns([bad, 0.0, 0.0, 0.0]) if call == "embedder" else None
        db = QuorbinDB(str(tmp_path / "v.db"), embedding_dim=DIM, embedder=embedder)
        vector = [1.0, bad, 0.0, 0.0]
        if call == "correct":
            rid = db.record("first", embedding=[1.0, 0.0, 0.0, 0.0])
        try:
            if call == "record":
                db.record("t", embedding=vector)
            elif call == "record_batch":
                db.record_batch([{"text": "ok", "embedding": [1.0, 0.0, 0.0, 0.0]},
                                 {"text": "t", "embedding": vector}])
            elif call == "correct":
                db.correct(rid, "second", embedding=vector)
            elif call == "record_procedural":
                db.record_procedural("how", embedding=vector)
            else:
                db.record_text("t")
        finally:
            # Nothing of the call was stored.
            texts = [r["text"] for r in db._conn.execute("SELECT text FROM memories").fetchall()]
            assert texts == (["first"] if call == "correct" else [])
    return case


def query_vector(bad, call):
    def case(tmp_path, monkeypatch):
        db, rids = store_of_three(tmp_path)
        vector = [1.0, bad, 0.0, 0.0]
        try:
            if call == "recall_feedback":
                db.recall_feedback(rids[0], "positive", query_embedding=vector)
            else:
                db.recall(query_embedding=vector)
        finally:
            # No feedback row, and no recall that reinforced what it found.
            for sql in ("SELECT COUNT(*) AS n FROM recall_feedback",
                        "SELECT COUNT(*) AS n FROM oplog WHERE op_type = 'reinforce'"):
                assert db._conn.execute(sql).fetchone()["n"] == 0
    return case


def huge_top_k(call):
    def case(tmp_path, monkeypatch):
        db, rids = store_of_three(tmp_path)
        q = [1.0, 0.0, 0.0, 0.0]
        if call == "recall":
            return len(db.recall(query="alpha", query_embedding=q, top_k=HUGE))
        if call == "recall_with_response":
            return len(db.recall_with_response(query="alpha", query_embedding=q,
                                               top_k=HUGE)["results"])
        if call == "query":
            return len(db.query(query="alpha", embedding=q, top_k=HUGE))
        if call == "recall_refine":
            return len(db.recall_refine(q, refinement_embedding=q, original_rids=[],
                                        top_k=HUGE)["results"])
        return len(db.list_memories(limit=HUGE)["memories"])
    return case


def model_declaring(rows):
    def case(tmp_path, monkeypatch):
        monkeypatch.setenv("XDG_CACHE_HOME", str(tmp_path))
        fake_model_cache(tmp_path, rows)
        db = QuorbinDB(str(tmp_path / "m.db"), embedding_dim=256)
        before = bytes_read_so_far()
        try:
            db.set_embedder_named("potion-base-8M")
        finally:
            # Refused at the header: the gigabyte it declares is never read.
            assert bytes_read_so_far() - before < 1 << 20
    return case


CASES = [
    ("nul_path_constructor", nul_in_path(QuorbinDB), ValueError, "embedded null byte"),
    ("nul_path_with_default", nul_in_path(QuorbinDB.with_default), ValueError,
     "embedded null byte"),
    ("nul_path_tenant_base", nul_in_path(TenantManager), ValueError, "embedded null byte"),
] + [
    (f"{call}_{name}", stored_vector(bad, call), RuntimeError, NOT_FINITE)
    for call in ["record", "record_batch", "correct", "record_procedural", "embedder"]
    for name, bad in [("nan", math.nan), ("inf", math.inf), ("minus_inf", -math.inf)]
] + [
    (f"{call}_query_{name}", query_vector(bad, call), RuntimeError,
     "invalid input: query_embedding holds a value that is not a finite number")
    for call in ["recall", "recall_feedback"]
    for name, bad in [("nan", math.nan), ("inf", math.inf), ("minus_inf", -math.inf)]
] + [
    (f"top_k_{call}", huge_top_k(call), None, 3)
    for call in ["recall", "recall_with_response", "query", "recall_refine", "list_memories"]
] + [
    ("model_rows_beyond_vocabulary", model_declaring(1 << 20), RuntimeError,
     "embeddings must have shape [6, dim] for the vocabulary"),
]


@pytest.mark.parametrize("case, error, expected", [c[1:] for c in CASES],
                         ids=[c[0] for c in CASES])
def test_hostile_input(tmp_path, monkeypatch, case, error, expected):
    if error is None:
        assert case(tmp_path, monkeypatch) == expected
        return
    with pytest.raises(error) as info:
        case(tmp_path, monkeypatch)
    assert expected in str(info.value)
