// Conflict reads, resolution and dismissal.
//
// Every statement runs on the writer connection. A resolution is all or
// nothing: its steps (the merged memory, the forgotten sides, the conflict
// row and their operation-log rows) run in one write scope, and the in-memory
// structures learn of them only once it has committed. The conflict row moves
// only while it is open, so two resolutions of one conflict never both
// succeed.
#include <cmath>
#include <cstdint>
#include <string_view>

#include "core/base/embedding_codec.h"
#include "core/engine/quorbindb.h"
#include "core/engine/sealing.h"
#include "core/platform/log.h"

namespace quorbindb {

namespace {

constexpr const char* kLogTarget = "quorbindb::engine::conflict";

// The merged memory of a "merge".
constexpr const char* kMergedType = "semantic";
constexpr double kMergedHalfLife = 604800.0;  // one week
constexpr double kMergedCertainty = 0.8;
constexpr double kAbsentImportance = 0.5;

json::Value optional_json(const std::optional<std::string>& value) {
  return value ? json::Value(*value) : json::Value(nullptr);
}

QuorbinDbError already(const std::string& conflict_id, const std::string& status) {
  return QuorbinDbError::sync("conflict " + conflict_id + " is already " + status);
}

// ---- reading rows ----

// Where each Conflict field sits in a "SELECT *" row, found by name.
struct ConflictColumns {
  int conflict_id = -1, conflict_type = -1, priority = -1, status = -1, memory_a = -1,
      memory_b = -1, entity = -1, rel_type = -1, detected_at = -1, detected_by = -1,
      detection_reason = -1, resolved_at = -1, resolved_by = -1, strategy = -1,
      winner_rid = -1, resolution_note = -1;
};

Result<ConflictColumns> map_conflict_columns(const sqlite::Statement& stmt) {
  ConflictColumns c;
  const std::pair<const char*, int*> wanted[] = {
      {"conflict_id", &c.conflict_id},     {"conflict_type", &c.conflict_type},
      {"priority", &c.priority},           {"status", &c.status},
      {"memory_a", &c.memory_a},           {"memory_b", &c.memory_b},
      {"entity", &c.entity},               {"rel_type", &c.rel_type},
      {"detected_at", &c.detected_at},     {"detected_by", &c.detected_by},
      {"detection_reason", &c.detection_reason}, {"resolved_at", &c.resolved_at},
      {"resolved_by", &c.resolved_by},     {"strategy", &c.strategy},
      {"winner_rid", &c.winner_rid},       {"resolution_note", &c.resolution_note}};
  for (int col = 0; col < stmt.column_count(); ++col) {
    const std::string name = stmt.column_name(col);
    for (const auto& [wanted_name, slot] : wanted) {
      if (name == wanted_name) *slot = col;
    }
  }
  for (const auto& [wanted_name, slot] : wanted) {
    if (*slot < 0) {
      return QuorbinDbError::database(
          SqliteError{SQLITE_ERROR, SQLITE_ERROR, std::string("no such column: ") + wanted_name});
    }
  }
  return c;
}

Result<Conflict> read_conflict(const QuorbinDB& db, const sqlite::Statement& stmt,
                               const ConflictColumns& c) {
  Conflict out;
  QDB_ASSIGN(out.conflict_id, stmt.get_text(c.conflict_id));
  QDB_ASSIGN(out.conflict_type, stmt.get_text(c.conflict_type));
  QDB_ASSIGN(out.priority, stmt.get_text(c.priority));
  QDB_ASSIGN(out.status, stmt.get_text(c.status));
  QDB_ASSIGN(out.memory_a, stmt.get_text(c.memory_a));
  QDB_ASSIGN(out.memory_b, stmt.get_text(c.memory_b));
  QDB_ASSIGN(out.entity, stmt.get_optional_text(c.entity));
  QDB_ASSIGN(out.rel_type, stmt.get_optional_text(c.rel_type));
  QDB_ASSIGN(out.detected_at, stmt.get_real(c.detected_at));
  QDB_ASSIGN(out.detected_by, stmt.get_text(c.detected_by));
  QDB_ASSIGN(out.detection_reason, sealing::open_text(db, stmt, c.detection_reason));
  QDB_ASSIGN(out.resolved_at, stmt.get_optional_real(c.resolved_at));
  QDB_ASSIGN(out.resolved_by, stmt.get_optional_text(c.resolved_by));
  QDB_ASSIGN(out.strategy, stmt.get_optional_text(c.strategy));
  QDB_ASSIGN(out.winner_rid, stmt.get_optional_text(c.winner_rid));
  QDB_ASSIGN(out.resolution_note, sealing::open_optional_text(db, stmt, c.resolution_note));
  return out;
}

// ---- resolution ----

// What a resolution will do, settled before anything is written.
struct ResolutionPlan {
  std::optional<std::string> winner;     // set once the merged memory has its rid
  std::optional<std::string> loser_rid;  // the payload's loser_rid
  std::vector<std::string> forgotten;    // sides to forget, in order
  std::optional<RecordInput> merged;
  StoredVector merged_vector = StoredVector::Given;
};

// The merged memory's vector: the text's own when the engine has an embedder,
// else the normalised mean of the sides' stored vectors of the engine's
// length; none when neither exists (or they cancel out).
Result<std::optional<std::vector<float>>> merged_vector(QuorbinDB& db, const std::string& text,
                                                        const Conflict& conflict) {
  if (db.has_embedder()) {
    QDB_ASSIGN(std::vector<float> vector, db.embed(text));
    return std::optional<std::vector<float>>(std::move(vector));
  }
  const std::string sides[] = {conflict.memory_a, conflict.memory_b};
  QDB_ASSIGN(auto stored, db.fetch_embeddings_by_rids(sides));
  const size_t dim = db.vec_index().dim();
  std::vector<double> sum(dim, 0.0);
  size_t found = 0;
  for (const std::string& side : sides) {
    auto it = stored.find(side);
    if (it == stored.end()) continue;
    const std::vector<float> vector = embedding_codec::deserialize_f32(it->second);
    if (vector.size() != dim) continue;
    for (size_t i = 0; i < dim; ++i) sum[i] += vector[i];
    ++found;
  }
  if (found == 0) return std::optional<std::vector<float>>();
  // The mean's direction is the sum's; only its length changes.
  double norm = 0.0;
  for (double v : sum) norm += v * v;
  norm = std::sqrt(norm);
  if (!std::isfinite(norm) || norm <= 0.0) return std::optional<std::vector<float>>();
  std::vector<float> unit(dim);
  for (size_t i = 0; i < dim; ++i) unit[i] = static_cast<float>(sum[i] / norm);
  return std::optional<std::vector<float>>(std::move(unit));
}

// The merged memory's input; its vector is only stored when there is one.
Result<std::pair<RecordInput, StoredVector>> prepare_merged(QuorbinDB& db,
                                                            const Conflict& conflict,
                                                            const std::string& new_text) {
  QDB_ASSIGN(std::optional<Memory> a, db.get(conflict.memory_a));
  QDB_ASSIGN(std::optional<Memory> b, db.get(conflict.memory_b));
  QDB_ASSIGN(std::optional<std::vector<float>> vector, merged_vector(db, new_text, conflict));

  RecordInput input;
  input.text = new_text;
  input.memory_type = kMergedType;
  // fmax passes a NaN over in favour of the other side.
  input.importance = std::fmax(a ? a->importance : kAbsentImportance,
                               b ? b->importance : kAbsentImportance);
  input.valence = 0.0;
  input.half_life = kMergedHalfLife;
  input.certainty = kMergedCertainty;
  input.metadata = {{"conflict_id", conflict.conflict_id},
                    {"merged_from", json::Value::array({conflict.memory_a, conflict.memory_b})}};
  input.namespace_ = a ? a->namespace_ : "default";
  input.domain = "general";
  input.source = "user";
  if (vector) input.embedding = std::move(*vector);
  const StoredVector stored = vector ? StoredVector::Given : StoredVector::None;
  return std::pair<RecordInput, StoredVector>(std::move(input), stored);
}

// The strategy's plan; its refusals come in the order lookup, status (both
// checked by the caller), strategy, then the strategy's own arguments.
Result<ResolutionPlan> plan_resolution(QuorbinDB& db, const Conflict& conflict,
                                       const ConflictResolutionInput& input) {
  ResolutionPlan plan;
  const std::string& strategy = input.strategy;
  if (strategy == "keep_a" || strategy == "keep_b") {
    const bool keep_a = strategy == "keep_a";
    const std::string& kept_side = keep_a ? conflict.memory_a : conflict.memory_b;
    const std::string& other_side = keep_a ? conflict.memory_b : conflict.memory_a;
    const std::string winner = input.winner_rid.value_or(kept_side);
    // Forgetting a memory on a guess is not undoable: a winner must be a side.
    if (winner != conflict.memory_a && winner != conflict.memory_b) {
      return QuorbinDbError::invalid_input("winner_rid " + winner +
                                           " names neither side of conflict " +
                                           conflict.conflict_id);
    }
    const std::string loser = winner == kept_side ? other_side : kept_side;
    plan.winner = winner;
    plan.loser_rid = loser;
    plan.forgotten = {loser};
  } else if (strategy == "keep_both") {
    // Nothing to forget; winner_rid is not read.
  } else if (strategy == "merge") {
    if (!input.new_text) return QuorbinDbError::sync("merge strategy requires new_text");
    QDB_ASSIGN(auto merged, prepare_merged(db, conflict, *input.new_text));
    plan.forgotten = {conflict.memory_a, conflict.memory_b};
    plan.merged = std::move(merged.first);
    plan.merged_vector = merged.second;
  } else {
    return QuorbinDbError::sync("unknown resolution strategy: " + strategy);
  }
  return plan;
}

// Closes the conflict row, which must still be open: another resolution or
// a dismissal may have come first.
Status close_conflict_row(sqlite::Connection& conn, const ResolutionPlan& plan,
                          const std::string& conflict_id, const std::string& strategy,
                          double now, const std::string& resolved_by,
                          const std::optional<sealing::StoredText>& stored_note) {
  QDB_ASSIGN(sqlite::Statement update,
             conn.prepare("UPDATE conflicts SET status = 'resolved', resolved_at = ?1, "
                          "resolved_by = ?2, strategy = ?3, winner_rid = ?4, "
                          "resolution_note = ?5 WHERE conflict_id = ?6 AND status = 'open'"));
  QDB_TRY(update.bind_all(now, resolved_by, strategy, plan.winner, stored_note, conflict_id));
  QDB_ASSIGN(int64_t changed, update.execute());
  if (changed == 0) {
    QDB_ASSIGN(sqlite::Statement status,
               conn.prepare("SELECT status FROM conflicts WHERE conflict_id = ?1"));
    QDB_TRY(status.bind(1, conflict_id));
    QDB_ASSIGN(bool row, status.step());
    if (!row) return QuorbinDbError::not_found("conflict: " + conflict_id);
    QDB_ASSIGN(std::string current, status.get_text(0));
    return already(conflict_id, current);
  }
  return {};
}

}  // namespace

Result<std::optional<Conflict>> QuorbinDB::get_conflict(const std::string& conflict_id) {
  ConnectionGuard writer = conn();
  QDB_ASSIGN(sqlite::Statement stmt, writer->prepare("SELECT * FROM conflicts WHERE conflict_id = ?1"));
  QDB_TRY(stmt.bind(1, conflict_id));
  QDB_ASSIGN(bool row, stmt.step());
  if (!row) return std::optional<Conflict>();
  QDB_ASSIGN(ConflictColumns columns, map_conflict_columns(stmt));
  QDB_ASSIGN(Conflict conflict, read_conflict(*this, stmt, columns));
  return std::optional<Conflict>(std::move(conflict));
}

Result<std::vector<Conflict>> QuorbinDB::get_conflicts(const ConflictQuery& query) {
  // Only fixed fragments and placeholder numbers go into the statement; the
  // filter values are bound.
  std::string sql = "SELECT c.* FROM conflicts c WHERE 1=1";
  std::vector<const std::string*> params;
  auto add_filter = [&](const std::optional<std::string>& value, std::string_view condition) {
    if (!value) return;
    params.push_back(&*value);
    sql += condition;
    sql += std::to_string(params.size());
  };
  add_filter(query.status, " AND c.status = ?");
  add_filter(query.conflict_type, " AND c.conflict_type = ?");
  add_filter(query.entity, " AND c.entity = ?");
  add_filter(query.priority, " AND c.priority = ?");
  if (query.namespace_) {
    add_filter(query.namespace_,
               " AND EXISTS (SELECT 1 FROM memories m WHERE (m.rid = c.memory_a OR m.rid = "
               "c.memory_b) AND m.namespace = ?");
    sql += ")";
  }
  sql +=
      " ORDER BY CASE priority WHEN 'critical' THEN 0 WHEN 'high' THEN 1 WHEN 'medium' THEN 2 "
      "WHEN 'low' THEN 3 END, detected_at DESC";
  // SQLite reads LIMIT as a signed 64-bit number; larger asks mean "all".
  const uint64_t max_limit = static_cast<uint64_t>(INT64_MAX);
  sql += " LIMIT " + std::to_string(query.limit > max_limit ? max_limit : query.limit);

  ConnectionGuard writer = conn();
  QDB_ASSIGN(sqlite::Statement stmt, writer->prepare(sql));
  for (size_t i = 0; i < params.size(); ++i) QDB_TRY(stmt.bind(static_cast<int>(i + 1), *params[i]));
  std::vector<Conflict> out;
  std::optional<ConflictColumns> columns;
  for (;;) {
    QDB_ASSIGN(bool row, stmt.step());
    if (!row) break;
    if (!columns) {
      QDB_ASSIGN(columns, map_conflict_columns(stmt));
    }
    Result<Conflict> conflict = read_conflict(*this, stmt, *columns);
    if (!conflict.ok()) {
      if (sealing::left_out(conflict.error(), "get_conflicts", "conflict_id",
                            stmt.column_text(columns->conflict_id)))
        continue;
      return std::move(conflict).error();
    }
    out.push_back(std::move(conflict).value());
  }
  return out;
}

Result<ConflictResolutionResult> QuorbinDB::resolve_conflict(
    const std::string& conflict_id, const ConflictResolutionInput& input) {
  log::Span span(log::Level::Info, kLogTarget, "resolve_conflict",
                 {{"conflict_id", conflict_id}, {"strategy", input.strategy}});
  QDB_ASSIGN(std::optional<Conflict> found, get_conflict(conflict_id));
  if (!found) return QuorbinDbError::not_found("conflict: " + conflict_id);
  const Conflict& conflict = *found;
  if (conflict.status != "open") return already(conflict_id, conflict.status);
  const double now = now_secs();
  const int64_t now_micros = static_cast<int64_t>(now * 1'000'000.0);
  const std::string resolved_by = actor_id_;

  // Refusals of the strategy and its arguments come before the first write;
  // the plan also reads what it needs (the sides, their vectors) while no
  // write scope holds the writer mutex.
  QDB_ASSIGN(ResolutionPlan plan, plan_resolution(*this, conflict, input));
  QDB_ASSIGN(std::optional<sealing::StoredText> stored_note,
             sealing::seal_optional_text(*this, input.resolution_note));

  // One scope: the merged memory, the forgotten sides, the conflict row and
  // the log rows commit together or not at all.
  QDB_ASSIGN(WriteScope scope, begin_write());
  std::optional<std::string> new_memory_rid;
  if (plan.merged) {
    QDB_ASSIGN(std::string rid, scope.record(*plan.merged, plan.merged_vector));
    plan.winner = rid;
    new_memory_rid = std::move(rid);
  }
  bool forgot_any = false;
  for (const std::string& rid : plan.forgotten) {
    // A side that names no memory, or one forgotten before, changes no row.
    QDB_ASSIGN(bool forgotten, scope.tombstone(rid, now_micros));
    forgot_any = forgot_any || forgotten;
  }
  QDB_TRY(close_conflict_row(scope.conn(), plan, conflict_id, input.strategy, now, resolved_by,
                             stored_note));
  const json::Value payload = {{"conflict_id", conflict_id},
                               {"loser_rid", optional_json(plan.loser_rid)},
                               {"new_text", optional_json(input.new_text)},
                               {"resolution_note", optional_json(input.resolution_note)},
                               {"resolved_at", now},
                               {"resolved_by", resolved_by},
                               {"strategy", input.strategy},
                               {"winner_rid", optional_json(plan.winner)}};
  QDB_TRY(scope.log_op("conflict_resolve", conflict_id, payload, std::nullopt));
  QDB_TRY(scope.commit());

  ConflictResolutionResult result;
  result.conflict_id = conflict_id;
  result.strategy = input.strategy;
  result.winner_rid = plan.winner;
  result.loser_tombstoned = forgot_any;
  result.new_memory_rid = std::move(new_memory_rid);
  return result;
}

Status QuorbinDB::dismiss_conflict(const std::string& conflict_id,
                                   const std::optional<std::string>& note) {
  log::Span span(log::Level::Info, kLogTarget, "dismiss_conflict", {{"conflict_id", conflict_id}});
  const double now = now_secs();
  const std::string resolved_by = actor_id_;
  QDB_ASSIGN(std::optional<sealing::StoredText> stored_note, sealing::seal_optional_text(*this, note));
  const json::Value payload = {{"conflict_id", conflict_id},
                               {"dismissed", true},
                               {"resolution_note", optional_json(note)},
                               {"resolved_at", now},
                               {"resolved_by", resolved_by},
                               {"strategy", "keep_both"}};
  QDB_TRY(json::dump_compact(payload));
  QDB_ASSIGN(WriteScope scope, begin_write());
  {
    // A dismissal nobody could replay must not travel: an unknown id is an
    // error and logs nothing.
    QDB_ASSIGN(sqlite::Statement known,
               scope.conn().prepare("SELECT 1 FROM conflicts WHERE conflict_id = ?1"));
    QDB_TRY(known.bind(1, conflict_id));
    QDB_ASSIGN(bool row, known.step());
    if (!row) return QuorbinDbError::not_found("conflict: " + conflict_id);
    QDB_ASSIGN(sqlite::Statement stmt,
               scope.conn().prepare("UPDATE conflicts SET status = 'dismissed', resolved_at = ?1, "
                                    "resolved_by = ?2, strategy = 'keep_both', "
                                    "resolution_note = ?3 WHERE conflict_id = ?4 AND "
                                    "status = 'open'"));
    QDB_TRY(stmt.bind_all(now, resolved_by, stored_note, conflict_id));
    QDB_TRY(stmt.execute());
  }
  QDB_TRY(scope.log_op("conflict_resolve", conflict_id, payload, std::nullopt));
  return scope.commit();
}

}  // namespace quorbindb
