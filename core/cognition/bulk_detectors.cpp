// The decay, consolidation-ready and conflict-escalation detectors, and
// check_all_triggers, which runs every stored-data detector without storing.
#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "core/cognition/detectors.h"
#include "core/engine/cognition.h"
#include "core/engine/memory_row.h"
#include "core/engine/quorbindb.h"
#include "core/platform/number_text.h"
#include "core/time.h"

namespace quorbindb::triggers {

namespace {

// Scans stored memories and conflicts and raises review triggers without writing anything.
// check_decay_triggers reads active rows, applies half-life decay and keeps important memories
// that fell below a threshold. check_consolidation_triggers and check_conflict_escalation each
// turn a few counts into at most one trigger. append_stored_data_triggers runs eight detectors in
// a fixed order and appends their output to a caller's list. check_all_triggers runs it over a
// fresh list, sorts the result by urgency and caps it.
constexpr double kSecsPerDay = 86400.0;
// Episodic memories at which consolidation is fully urgent.
constexpr double kConsolidationFullAt = 50.0;
// Open conflicts beyond which they escalate, and at which fully urgent.
constexpr int64_t kEscalationOpenLimit = 5;
constexpr double kEscalationFullAt = 10.0;
// A critical conflict left open this long escalates whatever the count.
constexpr double kCriticalAgingSecs = 3 * kSecsPerDay;
constexpr double kCriticalAgingBoost = 0.3;
// check_all_triggers asks for consolidation at this many memories.
constexpr int64_t kAllTriggersMinActive = 10;

// Runs a single-column query and returns the first row's integer. It suits COUNT(*) queries, which
// always yield exactly one row; statement errors pass up unchanged.
Result<int64_t> count_of(sqlite::Connection& conn, std::string_view sql) {
  QDB_ASSIGN(sqlite::Statement stmt, conn.prepare(sql));
  QDB_TRY(stmt.step());
  return stmt.get_int64(0);
}

}  // namespace

Result<std::vector<Trigger>> check_decay_triggers(QuorbinDB& db, double importance_threshold,
                                                  double decay_threshold, uint64_t max_triggers) {
  const double now = time::now_secs();
  std::vector<Trigger> found;
  // The guard stays held through the whole scan, including decryption of kept rows, and is
  // released on return.
  ConnectionGuard writer = db.conn();
  QDB_ASSIGN(sqlite::Statement stmt,
             writer->prepare("SELECT rid, text, type, importance, half_life, last_access, valence "
                             "FROM memories WHERE consolidation_status = 'active' AND importance "
                             ">= ?1"));
  QDB_TRY(stmt.bind(1, importance_threshold));
  for (;;) {
    QDB_ASSIGN(bool row, stmt.step());
    if (!row) break;
    QDB_ASSIGN(std::string rid, stmt.get_text(0));
    QDB_ASSIGN(std::string stored_text, stmt.get_text(1));
    QDB_ASSIGN(std::string type, stmt.get_text(2));
    QDB_ASSIGN(double importance, stmt.get_real(3));
    QDB_ASSIGN(double half_life, stmt.get_real(4));
    QDB_ASSIGN(double last_access, stmt.get_real(5));
    QDB_ASSIGN(double valence, stmt.get_real(6));

    const double elapsed = now - last_access;
    // Importance halves every half_life seconds since last access. For example, importance 0.8
    // with half_life 604800 (7 days) and 14 idle days gives 0.8 * 2^-2 = 0.2. A zero or negative
    // half_life counts as fully decayed.
    const double current = half_life > 0 ? importance * std::exp2(-elapsed / half_life) : 0.0;
    // The negated less-than makes a NaN score skip the row rather than report it.
    if (!(current < decay_threshold)) continue;
    // Only the rows kept pay for decryption.
    std::optional<std::string> text =
        memory_row::open_or_leave_out(db.encryption(), std::move(stored_text), "decay triggers", rid);
    // A row whose text does not open is dropped from the results, not raised as an error.
    if (!text) continue;
    const double days = elapsed / kSecsPerDay;
    // r is the fraction of importance lost. Continuing the example, 1 - 0.2/0.8 = 0.75 and urgency
    // is 0.8 * 0.75 = 0.6, so important memories that lost more rank higher.
    const double r = importance > 0 ? 1.0 - current / importance : 1.0;

    Trigger t;
    t.trigger_type = "decay_review";
    t.reason = "Important memory (importance=" + number_text::fixed(importance, 1) +
               ") has decayed to " + number_text::fixed(current, 3) + " after " +
               number_text::fixed(days, 0) + " days";
    t.urgency = importance * r;
    t.source_rids = {std::move(rid)};
    t.suggested_action = "ask_user_to_confirm_or_forget";
    t.context = {{"text", std::move(*text)},
                 {"type", std::move(type)},
                 {"original_importance", importance},
                 {"current_score", current},
                 {"days_since_access", days},
                 {"valence", valence}};
    found.push_back(std::move(t));
  }
  // Sorting before the cap makes the cut keep the first triggers in urgency order rather than in
  // scan order.
  cognition::sort_by_urgency(found);
  if (found.size() > max_triggers) found.resize(static_cast<size_t>(max_triggers));
  return found;
}

Result<std::vector<Trigger>> check_consolidation_triggers(QuorbinDB& db,
                                                          int64_t min_active_memories) {
  QDB_ASSIGN(EngineStats stats, db.stats(std::nullopt));
  const int64_t total = stats.active_memories;
  // The same minimum gates twice: first all active memories from the engine stats, then episodic
  // ones alone. Falling short on either gives an empty list.
  if (total < min_active_memories) return std::vector<Trigger>{};

  ConnectionGuard writer = db.conn();
  QDB_ASSIGN(int64_t episodic,
             count_of(*writer, "SELECT COUNT(*) FROM memories WHERE consolidation_status = "
                               "'active' AND type = 'episodic'"));
  if (episodic < min_active_memories) return std::vector<Trigger>{};
  Trigger t;
  t.trigger_type = "consolidation_ready";
  t.reason = std::to_string(episodic) + " episodic memories could be consolidated";
  // Urgency grows with the episodic count and saturates: 30 gives 0.6, and 50 or more gives 1.0.
  t.urgency = std::min(static_cast<double>(episodic) / kConsolidationFullAt, 1.0);
  t.suggested_action = "run_consolidation";
  t.context = {{"episodic_count", episodic}, {"total_active", total}};
  return std::vector<Trigger>{std::move(t)};
}

Result<std::vector<Trigger>> check_conflict_escalation(QuorbinDB& db) {
  ConnectionGuard writer = db.conn();
  QDB_ASSIGN(int64_t open,
             count_of(*writer, "SELECT COUNT(*) FROM conflicts WHERE status = 'open'"));
  const double now = time::now_secs();
  QDB_ASSIGN(sqlite::Statement aging_stmt,
             writer->prepare("SELECT COUNT(*) > 0 FROM conflicts WHERE status = 'open' AND "
                             "priority = 'critical' AND detected_at < ?1"));
  QDB_TRY(aging_stmt.bind(1, now - kCriticalAgingSecs));
  QDB_TRY(aging_stmt.step());
  QDB_ASSIGN(int64_t aging_flag, aging_stmt.get_int64(0));
  const bool aging = aging_flag != 0;
  // Escalation needs more than five open conflicts or any critical one detected over three days
  // ago. Three open conflicts with one aging still escalate.
  if (open <= kEscalationOpenLimit && !aging) return std::vector<Trigger>{};

  const double base = std::min(static_cast<double>(open) / kEscalationFullAt, 1.0);
  Trigger t;
  t.trigger_type = "conflict_escalation";
  t.reason = std::to_string(open) + " open conflicts need attention";
  // Seven open without aging gives 0.7; three open with aging gives 0.3 + 0.3 = 0.6; the boost is
  // capped at 1.0.
  t.urgency = aging ? std::min(base + kCriticalAgingBoost, 1.0) : base;
  t.suggested_action = "review_conflicts";
  t.context = {{"open_count", open}, {"critical_aging", aging}};
  return std::vector<Trigger>{std::move(t)};
}

// Runs the detectors in the listed order and appends each one's output to found as soon as it
// returns. The first failing detector returns its error at once. Triggers already appended stay in
// found, and the later detectors never run.
Status append_stored_data_triggers(QuorbinDB& db, const StoredDataSettings& settings,
                                   std::vector<Trigger>& found) {
  auto append = [&found](std::vector<Trigger> more) {
    for (Trigger& t : more) found.push_back(std::move(t));
  };
  QDB_ASSIGN(auto decayed, check_decay_triggers(db, settings.importance_threshold,
                                                settings.decay_threshold, settings.max_triggers));
  append(std::move(decayed));
  QDB_ASSIGN(auto consolidation, check_consolidation_triggers(db, settings.min_active_memories));
  append(std::move(consolidation));
  QDB_ASSIGN(auto escalation, check_conflict_escalation(db));
  append(std::move(escalation));
  QDB_ASSIGN(auto drift, check_temporal_drift(db));
  append(std::move(drift));
  QDB_ASSIGN(auto redundancy, check_redundancy(db));
  append(std::move(redundancy));
  QDB_ASSIGN(auto hubs, check_relationship_insight(db));
  append(std::move(hubs));
  QDB_ASSIGN(auto trend, check_valence_trend(db));
  append(std::move(trend));
  QDB_ASSIGN(auto anomalies, check_entity_anomaly(db));
  append(std::move(anomalies));
  return {};
}

Result<std::vector<Trigger>> check_all_triggers(QuorbinDB& db, double importance_threshold,
                                                double decay_threshold, uint64_t max_triggers) {
  std::vector<Trigger> found;
  // Because found is local, a failing detector leaves the caller nothing. Consolidation is asked
  // for at 10 active memories here.
  QDB_TRY(append_stored_data_triggers(
      db, {importance_threshold, decay_threshold, max_triggers, kAllTriggersMinActive}, found));
  // Decay triggers were already capped inside their own detector; this sort and cap apply to the
  // merged list from all detectors.
  cognition::sort_by_urgency(found);
  if (found.size() > max_triggers) found.resize(static_cast<size_t>(max_triggers));
  return found;
}

}  // namespace quorbindb::triggers
