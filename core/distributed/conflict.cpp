/*
 * Classifies relations into conflict kinds, derives one conflict id per unordered pair of sides,
 * tests whether a pair is recorded, and stores new conflicts. conflict_id_for_pair feeds both
 * conflict_exists' callers and create_conflict: the id makes creation idempotent, since the insert
 * is ignored when the pair's row is already there. create_conflict builds the record and payload,
 * checks the payload serializes, and seals the reason. It then inserts the row and logs
 * "conflict_detect" in one write scope, and falls back to reading the stored row when the insert
 * changed nothing.
 */
#include "core/distributed/conflict.h"

#include <array>
#include <cstdint>
#include <vector>

#include "core/engine/quorbindb.h"
#include "core/engine/sealing.h"
#include "core/platform/blake3.h"
#include "core/time.h"

namespace quorbindb::conflict {

namespace {

// An absent value becomes JSON null, so the payload always carries the "entity" and "rel_type"
// keys.
json::Value optional_json(const std::optional<std::string>& value) {
  return value ? json::Value(*value) : json::Value(nullptr);
}

}  // namespace

// Linear scan of two fixed lists with exact comparison: "likes" gives Preference, but "Likes" or
// "likes " gives Minor.
ConflictType classify_conflict(std::string_view rel_type) {
  static constexpr std::string_view kIdentity[] = {"age",      "email",    "phone",
                                                   "spouse",   "birthday", "lives_in",
                                                   "works_at", "hometown", "full_name"};
  static constexpr std::string_view kPreference[] = {"likes", "prefers", "favorite", "dislikes"};
  for (std::string_view name : kIdentity) {
    if (rel_type == name) return ConflictType::IdentityFact;
  }
  for (std::string_view name : kPreference) {
    if (rel_type == name) return ConflictType::Preference;
  }
  return ConflictType::Minor;
}

std::string conflict_id_for_pair(std::string_view a, std::string_view b) {
  // Ordering the two ids makes (a, b) and (b, a) hash identical bytes, hence one id for either
  // order.
  const std::string_view first = a < b ? a : b;
  const std::string_view second = a < b ? b : a;
  // The first id's length goes in front, so no two pairs hash the same bytes.
  std::vector<uint8_t> input;
  input.reserve(8 + first.size() + second.size());
  const uint64_t first_len = first.size();
  // The length goes in as 8 bytes, low byte first: for ("a", "bc") the input is 01 00 00 00 00 00
  // 00 00 'a' 'b' 'c', which differs from ("ab", "c") with its leading 02.
  for (int shift = 0; shift < 64; shift += 8) input.push_back(static_cast<uint8_t>(first_len >> shift));
  input.insert(input.end(), first.begin(), first.end());
  input.insert(input.end(), second.begin(), second.end());
  const blake3::Digest digest = blake3::hash(input);

  // Only the first 16 of the digest's bytes are used; the version and variant bits below overwrite
  // 6 of their 128 bits.
  std::array<uint8_t, 16> bytes{};
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = digest[i];
  // The high nibble becomes 8 and the low nibble is kept, e.g. 0x3c becomes 0x8c.
  bytes[6] = static_cast<uint8_t>(0x80 | (bytes[6] & 0x0f));  // version 8
  // The top two bits become 10, e.g. 0xff becomes 0xbf and 0x00 becomes 0x80.
  bytes[8] = static_cast<uint8_t>(0x80 | (bytes[8] & 0x3f));  // RFC variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < bytes.size(); ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 grouping, 32 hex digits plus 4
    // dashes, 36 characters.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 15];
  }
  return out;
}

Result<bool> conflict_exists(QuorbinDB& engine, const std::string& a, const std::string& b) {
  ConnectionGuard writer = engine.conn();
  QDB_ASSIGN(sqlite::CachedStatement stmt,
             writer->prepare_cached("SELECT COUNT(*) > 0 FROM conflicts WHERE (memory_a = ?1 AND "
                                    "memory_b = ?2) OR (memory_a = ?2 AND memory_b = ?1)"));
  QDB_TRY(stmt.bind_all(a, b));
  QDB_ASSIGN(bool row, stmt.step());
  // COUNT(*) yields one row even when nothing matches; a missing row is still read as no conflict.
  if (!row) return false;
  QDB_ASSIGN(int64_t exists, stmt.get_int64(0));
  return exists != 0;
}

