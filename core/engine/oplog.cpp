// The operation log: one row per logged change, stamped by the clock.
#include <algorithm>

#include "core/engine/quorbindb.h"
#include "core/engine/sealing.h"
#include "core/engine/write_scope.h"
#include "core/id.h"
#include "core/time.h"

namespace quorbindb {

namespace {
// Pending rows are settled in batches once this share of the limit is reached,
// so the refusal stays backpressure for a consumer that falls behind.
constexpr int64_t kSettleBatch = 1'000;
}  // namespace

Result<std::string> WriteScope::log_op(const std::string& op_type,
                                       const std::optional<std::string>& target_rid,
                                       const json::Value& payload,
                                       const std::optional<std::vector<uint8_t>>& embedding_hash) {
  QuorbinDB& db = *db_;
  std::string op_id = db.new_id();
  const auto stamp = db.tick_hlc().to_bytes();
  // Caller text in the payload is stored sealed under a key.
  QDB_ASSIGN(json::Value stored, sealing::seal_payload(db, op_type, payload));
  QDB_ASSIGN(std::string payload_text, json::dump_compact(stored));
  const double timestamp = db.now_secs();
  QDB_ASSIGN(sqlite::CachedStatement stmt,
             conn_->prepare_cached(
                 "INSERT INTO oplog (op_id, op_type, timestamp, target_rid, payload, actor_id, "
                 "hlc, embedding_hash, origin_actor, applied) VALUES (?1, ?2, ?3, ?4, ?5, ?6, "
                 "?7, ?8, ?9, 1)"));
  QDB_TRY(stmt.bind_all(op_id, op_type, timestamp, target_rid, payload_text, db.actor_id_,
                        std::span<const uint8_t>(stamp), embedding_hash, db.actor_id_));
  QDB_TRY(stmt.execute());
  return op_id;
}

Result<std::string> WriteScope::log_op_pending(
    const std::string& op_type, const std::optional<std::string>& target_rid,
    const json::Value& payload, const std::optional<std::vector<uint8_t>>& embedding_hash,
    const std::optional<std::vector<uint8_t>>& embedding) {
  QuorbinDB& db = *db_;
  std::string op_id = db.new_id();
  const auto stamp = db.tick_hlc().to_bytes();
  // A pending payload is the engine's own: the memory text in it is the
  // stored one, sealed already under a key, so no field is sealed again.
  QDB_ASSIGN(json::Value stored, sealing::seal_fields(db, payload, {}));
  QDB_ASSIGN(std::string payload_text, json::dump_compact(stored));

  // Work off the backlog before it reaches the limit, so normal use never
  // meets the refusal below.
  const int64_t limit = db.pending_ops_limit_;
  if (pending_ops() >= std::max<int64_t>(1, limit / 2)) {
    QDB_TRY(settle_pending_ops(std::max<int64_t>(kSettleBatch, limit / 2)));
  }
  const int64_t pending = pending_ops();
  if (pending > limit - 1) {
    return QuorbinDbError::ingest_queue_full(pending, limit, QuorbinDB::kPendingRetryAfterMs);
  }

  const double timestamp = db.now_secs();
  QDB_ASSIGN(sqlite::CachedStatement stmt,
             conn_->prepare_cached(
                 "INSERT OR IGNORE INTO oplog (op_id, op_type, timestamp, target_rid, payload, "
                 "actor_id, hlc, embedding_hash, origin_actor, applied, embedding) VALUES (?1, "
                 "?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, 0, ?10)"));
  QDB_TRY(stmt.bind_all(op_id, op_type, timestamp, target_rid, payload_text, db.actor_id_,
                        std::span<const uint8_t>(stamp), embedding_hash, db.actor_id_, embedding));
  QDB_ASSIGN(int64_t changed, stmt.execute());
  if (changed != 0) ++pending_added_;
  return op_id;
}

Result<int64_t> WriteScope::settle_pending_ops(int64_t max_rows) {
  // Post-record work is done inline by record itself, so settling a local
  // "materialize_" row only marks it applied; oldest stamp first keeps replay
  // order. Pending rows of other kinds are left for whoever wrote them.
  QDB_ASSIGN(sqlite::CachedStatement stmt,
             conn_->prepare_cached(
                 "UPDATE oplog SET applied = 1 WHERE op_id IN (SELECT op_id FROM oplog WHERE "
                 "applied = 0 AND substr(op_type, 1, 12) = 'materialize_' ORDER BY hlc, op_id "
                 "LIMIT ?1)"));
  QDB_TRY(stmt.bind(1, max_rows));
  QDB_ASSIGN(int64_t settled, stmt.execute());
  pending_added_ -= settled;
  return settled;
}

Result<std::string> QuorbinDB::log_op(const std::string& op_type,
                                      const std::optional<std::string>& target_rid,
                                      const json::Value& payload,
                                      const std::optional<std::vector<uint8_t>>& embedding_hash) {
  QDB_ASSIGN(WriteScope scope, begin_write());
  QDB_ASSIGN(std::string op_id, scope.log_op(op_type, target_rid, payload, embedding_hash));
  QDB_TRY(scope.commit());
  return op_id;
}

Result<std::string> QuorbinDB::log_op_pending(
    const std::string& op_type, const std::optional<std::string>& target_rid,
    const json::Value& payload, const std::optional<std::vector<uint8_t>>& embedding_hash,
    const std::optional<std::vector<uint8_t>>& embedding) {
  QDB_ASSIGN(WriteScope scope, begin_write());
  QDB_ASSIGN(std::string op_id,
             scope.log_op_pending(op_type, target_rid, payload, embedding_hash, embedding));
  QDB_TRY(scope.commit());
  return op_id;
}

Result<int64_t> QuorbinDB::settle_pending_ops(int64_t max_rows) {
  QDB_ASSIGN(WriteScope scope, begin_write());
  QDB_ASSIGN(int64_t settled, scope.settle_pending_ops(max_rows));
  QDB_TRY(scope.commit());
  return settled;
}

void QuorbinDB::add_pending_ops(int64_t delta) {
  if (delta == 0) return;
  int64_t current = pending_ops_.load();
  while (!pending_ops_.compare_exchange_weak(current, std::max<int64_t>(0, current + delta))) {
  }
}

void QuorbinDB::bump_visible_seq(const std::string& ns, uint64_t seq) {
  std::atomic<uint64_t>* counter = nullptr;
  {
    std::shared_lock lock(visible_seq_lock_);
    auto it = visible_seq_.find(ns);
    if (it != visible_seq_.end()) counter = it->second.get();
  }
  if (!counter) {
    std::unique_lock lock(visible_seq_lock_);
    auto& slot = visible_seq_[ns];
    if (!slot) slot = std::make_unique<std::atomic<uint64_t>>(0);
    counter = slot.get();
  }
  uint64_t current = counter->load();
  while (current < seq && !counter->compare_exchange_weak(current, seq)) {
  }
  visible_seq_signal_.notify_all();
}

uint64_t QuorbinDB::visible_seq(const std::string& ns) const {
  std::shared_lock lock(visible_seq_lock_);
  auto it = visible_seq_.find(ns);
  return it == visible_seq_.end() ? 0 : it->second->load();
}

}  // namespace quorbindb
