"""The `quorbindb_stats` tool of the C++ build (QUORBINDB_BUILD_DIR, default
build/ in the project root) reads an existing database and never makes one."""

import os
import subprocess
from pathlib import Path

import pytest

from quorbindb import QuorbinDB

ROOT = Path(__file__).resolve().parents[2]
TOOL = Path(os.environ.get("QUORBINDB_BUILD_DIR", ROOT / "build")) / "quorbindb_stats"

if not TOOL.exists():
    pytest.skip(f"{TOOL} not built", allow_module_level=True)


def run_tool(cwd, *args):
    return subprocess.run([str(TOOL), *args], cwd=cwd, capture_output=True, text=True, timeout=60)


def test_prints_the_statistics_of_an_existing_database(tmp_path):
    path = tmp_path / "agent.db"
    db = QuorbinDB.with_default(str(path))
    db.record_text("Alice prefers green tea.")
    db.record_text("Bob is allergic to peanuts.")
    db.close()

    proc = run_tool(tmp_path, str(path))
    assert proc.returncode == 0, proc.stderr
    assert "active_memories: 2\n" in proc.stdout


@pytest.mark.parametrize("args, message", [
    ((), "usage: quorbindb_stats DATABASE_FILE"),
    (("missing.db",), "no database file at missing.db"),
    (("no-such-folder/agent.db",), "no database file at no-such-folder/agent.db"),
    ((".",), "no database file at ."),
], ids=["no-argument", "missing-file", "missing-folder", "folder"])
def test_refuses_without_creating_a_database(tmp_path, args, message):
    proc = run_tool(tmp_path, *args)
    assert proc.returncode != 0
    assert message in proc.stderr
    assert proc.stdout == ""
    assert list(tmp_path.iterdir()) == []
