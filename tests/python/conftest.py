"""Shared fixtures of the Python tests."""

import pytest

from quorbindb import QuorbinDB


@pytest.fixture
def db_path(tmp_path):
    """A path for a new database file in a fresh folder."""
    return str(tmp_path / "test.db")


@pytest.fixture
def db(db_path):
    """An open database (default dimension, no embedder), closed afterwards."""
    handle = QuorbinDB(db_path)
    yield handle
    handle.close()
