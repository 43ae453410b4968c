// Received "record", "correct", "forget" and "consolidate" operations.
//
// A replicated memory carries every field its payload holds and is sealed
// under this engine's own key. Its vector never travels, only the hash of it:
// when this engine's embedder makes, from the text, a vector with that very
// hash, it is the sender's vector and is stored and indexed; otherwise the
// memory stays out of vector search.
#include <optional>
#include <string>
#include <vector>

#include "core/distributed/materialize_steps.h"
#include "core/distributed/payload_fields.h"
#include "core/engine/quorbindb.h"
#include "core/engine/write_scope.h"
#include "core/vector/vector_math.h"

namespace quorbindb::replay {

namespace {

constexpr double kConsolidatedImportanceFactor = 0.3;

// The memory fields of a payload; a field it lacks keeps its value in
// `base` (the defaults, or what the memory derives from).
RecordInput read_memory(const json::Value& p, RecordInput base) {
  RecordInput in = std::move(base);
  in.memory_type = payload::text(p, "type", in.memory_type);
  in.text = payload::text(p, "text", in.text);
  in.importance = payload::number(p, "importance", in.importance);
  in.valence = payload::number(p, "valence", in.valence);
  in.half_life = payload::number(p, "half_life", in.half_life);
  in.namespace_ = payload::text(p, "namespace", in.namespace_);
  in.certainty = payload::number(p, "certainty", in.certainty);
  in.domain = payload::text(p, "domain", in.domain);
  in.source = payload::text(p, "source", in.source);
  if (auto state = payload::optional_text(p, "emotional_state")) in.emotional_state = state;
  // Metadata is an object wherever the engine reads it.
  in.metadata = payload::object(p, "metadata");
  return in;
}

// What a replicated memory inherits from the local memory it derives from:
// namespace, domain, source, certainty and emotional state. The defaults when
// this engine does not hold that memory. A failed read fails the record:
// SQLite may have rolled the transaction back on it.
Result<RecordInput> inherited_from(WriteScope& scope, const std::optional<std::string>& origin) {
  RecordInput base;
  if (!origin) return base;
  QDB_ASSIGN(sqlite::CachedStatement stmt,
             scope.conn().prepare_cached("SELECT namespace, domain, source, certainty, "
                                         "emotional_state FROM memories WHERE rid = ?1"));
  QDB_TRY(stmt.bind(1, *origin));
  QDB_ASSIGN(bool row, stmt.step());
  if (!row) return base;
  QDB_ASSIGN(base.namespace_, stmt.get_text(0));
  QDB_ASSIGN(base.domain, stmt.get_text(1));
  QDB_ASSIGN(base.source, stmt.get_text(2));
  QDB_ASSIGN(base.certainty, stmt.get_real(3));
  QDB_ASSIGN(base.emotional_state, stmt.get_optional_text(4));
  return base;
}

// The sender's vector, when this engine's embedder reproduces it exactly.
StoredVector reproduce_vector(QuorbinDB& db, const OplogEntry& entry, RecordInput& in) {
  if (!entry.embedding_hash || !db.has_embedder()) return StoredVector::None;
  Result<std::vector<float>> vector = db.embed(in.text);
  if (!vector.ok() || engine::embedding_hash(*vector) != *entry.embedding_hash) {
    return StoredVector::None;
  }
  in.embedding = std::move(vector).value();
  return StoredVector::Given;
}

}  // namespace

Status record(QuorbinDB& db, WriteScope& scope, const OplogEntry& entry) {
  const json::Value& p = entry.payload;
  const std::optional<std::string> rid = payload::record_id(p, "rid");
  if (!rid) return ok_status();
  RecordInput in = read_memory(p, RecordInput{});
  const double created_at = payload::number(p, "created_at", 0.0);
  const double updated_at = payload::number(p, "updated_at", created_at);
  const StoredVector vector = reproduce_vector(db, entry, in);
  QDB_TRY(scope.adopt_memory(*rid, in, MemoryTimes{created_at, updated_at, created_at}, vector));
  return ok_status();
}

Status correct(QuorbinDB& db, WriteScope& scope, const OplogEntry& entry) {
  const json::Value& p = entry.payload;
  const std::optional<std::string> new_rid = payload::record_id(p, "new_rid");
  // Without the successor there is nothing to replace the original with:
  // forgetting it alone would lose what the peer only meant to correct.
  if (!new_rid) return ok_status();
  std::optional<std::string> original = payload::record_id(p, "original_rid");
  if (original == new_rid) original.reset();

  QDB_ASSIGN(RecordInput base, inherited_from(scope, original));
  RecordInput in = read_memory(p, std::move(base));
  const double created_at = payload::number(p, "created_at", 0.0);
  const StoredVector vector = reproduce_vector(db, entry, in);
  QDB_TRY(scope.adopt_memory(*new_rid, in, MemoryTimes{created_at, created_at, created_at},
                             vector));
  if (original) QDB_TRY(scope.tombstone_unlogged(*original, to_micros(created_at)));
  return ok_status();
}

Status forget(QuorbinDB&, WriteScope& scope, const OplogEntry& entry) {
  const json::Value& p = entry.payload;
  const std::optional<std::string> rid = payload::record_id(p, "rid");
  if (!rid) return ok_status();
  // The forget's own time: the engine writes it in microseconds.
  int64_t micros = payload::integer(p, "updated_at_unix_micros", -1);
  if (micros < 0) {
    const std::optional<double> secs = payload::optional_number(p, "updated_at");
    micros = to_micros(secs ? *secs : entry_time(entry, 0.0));
  }
  QDB_TRY(scope.tombstone_unlogged(*rid, micros));
  return ok_status();
}

Status consolidate(QuorbinDB& db, WriteScope& scope, const OplogEntry& entry) {
  const json::Value& p = entry.payload;
  const std::optional<std::string> summary = payload::record_id(p, "consolidated_rid");
  std::vector<std::string> sources = payload::text_list(p, "source_rids");
  if (!summary || sources.empty()) return ok_status();

  const std::string text = payload::text(p, "text");
  if (!text.empty()) {
    // The summary's own "record" usually came first and holds its row; this
    // one stands in when it did not travel.
    QDB_ASSIGN(RecordInput base, inherited_from(scope, sources.front()));
    base.memory_type = "semantic";
    base.domain = "general";
    base.source = "user";
    base.certainty = 0.8;
    base.emotional_state.reset();
    RecordInput in = read_memory(p, std::move(base));
    in.memory_type = "semantic";
    const double at = entry_time(entry, db.now_secs());
    const StoredVector vector = reproduce_vector(db, entry, in);
    QDB_TRY(scope.adopt_memory(*summary, in, MemoryTimes{at, at, at}, vector));
  }
  // Sources fold into a summary this engine holds, never into a name alone:
  // they would leave recall with nothing standing for them.
  {
    QDB_ASSIGN(sqlite::Statement held,
               scope.conn().prepare("SELECT 1 FROM memories WHERE rid = ?1 AND "
                                    "consolidation_status != 'tombstoned'"));
    QDB_TRY(held.bind(1, *summary));
    QDB_ASSIGN(bool found, held.step());
    if (!found) return ok_status();
  }

  for (const std::string& source : sources) {
    if (source == *summary) continue;
    QDB_TRY(scope.conn().execute(
        "INSERT OR IGNORE INTO consolidation_members (consolidation_rid, source_rid, hlc, "
        "actor_id) VALUES (?1, ?2, ?3, ?4)",
        *summary, source, std::span<const uint8_t>(entry.hlc), entry.origin_actor));
    // Only an active source folds in, so its importance drops once.
    QDB_ASSIGN(int64_t changed,
               scope.conn().execute(
                   "UPDATE memories SET consolidation_status = 'consolidated', "
                   "consolidated_into = ?1, importance = importance * ?2 WHERE rid = ?3 AND "
                   "consolidation_status = 'active'",
                   *summary, kConsolidatedImportanceFactor, source));
    if (changed != 0) scope.mark_consolidated_in_cache(source, kConsolidatedImportanceFactor);
  }
  return ok_status();
}

}  // namespace quorbindb::replay
