/*
 * Collects engine statistics. These are SQL counts of memories by consolidation status and storage
 * tier (optionally for one namespace), plus unfiltered counts of live edges, entities,
 * operation-log rows, open and closed conflicts, pending triggers and active patterns. After that
 * come the sizes of the scoring cache, vector index and graph index. The connection guard's block
 * closes before the in-memory reads, so the connection and the index locks are never held
 * together.
 */
#include "core/engine/quorbindb.h"

namespace quorbindb {

namespace {
// Runs a one-value query. The namespace is bound as ?1 only when present, so a caller must append
// the filter exactly when it passes a namespace. A query that yields no row counts as 0.
Result<int64_t> count(sqlite::Connection& conn, const std::string& sql,
                      const std::optional<std::string>& ns) {
  QDB_ASSIGN(sqlite::Statement stmt, conn.prepare(sql));
  if (ns) QDB_TRY(stmt.bind(1, *ns));
  QDB_ASSIGN(bool row, stmt.step());
  return row ? stmt.column_int64(0) : 0;
}
}  // namespace

Result<EngineStats> QuorbinDB::stats(const std::optional<std::string>& ns) {
  EngineStats s;
  {
    ConnectionGuard writer = conn();
    // The namespace is bound, never spliced into the statement.
    const std::string filter = ns ? " AND namespace = ?1" : "";
    // The tables counted with this have no namespace placeholder, so they are counted across all
    // namespaces even when one is given.
    const std::optional<std::string> none;
    QDB_ASSIGN(s.active_memories,
               count(*writer, "SELECT COUNT(*) FROM memories WHERE consolidation_status = 'active'" + filter, ns));
    QDB_ASSIGN(s.consolidated_memories,
               count(*writer, "SELECT COUNT(*) FROM memories WHERE consolidation_status = 'consolidated'" + filter, ns));
    QDB_ASSIGN(s.tombstoned_memories,
               count(*writer, "SELECT COUNT(*) FROM memories WHERE consolidation_status = 'tombstoned'" + filter, ns));
    QDB_ASSIGN(s.archived_memories,
               count(*writer, "SELECT COUNT(*) FROM memories WHERE storage_tier = 'cold'" + filter, ns));
    QDB_ASSIGN(s.edges, count(*writer, "SELECT COUNT(*) FROM edges WHERE tombstoned = 0", none));
    QDB_ASSIGN(s.entities, count(*writer, "SELECT COUNT(*) FROM entities", none));
    QDB_ASSIGN(s.operations, count(*writer, "SELECT COUNT(*) FROM oplog", none));
    QDB_ASSIGN(s.open_conflicts, count(*writer, "SELECT COUNT(*) FROM conflicts WHERE status = 'open'", none));
    QDB_ASSIGN(s.resolved_conflicts,
               count(*writer, "SELECT COUNT(*) FROM conflicts WHERE status IN ('resolved', 'dismissed')", none));
    QDB_ASSIGN(s.pending_triggers,
               count(*writer, "SELECT COUNT(*) FROM trigger_log WHERE status = 'pending'", none));
    QDB_ASSIGN(s.active_patterns, count(*writer, "SELECT COUNT(*) FROM patterns WHERE status = 'active'", none));
  }
  {
    // The cache lock is shared only long enough to read the size.
    ReaderLock lock(scoring_cache_lock_);
    s.scoring_cache_entries = scoring_cache_.size();
  }
  s.vec_index_entries = vec_index_->len();
  {
    // Both graph counts are read under one lock, so they describe the same state of the index.
    ReaderLock lock(graph_index_lock_);
    s.graph_index_entities = graph_index_.entity_count();
    s.graph_index_edges = graph_index_.edge_count();
  }
  return s;
}

}  // namespace quorbindb
