#include "core/engine/cache.h"

#include "core/engine/quorbindb.h"

namespace quorbindb {

namespace {
constexpr const char* kLoadSql =
    "SELECT rid, created_at, importance, half_life, last_access, valence, consolidation_status, "
    "type, namespace, access_count, certainty, domain, source, emotional_state FROM memories "
    "WHERE consolidation_status != 'tombstoned'";

SqliteError column_error(const sqlite::Statement& stmt, int col, const char* want) {
  SqliteError e;
  e.code = SQLITE_MISMATCH;
  e.extended_code = SQLITE_MISMATCH;
  e.message = "Invalid column type " + std::string(want) + " at index: " + std::to_string(col) +
              ", name: " + stmt.column_name(col);
  return e;
}

// Float columns accept stored integers; anything else is an error.
Result<double> read_real(const sqlite::Statement& stmt, int col) {
  const int type = stmt.column_type(col);
  if (type != SQLITE_FLOAT && type != SQLITE_INTEGER) return column_error(stmt, col, "Real");
  return stmt.column_double(col);
}
Result<std::string> read_text(const sqlite::Statement& stmt, int col) {
  if (stmt.column_type(col) != SQLITE_TEXT) return column_error(stmt, col, "Text");
  return stmt.column_text(col);
}
}  // namespace

Result<ScoringCache> load_scoring_cache(sqlite::Connection& conn) {
  QDB_ASSIGN(sqlite::Statement stmt, conn.prepare(kLoadSql));
  ScoringCache cache;
  for (;;) {
    QDB_ASSIGN(bool row, stmt.step());
    if (!row) break;
    QDB_ASSIGN(std::string rid, read_text(stmt, 0));
    ScoringRow r;
    QDB_ASSIGN(r.created_at, read_real(stmt, 1));
    QDB_ASSIGN(r.importance, read_real(stmt, 2));
    QDB_ASSIGN(r.half_life, read_real(stmt, 3));
    QDB_ASSIGN(r.last_access, read_real(stmt, 4));
    QDB_ASSIGN(r.valence, read_real(stmt, 5));
    QDB_ASSIGN(r.consolidation_status, read_text(stmt, 6));
    QDB_ASSIGN(r.memory_type, read_text(stmt, 7));
    QDB_ASSIGN(r.namespace_, read_text(stmt, 8));
    if (stmt.column_type(9) != SQLITE_INTEGER) return column_error(stmt, 9, "Integer");
    r.access_count = static_cast<uint32_t>(static_cast<uint64_t>(stmt.column_int64(9)));
    QDB_ASSIGN(r.certainty, read_real(stmt, 10));
    QDB_ASSIGN(r.domain, read_text(stmt, 11));
    QDB_ASSIGN(r.source, read_text(stmt, 12));
    if (!stmt.column_is_null(13)) {
      QDB_ASSIGN(std::string emotional, read_text(stmt, 13));
      r.emotional_state = std::move(emotional);
    }
    cache.insert_or_assign(std::move(rid), std::move(r));
  }
  return cache;
}

void QuorbinDB::cache_insert(std::string rid, ScoringRow row) {
  std::unique_lock lock(scoring_cache_lock_);
  scoring_cache_.insert_or_assign(std::move(rid), std::move(row));
}

void QuorbinDB::cache_remove(const std::string& rid) {
  std::unique_lock lock(scoring_cache_lock_);
  scoring_cache_.erase(rid);
}

void QuorbinDB::cache_mark_consolidated(const std::string& rid, double factor) {
  std::unique_lock lock(scoring_cache_lock_);
  auto it = scoring_cache_.find(rid);
  if (it == scoring_cache_.end()) return;
  it->second.consolidation_status = "consolidated";
  it->second.importance *= factor;
}

}  // namespace quorbindb
