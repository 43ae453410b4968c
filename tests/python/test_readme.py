"""The README's Python quick start runs as written and prints what it promises."""

import os
import re
import subprocess
import sys
from pathlib import Path

import quorbindb

README = Path(__file__).resolve().parents[2] / "README.md"
FENCE = re.compile(r"^```python[ \t]*\n(.*?)^```[ \t]*$", re.MULTILINE | re.DOTALL)

RECORDED = [
    "Alice prefers green tea over coffee.",
    "The Friday deploy failed because a migration timed out.",
    "Bob is allergic to peanuts.",
]
HIT_LINE = re.compile(r"^(\d+\.\d{3})  (.+)$")


def quick_start() -> str:
    match = FENCE.search(README.read_text(encoding="utf-8"))
    assert match, f"no ```python block in {README}"
    return match.group(1)


def run_quick_start(cwd: Path) -> subprocess.CompletedProcess:
    # The child imports the same package this test process did.
    package_root = str(Path(quorbindb.__file__).resolve().parents[1])
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in (package_root, env.get("PYTHONPATH")) if p)
    return subprocess.run(
        [sys.executable, "-c", quick_start()],
        cwd=cwd,
        env=env,
        capture_output=True,
        text=True,
        timeout=120,
    )


def test_quick_start_recalls_alices_drink(tmp_path):
    proc = run_quick_start(tmp_path)
    report = f"stdout:\n{proc.stdout}\nstderr:\n{proc.stderr}"
    assert proc.returncode == 0, f"quick start exited with {proc.returncode}\n{report}"

    lines = proc.stdout.splitlines()
    assert len(lines) == 2, f"expected top_k=2 hits\n{report}"
    hits = [HIT_LINE.match(line) for line in lines]
    assert all(hits), f"lines must read '<score>  <text>'\n{report}"

    scores = [float(h.group(1)) for h in hits]
    texts = [h.group(2) for h in hits]
    assert texts[0] == RECORDED[0], f"Alice's preference must rank first\n{report}"
    assert texts[1] in RECORDED[1:], report
    assert scores[0] >= scores[1] > 0, report

    # The database lands where the quick start was run, not beside the tests.
    assert (tmp_path / "agent.db").is_file()
