// Procedural memory: memories of how a task was done, whose importance tracks
// how well the approach worked. They are ordinary "procedural" memories, so
// recording and surfacing go through record and recall; only reinforcement
// and the per-domain summary have SQL of their own.
#include <algorithm>
#include <cmath>
#include <mutex>
#include <shared_mutex>

#include "core/base/input_checks.h"
#include "core/engine/quorbindb.h"
#include "core/time.h"

namespace quorbindb {

namespace {

// Four weeks: procedures stay relevant far longer than episodes.
constexpr double kProceduralHalfLife = 2419200.0;
// Weight of the stored effectiveness against a new outcome.
constexpr double kKeepWeight = 0.7;
constexpr double kOutcomeWeight = 0.3;

// Clamps to [0, 1]; a NaN stays NaN, so SQLite's NOT NULL refuses it rather
// than a meaningless 0 or 1 being stored.
double clamp_unit(double value) {
  if (std::isnan(value)) return value;
  return std::min(std::max(value, 0.0), 1.0);
}

constexpr std::string_view kSelectImportance =
    "SELECT importance FROM memories WHERE rid = ?1 AND type = 'procedural' AND "
    "consolidation_status = 'active'";
constexpr std::string_view kUpdateImportance =
    "UPDATE memories SET importance = ?1, certainty = ?2, last_access = ?3 WHERE rid = ?4";
constexpr std::string_view kStatsInNamespace =
    "SELECT domain, COUNT(*), AVG(importance) FROM memories WHERE type = 'procedural' AND "
    "consolidation_status = 'active' AND namespace = ?1 GROUP BY domain ORDER BY COUNT(*) DESC";
constexpr std::string_view kStatsAll =
    "SELECT domain, COUNT(*), AVG(importance) FROM memories WHERE type = 'procedural' AND "
    "consolidation_status = 'active' GROUP BY domain ORDER BY COUNT(*) DESC";

}  // namespace

Result<std::string> QuorbinDB::record_procedural(const ProceduralInput& input) {
  QDB_TRY(check_number("effectiveness", input.effectiveness));
  // The metadata keeps the effectiveness as the caller gave it; only the
  // scoring fields are clamped.
  const double effectiveness = input.effectiveness;
  RecordInput record_input;
  record_input.text = input.text;
  record_input.memory_type = "procedural";
  record_input.embedding = input.embedding;
  record_input.namespace_ = input.namespace_;
  record_input.domain = input.domain;
  record_input.source = "inference";
  record_input.metadata = {
      {"effectiveness",
       std::isfinite(effectiveness) ? json::Value(effectiveness) : json::Value(nullptr)},
      {"source_type", "procedural"},
      {"task_context", input.task_context}};
  record_input.importance = clamp_unit(effectiveness);
  record_input.valence = 0.0;
  record_input.half_life = kProceduralHalfLife;
  record_input.certainty = record_input.importance;
  return record(record_input);
}

Result<std::vector<RecallResult>> QuorbinDB::surface_procedural(
    std::span<const float> query_embedding, const ProceduralQuery& query) {
  RecallOptions options;
  options.top_k = query.top_k;
  options.memory_type = "procedural";
  options.include_consolidated = false;
  options.expand_entities = query.query_text.has_value();
  options.query_text = query.query_text;
  // Surfacing is a look-up, not a use: outcomes move effectiveness, through
  // reinforce_procedural.
  options.skip_reinforce = true;
  options.namespace_ = query.namespace_;
  options.domain = query.domain;
  return recall(query_embedding, options);
}

Result<bool> QuorbinDB::reinforce_procedural(const std::string& rid, double outcome) {
  QDB_TRY(check_number("outcome", outcome));
  const double now = now_secs();
  // One scope across read and write, so concurrent reinforcements of one
  // memory compound instead of overwriting each other, and the row, its
  // operation-log row and the cached row change together.
  QDB_ASSIGN(WriteScope scope, begin_write());
  QDB_ASSIGN(sqlite::Statement select, scope.conn().prepare(kSelectImportance));
  QDB_TRY(select.bind(1, rid));
  QDB_ASSIGN(bool found, select.step());
  if (!found) return false;
  const double old_importance = select.column_double(0);
  select.reset();
  const double new_importance = clamp_unit(kKeepWeight * old_importance + kOutcomeWeight * outcome);
  QDB_ASSIGN(sqlite::Statement update, scope.conn().prepare(kUpdateImportance));
  QDB_TRY(update.bind_all(new_importance, new_importance, now, rid));
  QDB_TRY(update.execute());
  const json::Value payload = {{"new_importance", new_importance},
                               {"old_importance", old_importance},
                               {"outcome", outcome},
                               {"rid", rid}};
  QDB_TRY(scope.log_op("reinforce_procedural", rid, payload, std::nullopt));
  scope.defer([this, rid, new_importance, now] {
    update_cached_row(rid, [&](ScoringRow& row) {
      row.importance = new_importance;
      row.certainty = new_importance;
      row.last_access = now;
    });
  });
  QDB_TRY(scope.commit());
  return true;
}

Result<std::vector<ProceduralStat>> QuorbinDB::procedural_stats(
    const std::optional<std::string>& ns) {
  ConnectionGuard writer = conn();
  QDB_ASSIGN(sqlite::Statement stmt, writer->prepare(ns ? kStatsInNamespace : kStatsAll));
  if (ns) QDB_TRY(stmt.bind(1, *ns));
  std::vector<ProceduralStat> stats;
  for (;;) {
    QDB_ASSIGN(bool has_row, stmt.step());
    if (!has_row) break;
    stats.push_back(
        ProceduralStat{stmt.column_text(0), stmt.column_int64(1), stmt.column_double(2)});
  }
  return stats;
}

}  // namespace quorbindb
