#include "core/engine/cache.h"

#include "core/engine/quorbindb.h"

namespace quorbindb {

namespace {
constexpr const char* kLoadSql =
    "SELECT rid, created_at, importance, half_life, last_access, valence, consolidation_status, "
    "type, namespace, access_count, certainty, domain, source, emotional_state FROM memories "
    "WHERE consolidation_status != 'tombstoned'";

}  // namespace

Result<ScoringCache> load_scoring_cache(sqlite::Connection& conn) {
  QDB_ASSIGN(sqlite::Statement stmt, conn.prepare(kLoadSql));
  ScoringCache cache;
  for (;;) {
    QDB_ASSIGN(bool row, stmt.step());
    if (!row) break;
    QDB_ASSIGN(std::string rid, stmt.get_text(0));
    ScoringRow r;
    QDB_ASSIGN(r.created_at, stmt.get_real(1));
    QDB_ASSIGN(r.importance, stmt.get_real(2));
    QDB_ASSIGN(r.half_life, stmt.get_real(3));
    QDB_ASSIGN(r.last_access, stmt.get_real(4));
    QDB_ASSIGN(r.valence, stmt.get_real(5));
    QDB_ASSIGN(r.consolidation_status, stmt.get_text(6));
    QDB_ASSIGN(r.memory_type, stmt.get_text(7));
    QDB_ASSIGN(r.namespace_, stmt.get_text(8));
    QDB_ASSIGN(int64_t access_count, stmt.get_int64(9));
    r.access_count = static_cast<uint32_t>(static_cast<uint64_t>(access_count));
    QDB_ASSIGN(r.certainty, stmt.get_real(10));
    QDB_ASSIGN(r.domain, stmt.get_text(11));
    QDB_ASSIGN(r.source, stmt.get_text(12));
    QDB_ASSIGN(r.emotional_state, stmt.get_optional_text(13));
    cache.insert_or_assign(std::move(rid), std::move(r));
  }
  return cache;
}

void QuorbinDB::cache_insert(std::string rid, ScoringRow row) {
  WriterLock lock(scoring_cache_lock_);
  scoring_cache_.insert_or_assign(std::move(rid), std::move(row));
}

void QuorbinDB::cache_remove(const std::string& rid) {
  WriterLock lock(scoring_cache_lock_);
  if (scoring_cache_.erase(rid) > 0) ++scoring_cache_removals_;
}

void QuorbinDB::cache_mark_consolidated(const std::string& rid, double factor) {
  WriterLock lock(scoring_cache_lock_);
  auto it = scoring_cache_.find(rid);
  if (it == scoring_cache_.end()) return;
  it->second.consolidation_status = "consolidated";
  it->second.importance *= factor;
}

}  // namespace quorbindb
