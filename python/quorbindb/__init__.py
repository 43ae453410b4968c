"""QuorbinDB: an embedded memory database for AI agents."""

from quorbindb import _quorbindb_native
from quorbindb._quorbindb_native import *  # noqa: F401,F403

__all__ = list(_quorbindb_native.__all__)
