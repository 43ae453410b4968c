// The valence-trend, entity-anomaly, temporal-drift and relationship-insight
// detectors: one or two aggregate queries each, run under one hold of the
// writer mutex from the first statement until the list is built.
#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "core/cognition/detectors.h"
#include "core/engine/memory_row.h"
#include "core/engine/quorbindb.h"
#include "core/platform/number_text.h"
#include "core/time.h"

namespace quorbindb::triggers {

namespace {

// Every window and cutoff below is measured back from the current time in seconds, so day counts
// are multiplied by this.
constexpr double kSecsPerDay = 86400.0;
constexpr double kWeekSecs = 7 * kSecsPerDay;
// The baseline window: the 30 days before the last week.
constexpr double kBaselineStartSecs = 37 * kSecsPerDay;
// Each window needs at least this many active memories before its average is trusted.
constexpr int64_t kMinWindowMemories = 3;
// The shift must be strictly greater than this; a shift of exactly 0.3 gives no trigger.
constexpr double kValenceShift = 0.3;
// Semantic memories older than this, not looked at for kDriftUnusedSecs.
constexpr double kDriftAgeSecs = 90 * kSecsPerDay;
constexpr double kDriftUnusedSecs = 30 * kSecsPerDay;
// Drift urgency grows linearly with age: 182.5 days gives 0.5, and 365 days or more gives 1.0.
constexpr double kDriftFullAtDays = 365.0;
// The query keeps only groups with 3 or more values, so anomaly urgency starts at 3 / 5 = 0.6 and
// reaches 1.0 at five values.
constexpr double kAnomalyFullAt = 5.0;
// The query keeps only sources with 5 or more edges, so hub urgency starts at 5 / 20 = 0.25.
constexpr double kHubFullAt = 20.0;

struct WindowMean {
  double average = 0.0;
  int64_t count = 0;
};

// An empty window has a NULL average, which does not read as a float: it
// fails like any other statement error.
Result<WindowMean> valence_window(sqlite::Connection& conn, std::string_view sql,
                                  std::initializer_list<double> bounds) {
  QDB_ASSIGN(sqlite::Statement stmt, conn.prepare(sql));
  int index = 1;
  // Bounds bind in list order as ?1, ?2, so each caller's list must follow the placeholder order
  // in its SQL.
  for (double bound : bounds) QDB_TRY(stmt.bind(index++, bound));
  // An aggregate with no GROUP BY yields exactly one row, so the step's boolean is not inspected.
  QDB_TRY(stmt.step());
  WindowMean mean;
  QDB_ASSIGN(mean.average, stmt.get_real(0));
  QDB_ASSIGN(mean.count, stmt.get_int64(1));
  return mean;
}

}  // namespace

Result<std::vector<Trigger>> check_valence_trend(QuorbinDB& db) {
  const double now = time::now_secs();
  ConnectionGuard writer = db.conn();
  // Both windows are read even when the first fails; either failing means no trend.
  Result<WindowMean> recent = valence_window(
      *writer,
      "SELECT AVG(valence), COUNT(*) FROM memories WHERE consolidation_status = 'active' AND "
      "created_at > ?1",
      {now - kWeekSecs});
  Result<WindowMean> baseline = valence_window(
      *writer,
      "SELECT AVG(valence), COUNT(*) FROM memories WHERE consolidation_status = 'active' AND "
      "created_at BETWEEN ?1 AND ?2",
      {now - kBaselineStartSecs, now - kWeekSecs});
  // A failed window, including an empty one whose NULL average fails the read, yields an empty
  // list rather than an error, so a quiet history never breaks the caller.
  if (!recent.ok() || !baseline.ok() || recent->count < kMinWindowMemories ||
      baseline->count < kMinWindowMemories) {
    return std::vector<Trigger>{};
  }
  // A positive delta means the recent week is more positive: recent 0.6 against baseline 0.2 gives
  // delta 0.4, direction "positive" and urgency 0.4.
  const double delta = recent->average - baseline->average;
  const double shift = std::fabs(delta);
  // Written as a negated comparison so a NaN shift also returns no trigger.
  if (!(shift > kValenceShift)) return std::vector<Trigger>{};
  const std::string direction = delta > 0 ? "positive" : "negative";

  Trigger t;
  t.trigger_type = "valence_trend";
  t.reason = "Emotional tone has shifted " + direction + " by " + number_text::fixed(shift, 2) +
             " over the past week";
  t.urgency = std::min(shift, 1.0);
  t.suggested_action = "acknowledge_trend";
  t.context = {{"recent_avg", recent->average},
               {"baseline_avg", baseline->average},
               {"delta", delta},
               {"direction", direction}};
  return std::vector<Trigger>{std::move(t)};
}

Result<std::vector<Trigger>> check_entity_anomaly(QuorbinDB& db) {
  // Only relations that should hold one value are grouped: filtering them
  // after the LIMIT would let busy multi-valued relations crowd them out.
  ConnectionGuard writer = db.conn();
  // COUNT(DISTINCT dst) counts distinct values per source and relation, so repeated edges to one
  // value count once; the ten largest groups come first.
  QDB_ASSIGN(sqlite::Statement stmt,
             writer->prepare(
                 "SELECT src, rel_type, COUNT(DISTINCT dst) as dst_count FROM edges WHERE "
                 "tombstoned = 0 AND rel_type IN ('age', 'email', 'phone', 'likes', 'spouse', "
                 "'prefers', 'birthday', 'lives_in', 'works_at', 'hometown', 'favorite', "
                 "'dislikes', 'full_name') GROUP BY src, rel_type HAVING dst_count >= 3 ORDER BY "
                 "dst_count DESC LIMIT 10"));
  std::vector<Trigger> found;
  for (;;) {
    QDB_ASSIGN(bool row, stmt.step());
    if (!row) break;
    QDB_ASSIGN(std::string entity, stmt.get_text(0));
    QDB_ASSIGN(std::string rel_type, stmt.get_text(1));
    QDB_ASSIGN(int64_t values, stmt.get_int64(2));
    Trigger t;
    t.trigger_type = "entity_anomaly";
    t.reason = "Entity '" + entity + "' has " + std::to_string(values) +
               " different values for '" + rel_type + "'";
    t.urgency = std::min(static_cast<double>(values) / kAnomalyFullAt, 1.0);
    t.suggested_action = "review_entity";
    t.context = {{"entity", std::move(entity)},
                 {"rel_type", std::move(rel_type)},
                 {"distinct_values", values}};
    found.push_back(std::move(t));
  }
  return found;
}

Result<std::vector<Trigger>> check_temporal_drift(QuorbinDB& db) {
  const double now = time::now_secs();
  const EncryptionProvider* cipher = db.encryption();
  ConnectionGuard writer = db.conn();
  // With LIMIT and no ORDER BY, which ten qualifying rows come back is SQLite's choice.
  QDB_ASSIGN(sqlite::Statement stmt,
             writer->prepare("SELECT rid, text, created_at, last_access FROM memories WHERE type "
                             "= 'semantic' AND consolidation_status = 'active' AND created_at < "
                             "?1 AND last_access < ?2 LIMIT 10"));
  // ?1 is the creation cutoff (older than 90 days) and ?2 the access cutoff (untouched for 30
  // days).
  QDB_TRY(stmt.bind_all(now - kDriftAgeSecs, now - kDriftUnusedSecs));
  std::vector<Trigger> found;
  for (;;) {
    QDB_ASSIGN(bool row, stmt.step());
    if (!row) break;
    QDB_ASSIGN(std::string rid, stmt.get_text(0));
    QDB_ASSIGN(std::string text, stmt.get_text(1));
    QDB_ASSIGN(double created_at, stmt.get_real(2));
    QDB_TRY(stmt.get_real(3));
    std::optional<std::string> plain =
        memory_row::open_or_leave_out(cipher, std::move(text), "temporal drift", rid);
    // A row that cannot be opened is dropped after the LIMIT has already counted it, so fewer than
    // ten triggers can come back.
    if (!plain) continue;
    // Age is taken from the same now as the cutoffs: a memory created 200 days ago gives 200 /
    // 365, about 0.55 urgency.
    const double age_days = (now - created_at) / kSecsPerDay;
    Trigger t;
    t.trigger_type = "temporal_drift";
    t.reason = "Semantic memory is " + number_text::fixed(age_days, 0) +
               " days old and may be outdated";
    t.urgency = std::min(age_days / kDriftFullAtDays, 1.0);
    t.source_rids = {std::move(rid)};
    t.suggested_action = "verify_or_update";
    t.context = {{"text", std::move(*plain)}, {"age_days", age_days}};
    found.push_back(std::move(t));
  }
  return found;
}

Result<std::vector<Trigger>> check_relationship_insight(QuorbinDB& db) {
  ConnectionGuard writer = db.conn();
  // Degree counts every live edge leaving the source, so several edges to one destination each add
  // to it.
  QDB_ASSIGN(sqlite::Statement stmt,
             writer->prepare("SELECT src, COUNT(*) as degree FROM edges WHERE tombstoned = 0 "
                             "GROUP BY src HAVING degree >= 5 ORDER BY degree DESC LIMIT 10"));
  std::vector<Trigger> found;
  for (;;) {
    QDB_ASSIGN(bool row, stmt.step());
    if (!row) break;
    QDB_ASSIGN(std::string entity, stmt.get_text(0));
    QDB_ASSIGN(int64_t degree, stmt.get_int64(1));
    Trigger t;
    t.trigger_type = "relationship_insight";
    t.reason = "Entity '" + entity + "' is a hub with " + std::to_string(degree) + " connections";
    t.urgency = std::min(static_cast<double>(degree) / kHubFullAt, 1.0);
    t.suggested_action = "explore_entity";
    t.context = {{"entity", std::move(entity)}, {"degree", degree}};
    found.push_back(std::move(t));
  }
  return found;
}

}  // namespace quorbindb::triggers