Result<Conflict> create_conflict(QuorbinDB& engine, ConflictType conflict_type,
                                 const std::string& memory_a, const std::string& memory_b,
                                 const std::optional<std::string>& entity,
                                 const std::optional<std::string>& rel_type,
                                 const std::string& detection_reason,
                                 const std::optional<std::string>& priority) {
  Conflict conflict;
  conflict.conflict_id = conflict_id_for_pair(memory_a, memory_b);
  conflict.detected_at = time::now_secs();
  conflict.conflict_type = std::string(as_str(conflict_type));
  conflict.priority = priority.value_or(std::string(default_priority(conflict_type)));
  conflict.status = "open";
  conflict.memory_a = memory_a;
  conflict.memory_b = memory_b;
  conflict.entity = entity;
  conflict.rel_type = rel_type;
  conflict.detected_by = engine.actor_id();
  conflict.detection_reason = detection_reason;
  // The clock is ticked before the insert, so it advances even when the insert is ignored.
  const auto stamp = engine.tick_hlc().to_bytes();

  const json::Value payload = {{"conflict_id", conflict.conflict_id},
                               {"conflict_type", conflict.conflict_type},
                               {"detected_at", conflict.detected_at},
                               {"detected_by", conflict.detected_by},
                               {"detection_reason", conflict.detection_reason},
                               {"entity", optional_json(entity)},
                               {"memory_a", memory_a},
                               {"memory_b", memory_b},
                               {"priority", conflict.priority},
                               {"rel_type", optional_json(rel_type)}};
  // A payload that cannot be written must fail before the row is stored.
  QDB_TRY(json::dump_compact(payload));

  // Sealing runs before the write scope opens; if it fails, nothing has been written.
  QDB_ASSIGN(sealing::StoredText stored_reason, sealing::seal_text(engine, detection_reason));
  // The row and its "conflict_detect" row commit together: a conflict that
  // peers never hear of, or a logged one that is not here, would stay so.
  int64_t inserted = 0;
  {
    QDB_ASSIGN(WriteScope scope, engine.begin_write());
    QDB_ASSIGN(sqlite::CachedStatement stmt,
               scope.conn().prepare_cached(
                   "INSERT OR IGNORE INTO conflicts (conflict_id, conflict_type, priority, status, "
                   "memory_a, memory_b, entity, rel_type, detected_at, detected_by, "
                   "detection_reason, hlc, origin_actor) VALUES (?1, ?2, ?3, 'open', ?4, ?5, ?6, "
                   "?7, ?8, ?9, ?10, ?11, ?12)"));
    QDB_TRY(stmt.bind_all(conflict.conflict_id, conflict.conflict_type, conflict.priority,
                          memory_a, memory_b, entity, rel_type, conflict.detected_at,
                          conflict.detected_by, stored_reason,
                          std::span<const uint8_t>(stamp), conflict.detected_by));
    // With INSERT OR IGNORE, 0 means a row with this derived id exists, whichever order its sides
    // were given in.
    QDB_ASSIGN(inserted, stmt.execute());
    if (inserted != 0) {
      // Logging only a fresh insert keeps one "conflict_detect" per pair.
      QDB_TRY(scope.log_op("conflict_detect", conflict.conflict_id, payload, std::nullopt));
    }
    QDB_TRY(scope.commit());
  }
  if (inserted == 0) {
    // The pair's conflict exists already (a racing caller, or a peer's
    // detection replayed here): it stays as it is and is not detected again.
    QDB_ASSIGN(std::optional<Conflict> stored, engine.get_conflict(conflict.conflict_id));
    // Here the caller's type, priority and reason are dropped in favour of the stored row; if that
    // row cannot be read, not_found is returned.
    if (!stored) return QuorbinDbError::not_found("conflict: " + conflict.conflict_id);
    return std::move(*stored);
  }
  return conflict;
}

}  // namespace quorbindb::conflict
