// Storage tiers. A hot memory keeps its vector as plain little-endian f32
// bytes and takes part in vector search; a cold one keeps one zstd frame of
// those bytes and stays out of it. Under a data key both forms are encrypted,
// the cold one after compression (ciphertext does not compress).
//
// Only the embedding and vector search change with the tier: status, text,
// metadata, scoring row, graph links and keyword entry stay as they are.
#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/embedding_codec.h"
#include "core/engine/memory_row.h"
#include "core/engine/quorbindb.h"
#include "core/platform/log.h"
#include "core/time.h"

namespace quorbindb {

namespace {

constexpr const char* kLogTarget = "quorbindb::engine::storage";
constexpr double kRecencySecs = 604800.0;  // evict's recency time constant: 7 days

Result<std::vector<uint8_t>> open_blob(const EncryptionProvider* cipher,
                                       std::vector<uint8_t> stored) {
  if (!cipher) return stored;
  return cipher->decrypt_bytes(stored);
}
Result<std::vector<uint8_t>> seal_blob(const EncryptionProvider* cipher,
                                       std::vector<uint8_t> plain) {
  if (!cipher) return plain;
  return cipher->encrypt_bytes(plain);
}

// The embedding column of the current row: none when NULL (a memory received
// from a peer whose embedder makes another vector has none).
Result<std::optional<std::vector<uint8_t>>> stored_embedding(const sqlite::Statement& stmt) {
  if (stmt.column_is_null(0)) return std::optional<std::vector<uint8_t>>();
  QDB_ASSIGN(std::vector<uint8_t> blob, stmt.get_blob(0));
  return std::optional<std::vector<uint8_t>>(std::move(blob));
}

Status set_tier(sqlite::Connection& conn, const char* tier,
                const std::optional<std::vector<uint8_t>>& blob, double now,
                const std::string& rid) {
  QDB_ASSIGN(sqlite::Statement stmt,
             conn.prepare("UPDATE memories SET storage_tier = ?1, embedding = ?2, updated_at = ?3 "
                          "WHERE rid = ?4"));
  QDB_TRY(stmt.bind_all(tier, blob, now, rid));
  QDB_TRY(stmt.execute());
  return {};
}

// Orders by score ascending with NaN scores last, keeping the comparison a
// strict weak ordering.
bool lower_score(const std::pair<std::string, double>& a, const std::pair<std::string, double>& b) {
  if (std::isnan(a.second)) return false;
  if (std::isnan(b.second)) return true;
  return a.second < b.second;
}

}  // namespace

Result<bool> QuorbinDB::archive(const std::string& rid) {
  log::Span span(log::Level::Info, kLogTarget, "archive", {{"rid", rid}});
  const EncryptionProvider* cipher = encryption();
  // The row and its operation-log row commit together; searches drop the
  // memory only then (the snapshot built at the next open reads hot rows only).
  QDB_ASSIGN(WriteScope scope, begin_write());
  QDB_ASSIGN(sqlite::Statement stmt,
             scope.conn().prepare("SELECT embedding FROM memories WHERE rid = ?1 AND "
                                  "storage_tier = 'hot' AND consolidation_status = 'active'"));
  QDB_TRY(stmt.bind(1, rid));
  QDB_ASSIGN(bool row, stmt.step());
  if (!row) return false;
  QDB_ASSIGN(std::optional<std::vector<uint8_t>> stored, stored_embedding(stmt));
  stmt.reset();
  // A memory without a vector moves without a frame: vector search never
  // held it, so only its tier changes.
  std::optional<std::vector<uint8_t>> blob;
  if (stored) {
    QDB_ASSIGN(std::vector<uint8_t> plain, open_blob(cipher, std::move(*stored)));
    const std::vector<float> values = embedding_codec::deserialize_f32(plain);
    QDB_ASSIGN(std::vector<uint8_t> frame, compression::compress_embedding(values));
    QDB_ASSIGN(blob, seal_blob(cipher, std::move(frame)));
  }
  const double now = now_secs();
  QDB_TRY(set_tier(scope.conn(), "cold", blob, now, rid));
  const json::Value payload = {{"rid", rid}, {"updated_at", now}};
  QDB_TRY(scope.log_op("archive", rid, payload, std::nullopt));
  scope.defer([this, rid] {
    (void)vec_index_mut().tombstone(rid, next_write_seq());
    note_vector_change(rid);
  });
  QDB_TRY(scope.commit());
  return true;
}

Result<bool> QuorbinDB::hydrate(const std::string& rid) {
  log::Span span(log::Level::Info, kLogTarget, "hydrate", {{"rid", rid}});
  const EncryptionProvider* cipher = encryption();
  bool searchable = false;
  QDB_ASSIGN(WriteScope scope, begin_write());
  QDB_ASSIGN(sqlite::Statement stmt,
             scope.conn().prepare("SELECT embedding, consolidation_status FROM memories WHERE "
                                  "rid = ?1 AND storage_tier = 'cold'"));
  QDB_TRY(stmt.bind(1, rid));
  QDB_ASSIGN(bool row, stmt.step());
  if (!row) return false;
  QDB_ASSIGN(std::optional<std::vector<uint8_t>> stored, stored_embedding(stmt));
  // A forgotten memory comes back hot but stays out of vector search: the
  // index built at open takes the same statuses as here. One archived
  // without a vector comes back without one.
  if (stored && stmt.column_type(1) == SQLITE_TEXT) {
    const std::string status = stmt.column_text(1);
    searchable = status == "active" || status == "consolidated";
  }
  stmt.reset();
  std::vector<float> values;
  std::optional<std::vector<uint8_t>> blob;
  if (stored) {
    QDB_ASSIGN(std::vector<uint8_t> frame, open_blob(cipher, std::move(*stored)));
    QDB_ASSIGN(values, compression::decompress_embedding(frame));
    if (searchable) {
      // Refusals of the vector index come before the row changes, so a failed
      // hydrate leaves a cold memory rather than a hot one search cannot find.
      QDB_TRY(check_vector_dim(values.size()));
      QDB_TRY(check_vector_room(1));
    }
    QDB_ASSIGN(blob, seal_blob(cipher, embedding_codec::serialize_f32(values)));
  }
  const double now = now_secs();
  QDB_TRY(set_tier(scope.conn(), "hot", blob, now, rid));
  const json::Value payload = {{"rid", rid}, {"updated_at", now}};
  QDB_TRY(scope.log_op("hydrate", rid, payload, std::nullopt));
  if (searchable) {
    scope.defer([this, rid, values = std::move(values)] {
      (void)vec_index_mut().append(rid, values, next_write_seq());  // checked above
      note_vector_change(rid);
    });
  }
  QDB_TRY(scope.commit());
  return true;
}

Result<std::vector<std::string>> QuorbinDB::evict(uint64_t max_active) {
  log::Span span(log::Level::Info, kLogTarget, "evict",
                 {{"max_active", std::to_string(max_active)}});
  std::vector<std::pair<std::string, double>> scored;
  uint64_t hot = 0;
  {
    ConnectionGuard writer = conn();
    {
      QDB_ASSIGN(sqlite::Statement stmt,
                 writer->prepare("SELECT COUNT(*) FROM memories WHERE consolidation_status = "
                                 "'active' AND storage_tier = 'hot'"));
      QDB_ASSIGN(bool row, stmt.step());
      if (row) hot = static_cast<uint64_t>(stmt.column_int64(0));
    }
    if (hot <= max_active) return std::vector<std::string>{};

    const double now = now_secs();
    QDB_ASSIGN(sqlite::Statement stmt,
               writer->prepare("SELECT rid, importance, half_life, last_access, created_at FROM "
                               "memories WHERE consolidation_status = 'active' AND storage_tier = "
                               "'hot'"));
    for (;;) {
      QDB_ASSIGN(bool row, stmt.step());
      if (!row) break;
      QDB_ASSIGN(std::string rid, stmt.get_text(0));
      QDB_ASSIGN(double importance, stmt.get_real(1));
      QDB_ASSIGN(double half_life, stmt.get_real(2));
      QDB_ASSIGN(double last_access, stmt.get_real(3));
      QDB_ASSIGN(double created_at, stmt.get_real(4));
      const double decayed =
          half_life > 0.0 ? importance * std::exp2(-(now - last_access) / half_life) : 0.0;
      const double recency = std::exp(-(now - created_at) / kRecencySecs);
      scored.emplace_back(std::move(rid), 0.6 * decayed + 0.4 * recency);
    }
  }

  std::stable_sort(scored.begin(), scored.end(), lower_score);
  const size_t excess = static_cast<size_t>(hot - max_active);
  if (scored.size() > excess) scored.resize(excess);
  std::vector<std::string> archived;
  // Each archive is a write of its own: the first that fails ends the run
  // and those before it stay. A candidate another writer moved or forgot
  // meanwhile is skipped, and its slot is not refilled. So is one whose
  // stored embedding does not open: it costs its own move, not the run.
  for (auto& [rid, score] : scored) {
    Result<bool> moved = archive(rid);
    if (!moved.ok() && moved.error().kind() == QuorbinDbError::Kind::Encryption) {
      memory_row::warn_left_out("evict", rid, "embedding", moved.error());
      continue;
    }
    QDB_TRY(moved);
    if (*moved) archived.push_back(std::move(rid));
  }
  return archived;
}

}  // namespace quorbindb
