// Reading, forgetting and correcting memories.
//
// Reads go through the writer connection under the writer mutex, so they are
// ordered with every write. Deletion is soft: a forgotten row stays, marked
// 'tombstoned', and leaves the scoring cache, the graph links and (behind a
// tombstone entry) the vector index.
#include <charconv>
#include <cmath>
#include <limits>
#include <mutex>
#include <shared_mutex>

#include "core/base/input_checks.h"
#include "core/engine/memory_row.h"
#include "core/engine/quorbindb.h"
#include "core/platform/log.h"
#include "core/time.h"
#include "core/vector/delta_index.h"
#include "core/vector/vector_math.h"

namespace quorbindb {

namespace {

constexpr const char* kLogTarget = "quorbindb::engine::lifecycle";

using log::num;

int64_t saturate_i64(uint64_t value) {
  return value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
             ? std::numeric_limits<int64_t>::max()
             : static_cast<int64_t>(value);
}

// Seconds to whole microseconds, saturating; NaN gives 0.
int64_t to_micros(double secs) {
  const double micros = secs * 1'000'000.0;
  if (std::isnan(micros)) return 0;
  if (micros >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (micros <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(micros);
}

// Ids of the open conflicts that name the memory on either side.
Result<std::vector<std::string>> open_conflicts_of(QuorbinDB& db, const std::string& rid) {
  ConnectionGuard writer = db.conn();
  QDB_ASSIGN(sqlite::Statement stmt,
             writer->prepare("SELECT conflict_id FROM conflicts\n"
                             "             WHERE status = 'open' AND (memory_a = ?1 OR memory_b = ?1)"));
  QDB_TRY(stmt.bind(1, rid));
  std::vector<std::string> ids;
  for (;;) {
    QDB_ASSIGN(bool row, stmt.step());
    if (!row) break;
    QDB_ASSIGN(std::string id, stmt.get_text(0));
    ids.push_back(std::move(id));
  }
  return ids;
}

// Closes each conflict of a corrected memory with strategy "keep_both" and a
// note naming its successor. The correction has succeeded by now, so a
// conflict that cannot be closed is a warning, never the caller's error.
void resolve_conflicts_after_correction(QuorbinDB& db, const std::vector<std::string>& ids,
                                        const std::string& new_rid) {
  const std::string note = "Auto-resolved: original memory corrected to '" + new_rid + "'";
  for (const std::string& conflict_id : ids) {
    Result<ConflictResolutionResult> resolved = db.resolve_conflict(
        conflict_id, {.strategy = "keep_both", .winner_rid = new_rid, .resolution_note = note});
    if (!resolved.ok()) {
      log::warn(kLogTarget, "could not resolve a conflict of a corrected memory",
                {{"conflict_id", conflict_id}, {"error", resolved.error().display()}});
    }
  }
}

}  // namespace

namespace {
Result<std::optional<Memory>> read_memory(sqlite::Connection& conn, const std::string& rid,
                                          const EncryptionProvider* cipher) {
  QDB_ASSIGN(sqlite::CachedStatement stmt,
             conn.prepare_cached("SELECT * FROM memories WHERE rid = ?1"));
  QDB_TRY(stmt.bind(1, rid));
  QDB_ASSIGN(bool row, stmt.step());
  if (!row) return std::optional<Memory>();
  QDB_ASSIGN(memory_row::Columns columns, memory_row::map_columns(stmt));
  QDB_ASSIGN(Memory memory, memory_row::decode_memory(stmt, columns, cipher));
  return std::optional<Memory>(std::move(memory));
}
}  // namespace

Result<std::optional<Memory>> QuorbinDB::get(const std::string& rid) {
  log::Span span(log::Level::Info, kLogTarget, "get", {{"rid", rid}});
  ConnectionGuard writer = conn();
  return read_memory(*writer, rid, encryption());
}

Result<std::optional<Memory>> WriteScope::get(const std::string& rid) {
  return read_memory(*conn_, rid, db_->encryption());
}

Result<std::pair<std::vector<Memory>, int64_t>> QuorbinDB::list_memories(
    const ListOptions& options) {
  const std::string& sort_by = options.sort_by;
  const char* order = "created_at DESC";
  if (sort_by == "importance") {
    order = "importance DESC";
  } else if (sort_by == "last_access") {
    order = "last_access DESC";
  }

  // Only fixed fragments and placeholder numbers go into the statement; the
  // filter values are bound.
  std::string where = "consolidation_status = 'active'";
  std::vector<const std::string*> params;
  int counter = 1;
  auto add_filter = [&](const std::optional<std::string>& value, const char* column) {
    if (!value) return;
    where += " AND ";
    where += column;
    where += " = ?" + std::to_string(counter++);
    params.push_back(&*value);
  };
  add_filter(options.domain, "domain");
  add_filter(options.memory_type, "type");
  add_filter(options.namespace_, "namespace");

  ConnectionGuard writer = conn();
  int64_t total = 0;
  {
    QDB_ASSIGN(sqlite::Statement stmt, writer->prepare("SELECT COUNT(*) FROM memories WHERE " + where));
    for (size_t i = 0; i < params.size(); ++i) QDB_TRY(stmt.bind(static_cast<int>(i + 1), *params[i]));
    QDB_ASSIGN(bool row, stmt.step());
    if (row) total = stmt.column_int64(0);
  }

  const std::string sql = std::string(memory_row::kProjection) + " WHERE " + where +
                          " ORDER BY " + order + " LIMIT ?" + std::to_string(counter) +
                          " OFFSET ?" + std::to_string(counter + 1);
  QDB_ASSIGN(sqlite::Statement stmt, writer->prepare(sql));
  for (size_t i = 0; i < params.size(); ++i) QDB_TRY(stmt.bind(static_cast<int>(i + 1), *params[i]));
  QDB_TRY(stmt.bind(counter, saturate_i64(options.limit)));
  QDB_TRY(stmt.bind(counter + 1, saturate_i64(options.offset)));
  std::vector<memory_row::StoredMemory> stored;
  for (;;) {
    QDB_ASSIGN(bool row, stmt.step());
    if (!row) break;
    QDB_ASSIGN(memory_row::StoredMemory memory, memory_row::read_stored_memory(stmt));
    stored.push_back(std::move(memory));
  }
  // A memory whose text does not open is left out of the page (the total
  // still counts it); get reports its error.
  std::vector<Memory> page =
      memory_row::open_readable(std::move(stored), encryption(), "list_memories");
  return std::pair<std::vector<Memory>, int64_t>(std::move(page), total);
}

Result<bool> QuorbinDB::forget(const std::string& rid) {
  QDB_ASSIGN(WriteScope scope, begin_write());
  QDB_ASSIGN(bool forgotten, scope.forget(rid));
  QDB_TRY(scope.commit());
  return forgotten;
}

Result<bool> WriteScope::forget(const std::string& rid) {
  log::Span span(log::Level::Info, kLogTarget, "forget", {{"rid", rid}});
  return tombstone(rid, to_micros(db_->now_secs()));
}

Result<bool> WriteScope::tombstone(const std::string& rid, int64_t updated_at_unix_micros) {
  QDB_ASSIGN(bool changed, tombstone_unlogged(rid, updated_at_unix_micros));
  if (changed) {
    const json::Value payload = {{"reason", nullptr},
                                 {"rid", rid},
                                 {"updated_at_unix_micros", updated_at_unix_micros}};
    QDB_TRY(log_op("forget", rid, payload, std::nullopt));
  }
  return changed;
}

Result<bool> WriteScope::tombstone_unlogged(const std::string& rid,
                                            int64_t updated_at_unix_micros) {
  const double updated_at = static_cast<double>(updated_at_unix_micros) / 1'000'000.0;
  std::optional<std::string> ns;
  // The namespace only steers the visible-sequence raise; not finding it is
  // not an error. A failed read is: SQLite may have rolled the transaction
  // back on it, and the update below would then commit on its own.
  {
    QDB_ASSIGN(sqlite::CachedStatement stmt,
               conn_->prepare_cached("SELECT namespace FROM memories WHERE rid = ?1"));
    QDB_TRY(stmt.bind(1, rid));
    QDB_ASSIGN(bool row, stmt.step());
    if (row && stmt.column_type(0) == SQLITE_TEXT) ns = stmt.column_text(0);
  }
  int64_t changed = 0;
  {
    QDB_ASSIGN(sqlite::CachedStatement stmt,
               conn_->prepare_cached(
                   "UPDATE memories SET consolidation_status = 'tombstoned', updated_at = ?1, "
                   "tombstone_reason = ?2 WHERE rid = ?3 AND consolidation_status != "
                   "'tombstoned'"));
    QDB_TRY(stmt.bind_all(updated_at, nullptr, rid));
    QDB_ASSIGN(changed, stmt.execute());
  }

  // A rid the index still shows is hidden even when the row was tombstoned
  // already (the index may have been built before), so this runs either way.
  QuorbinDB& db = *db_;
  defer([&db, rid, ns, changed] {
    const uint64_t seq = db.next_write_seq();
    (void)db.vec_index_mut().tombstone(rid, seq);
    db.note_vector_change(rid);
    if (ns) db.bump_visible_seq(*ns, seq);
    if (changed == 0) return;
    {
      WriterLock lock(db.graph_index_lock_);
      db.graph_index_.unlink_memory(rid);
    }
    db.cache_remove(rid);
  });
  return changed != 0;
}

Result<CorrectionResult> QuorbinDB::correct(const CorrectInput& input) {
  QDB_ASSIGN(WriteScope scope, begin_write());
  QDB_ASSIGN(CorrectionResult result, scope.correct(input));
  QDB_TRY(scope.commit());

  // The correction is complete here. Closing the original's open conflicts is
  // best effort: a failure is reported as a warning, never as an error that
  // would invite the caller to correct a second time.
  Result<std::vector<std::string>> conflicts = open_conflicts_of(*this, input.rid);
  if (!conflicts.ok()) {
    log::warn(kLogTarget, "could not read the open conflicts of a corrected memory",
              {{"rid", input.rid}, {"error", conflicts.error().display()}});
  } else {
    resolve_conflicts_after_correction(*this, *conflicts, result.corrected_rid);
  }
  return result;
}

Result<CorrectionResult> WriteScope::correct(const CorrectInput& input) {
  const std::string& rid = input.rid;
  const std::string& new_text = input.new_text;
  const std::optional<double>& new_importance = input.new_importance;
  const std::optional<double>& new_valence = input.new_valence;
  const std::span<const float> embedding = input.embedding;
  const std::optional<std::string>& correction_note = input.correction_note;
  log::Span span(
      log::Level::Info, kLogTarget, "correct",
      log::enabled()
          ? std::vector<log::Field>{{"rid", rid},
                                    {"new_text", new_text},
                                    {"new_importance", new_importance ? num(*new_importance) : ""},
                                    {"new_valence", new_valence ? num(*new_valence) : ""},
                                    {"correction_note", correction_note.value_or("")}}
          : std::vector<log::Field>{});
  QDB_TRY(check_number("new_importance", new_importance));
  QDB_TRY(check_number("new_valence", new_valence));

  QDB_ASSIGN(std::optional<Memory> found, get(rid));
  if (!found) return QuorbinDbError::not_found("memory: " + rid);
  const Memory& original = *found;
  const double now = db_->now_secs();
  const double importance = new_importance.value_or(original.importance);
  const double valence = new_valence.value_or(original.valence);

  // The successor's metadata replaces the original's entirely.
  const json::Value metadata = {
      {"corrected_from", rid},
      {"correction_note", correction_note ? json::Value(*correction_note) : json::Value(nullptr)},
      {"original_text", original.text}};

  RecordInput successor;
  successor.text = new_text;
  successor.memory_type = original.memory_type;
  successor.embedding.assign(embedding.begin(), embedding.end());
  successor.namespace_ = original.namespace_;
  successor.domain = original.domain;
  successor.source = original.source;
  successor.emotional_state = original.emotional_state;
  successor.metadata = metadata;
  successor.importance = importance;
  successor.valence = valence;
  successor.half_life = original.half_life;
  successor.certainty = original.certainty;
  QDB_ASSIGN(std::string new_rid, record(successor));
  QDB_TRY(forget(rid));

  QDB_TRY(move_relations(rid, new_rid));

  const json::Value payload = {
      {"correction_note", correction_note ? json::Value(*correction_note) : json::Value(nullptr)},
      {"created_at", now},
      {"half_life", original.half_life},
      {"importance", importance},
      {"metadata", metadata},
      {"new_rid", new_rid},
      {"original_rid", rid},
      {"text", new_text},
      {"type", original.memory_type},
      {"valence", valence}};
  QDB_TRY(log_op("correct", new_rid, payload, engine::embedding_hash(embedding)));
  return CorrectionResult{rid, new_rid, true};
}

}  // namespace quorbindb
