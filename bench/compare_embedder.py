"""Texts per second of the built-in encoder against model2vec's encode, same texts, same files.

    python bench/compare_embedder.py --bin build/bench_embedder --work DIR [--seconds S]

Writes three sets of texts to DIR (agent memories from bench/corpus.py, and
the same memories joined into paragraphs and into documents of a few
kilobytes), times bench_embedder on each file and model2vec's
`StaticModel.encode` on the same list, one thread each, and prints one JSON
object.
"""

from __future__ import annotations

import os

# One thread for model2vec: its tokenizer and numpy would otherwise use every core.
for _var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS", "RAYON_NUM_THREADS"):
    os.environ[_var] = "1"
os.environ["TOKENIZERS_PARALLELISM"] = "false"

import argparse  # noqa: E402
import importlib.metadata  # noqa: E402
import json  # noqa: E402
import subprocess  # noqa: E402
import sys  # noqa: E402
import time  # noqa: E402
from pathlib import Path  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parent))
import corpus  # noqa: E402

ROOT = Path(__file__).resolve().parent.parent
MODEL_DIR = ROOT / "assets" / "model"


def text_sets() -> dict[str, list[str]]:
    mem = corpus.memories(10_000, seed=23)
    return {
        "memories": mem,
        "paragraphs": [" ".join(mem[i : i + 5]) for i in range(0, 10_000, 5)],
        "documents": [" ".join(mem[i : i + 40]) for i in range(0, 8_000, 40)],
    }


def time_model2vec(model, texts: list[str], seconds: float) -> float:
    model.encode(texts[:100], use_multiprocessing=False)  # warm-up
    done = 0
    start = time.perf_counter()
    while True:
        model.encode(texts, use_multiprocessing=False, show_progress_bar=False)
        done += len(texts)
        elapsed = time.perf_counter() - start
        if elapsed >= seconds:
            return done / elapsed


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", type=Path, required=True)
    ap.add_argument("--work", type=Path, required=True)
    ap.add_argument("--seconds", type=float, default=3.0)
    args = ap.parse_args()
    args.work.mkdir(parents=True, exist_ok=True)

    from model2vec import StaticModel

    model = StaticModel.from_pretrained(str(MODEL_DIR))
    out = {"sets": {}}
    for name, texts in text_sets().items():
        path = args.work / f"embed-{name}.json"
        corpus.write_json(path, texts)
        proc = subprocess.run([str(args.bin), "--texts", str(path), "--seconds", str(args.seconds),
                               "--json"], capture_output=True, text=True, check=True)
        ours = [json.loads(line) for line in proc.stdout.splitlines() if line.startswith("{")]
        row = next(r for r in ours if "set" in r)
        theirs = time_model2vec(model, texts, args.seconds)
        out["sets"][name] = {
            "texts": len(texts),
            "avg_chars": sum(len(t) for t in texts) / len(texts),
            "ours_texts_per_s": row["texts_per_s"],
            "model2vec_texts_per_s": theirs,
        }
    out["model2vec_version"] = importlib.metadata.version("model2vec")
    print(json.dumps(out))


if __name__ == "__main__":
    main()
