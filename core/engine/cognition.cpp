// The think pass, and the engine's trigger, pattern and personality reads
// and writes (which forward to core/cognition/).
//
// The pass runs its steps in a fixed order, each taking the locks it needs
// and releasing them before the next; it holds the writer mutex itself only
// while it reads the last ended session and while it stamps meta and logs
// itself, those two in one write scope. The steps
// that other parts of cognition own (the detectors, conflict scans,
// consolidation, pattern mining and its triggers, the personality) sit at
// their places in the order as named steps.
#include "core/engine/cognition.h"

#include <chrono>
#include <string_view>
#include <utility>

#include "core/cognition/consolidate.h"
#include "core/cognition/detectors.h"
#include "core/cognition/patterns.h"
#include "core/cognition/personality.h"
#include "core/cognition/triggers.h"
#include "core/distributed/conflict.h"
#include "core/engine/quorbindb.h"
#include "core/engine/sealing.h"
#include "core/platform/json.h"
#include "core/platform/log.h"
#include "core/platform/number_text.h"
#include "core/time.h"

namespace quorbindb {

namespace cognition {

namespace {

constexpr double kSecsPerHour = 3600.0;
// Gaps (hours) beyond which a returning user is greeted, and beyond which
// the greeting grows more urgent and changes its wording.
constexpr double kAwarenessMinGapHours = 4.0;
constexpr double kAwarenessDayGapHours = 24.0;
constexpr double kAwarenessLongGapHours = 72.0;
constexpr size_t kAwarenessTopicsNamed = 3;

std::string join(const std::vector<std::string>& items, size_t count, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size() && i < count; ++i) {
    if (i > 0) out += sep;
    out += items[i];
  }
  return out;
}

}  // namespace

std::optional<Trigger> session_awareness_trigger(const EndedSession& last, double now) {
  const double gap = (now - last.ended_at) / kSecsPerHour;
  // A gap that is not a number compares false and greets nobody.
  if (!(gap > kAwarenessMinGapHours)) return std::nullopt;
  const std::vector<std::string> topics =
      json::parse_string_array(last.topics).value_or(std::vector<std::string>{});

  Trigger t;
  t.trigger_type = "session_awareness";
  t.suggested_action = "acknowledge";
  t.urgency = gap > kAwarenessLongGapHours  ? 0.7
              : gap > kAwarenessDayGapHours ? 0.5
                                            : 0.3;
  const std::string hours = number_text::fixed(gap, 0);
  const std::string count = std::to_string(last.memory_count);
  if (gap > kAwarenessDayGapHours) {
    const std::string suffix = last.summary ? " \u2014 " + *last.summary : "";
    t.reason = "It's been " + hours + " hours since your last session. Last time: " + count +
               " memories stored" + suffix + ".";
  } else {
    const std::string suffix =
        topics.empty() ? "" : " about " + join(topics, kAwarenessTopicsNamed, ", ");
    t.reason = "Welcome back (" + hours + "h gap). Last session: " + count + " memories" +
               suffix + ".";
  }

  t.context = {{"last_session_id", last.session_id},
               {"client_id", last.client_id},
               {"gap_hours", gap},
               {"last_session_memory_count", last.memory_count},
               {"last_session_topics", topics}};
  if (last.summary) t.context["last_session_summary"] = *last.summary;
  if (last.avg_valence) t.context["last_session_valence"] = *last.avg_valence;
  return t;
}

void sort_by_urgency(std::vector<Trigger>& triggers) {
  // Insertion sort: stable, and safe with NaN, which std::stable_sort's
  // comparator contract is not. The lists are a few dozen triggers long.
  for (size_t i = 1; i < triggers.size(); ++i) {
    for (size_t j = i; j > 0 && triggers[j - 1].urgency < triggers[j].urgency; --j) {
      std::swap(triggers[j - 1], triggers[j]);
    }
  }
}

}  // namespace cognition

namespace {

using cognition::EndedSession;

constexpr const char* kLogTarget = "quorbindb::engine::cognition";

// ---- steps owned by other parts of cognition ----------------------------------

void append(std::vector<Trigger>& found, std::vector<Trigger> more) {
  for (Trigger& t : more) found.push_back(std::move(t));
}

// The stored-data detectors, appending their triggers in their fixed order.
Status run_trigger_detectors(QuorbinDB& db, const ThinkConfig& config,
                             std::vector<Trigger>& found) {
  return triggers::append_stored_data_triggers(
      db,
      {config.importance_threshold, config.decay_threshold, config.max_triggers,
       config.min_active_memories},
      found);
}

// The memory, relation and consolidation scan, then the claim scan, each
// limited to `limit`; returns the number of conflicts they created.
Result<uint64_t> run_conflict_scans(QuorbinDB& db, uint64_t limit) {
  QDB_ASSIGN(std::vector<Conflict> scanned, conflict::scan_conflicts_limited(db, limit));
  QDB_ASSIGN(std::vector<Conflict> claims, conflict::scan_claim_conflicts(db, limit));
  return static_cast<uint64_t>(scanned.size() + claims.size());
}

// Consolidates clusters of similar memories; returns how many clusters.
Result<uint64_t> consolidate_similar_memories(QuorbinDB& db, const ThinkConfig& config) {
  consolidate::ConsolidateOptions options;
  options.candidates.sim_threshold = config.consolidation_sim_threshold;
  options.candidates.time_window_days = config.consolidation_time_window_days;
  options.candidates.min_cluster_size = config.consolidation_min_cluster_size;
  options.candidates.limit = config.consolidation_limit;
  options.candidates.use_entity_overlap = config.consolidation_use_entity_overlap;
  QDB_ASSIGN(std::vector<json::Value> merged, consolidate::consolidate(db, options));
  return static_cast<uint64_t>(merged.size());
}

struct MiningCounts {
  uint64_t new_patterns = 0;
  uint64_t updated_patterns = 0;
};

// One pattern-mining run with the pass's fixed thresholds (the defaults).
Result<MiningCounts> mine_patterns(QuorbinDB& db) {
  QDB_ASSIGN(patterns::PatternMiningResult mined,
             patterns::mine_patterns(db, patterns::PatternMiningConfig{}));
  return MiningCounts{mined.new_patterns, mined.updated_patterns};
}

constexpr uint64_t kPatternTriggers = 10;

// max() that returns the floor when the product is not a number.
double at_least(double value, double floor) { return value > floor ? value : floor; }

Trigger pattern_trigger(const Pattern& p, const std::vector<std::string>& active_sessions) {
  Trigger t;
  t.context = {{"pattern_type", p.pattern_type},
               {"confidence", p.confidence},
               {"description", p.description}};
  if (p.pattern_type == "entity_bridge") {
    t.trigger_type = "entity_bridge_discovered";
    t.urgency = at_least(p.confidence * 0.7, 0.4);
    t.suggested_action = "explore_entity_bridge";
  } else if (p.pattern_type == "cross_domain") {
    t.trigger_type = "surprise_connection";
    t.urgency = at_least(p.confidence * 0.8, 0.5);
    t.suggested_action = "explore_cross_domain";
    const json::Value& c = p.context;
    if (c.is_object() && c.contains("domain_a") && c.contains("domain_b") &&
        c["domain_a"].is_string() && c["domain_b"].is_string()) {
      t.context["domain_a"] = c["domain_a"];
      t.context["domain_b"] = c["domain_b"];
    }
  } else {
    t.trigger_type = "pattern_discovered";
    t.urgency = p.confidence * 0.5;
    t.suggested_action = "explore_pattern";
  }
  if (!active_sessions.empty()) t.context["active_sessions"] = active_sessions;
  t.reason = "New pattern discovered: " + p.description;
  t.source_rids = p.evidence_rids;
  return t;
}

// The triggers of the ten most confident active patterns, appended in that
// order (whether or not this run created them).
Status append_pattern_triggers(QuorbinDB& db, std::vector<Trigger>& found) {
  QDB_ASSIGN(std::vector<Pattern> top,
             patterns::get_patterns(db, std::nullopt, std::string("active"), kPatternTriggers));
  // Session ids in byte order: the in-memory map has no order of its own.
  const std::vector<std::string> sessions = db.active_session_ids();
  for (const Pattern& p : top) found.push_back(pattern_trigger(p, sessions));
  return {};
}

// Derives the personality profile; true when the derivation succeeded.
bool derive_personality_step(QuorbinDB& db) { return personality::derive_personality(db).ok(); }

// ---- steps of the pass itself -------------------------------------------------

// Consolidation runs only when switched on and enough memories are active.
Result<uint64_t> consolidation_step(QuorbinDB& db, const ThinkConfig& config) {
  if (!config.run_consolidation) return uint64_t{0};
  QDB_ASSIGN(EngineStats stats, db.stats(std::nullopt));
  if (stats.active_memories < config.min_active_memories) return uint64_t{0};
  return consolidate_similar_memories(db, config);
}

Trigger weights_updated_trigger() {
  Trigger t;
  t.trigger_type = "weights_updated";
  t.reason = "Scoring weights optimized from recall feedback";
  t.urgency = 0.3;
  t.suggested_action = "acknowledge";
  return t;
}

Status read_ended_session(const QuorbinDB& db, const sqlite::Statement& stmt, EndedSession& s) {
  QDB_ASSIGN(s.session_id, stmt.get_text(0));
  QDB_ASSIGN(s.client_id, stmt.get_text(1));
  QDB_ASSIGN(s.ended_at, stmt.get_real(2));
  QDB_ASSIGN(s.summary, sealing::open_optional_text(db, stmt, 3));
  QDB_ASSIGN(s.avg_valence, stmt.get_optional_real(4));
  QDB_ASSIGN(s.memory_count, stmt.get_int64(5));
  QDB_ASSIGN(s.topics, stmt.get_text(6));
  return {};
}

// The most recently ended session of any namespace and client. A failure to
// prepare is an error; a row that is missing or does not read (a NULL
// ended_at, say) is no session.
Result<std::optional<EndedSession>> last_ended_session(QuorbinDB& db) {
  ConnectionGuard writer = db.conn();
  QDB_ASSIGN(sqlite::Statement stmt,
             writer->prepare("SELECT session_id, client_id, ended_at, summary, avg_valence, "
                             "memory_count, topics FROM sessions WHERE status = 'ended' ORDER BY "
                             "ended_at DESC LIMIT 1"));
  Result<bool> row = stmt.step();
  if (!row.ok() || !*row) return std::optional<EndedSession>();
  EndedSession s;
  if (!read_ended_session(db, stmt, s).ok()) return std::optional<EndedSession>();
  return std::optional<EndedSession>(std::move(s));
}

// The pass's stamp in meta and its own "think" row, committed together.
Status stamp_think(QuorbinDB& db, double now, const json::Value& payload) {
  QDB_ASSIGN(WriteScope scope, db.begin_write());
  QDB_TRY(scope.conn().execute(
      "INSERT OR REPLACE INTO meta (key, value) VALUES ('last_think_at', ?1)",
      number_text::shortest_fixed(now)));
  QDB_TRY(scope.log_op("think", std::nullopt, payload, std::nullopt));
  return scope.commit();
}

}  // namespace

Result<ThinkResult> QuorbinDB::think(const ThinkConfig& config) {
  log::Span span(log::Level::Info, kLogTarget, "think");
  const auto started = std::chrono::steady_clock::now();
  const double now = time::now_secs();
  ThinkResult result;

  QDB_ASSIGN(result.expired_triggers, triggers::expire_triggers(*this, now));

  // Gathered in this order, which equal urgencies keep in the result.
  std::vector<Trigger> found;
  QDB_TRY(run_trigger_detectors(*this, config, found));
  if (config.run_conflict_scan) {
    QDB_ASSIGN(result.conflicts_found, run_conflict_scans(*this, config.consolidation_limit));
  }
  QDB_ASSIGN(std::vector<Trigger> gossip, check_gossip_triggers());
  append(found, std::move(gossip));
  QDB_ASSIGN(result.consolidation_count, consolidation_step(*this, config));
  if (config.run_pattern_mining) {
    QDB_ASSIGN(MiningCounts mined, mine_patterns(*this));
    result.patterns_new = mined.new_patterns;
    result.patterns_updated = mined.updated_patterns;
  }
  // Learning is an extra: its failure costs the pass only its trigger.
  if (Result<bool> learned = run_learning(); learned.ok() && *learned) {
    found.push_back(weights_updated_trigger());
  }
  if (result.patterns_new > 0) QDB_TRY(append_pattern_triggers(*this, found));
  QDB_ASSIGN(std::optional<EndedSession> last_session, last_ended_session(*this));
  if (last_session) {
    if (auto greeting = cognition::session_awareness_trigger(*last_session, now)) {
      found.push_back(std::move(*greeting));
    }
  }

  QDB_ASSIGN(result.triggers, triggers::filter_and_persist_triggers(*this, std::move(found), now));
  cognition::sort_by_urgency(result.triggers);
  // The cap applies to what is returned; every trigger above is stored.
  if (result.triggers.size() > config.max_triggers) {
    result.triggers.resize(static_cast<size_t>(config.max_triggers));
  }

  result.personality_updated = config.run_personality && derive_personality_step(*this);
  const json::Value payload = {{"conflicts_found", result.conflicts_found},
                               {"consolidation_count", result.consolidation_count},
                               {"new_patterns", result.patterns_new},
                               {"triggers_count", static_cast<uint64_t>(result.triggers.size())}};
  QDB_TRY(stamp_think(*this, now, payload));
  result.duration_ms = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                            started)
          .count());
  return result;
}

Result<std::vector<PersistedTrigger>> QuorbinDB::get_pending_triggers(uint64_t limit) {
  return triggers::get_pending_triggers(*this, limit);
}

Result<std::vector<PersistedTrigger>> QuorbinDB::get_trigger_history(
    const std::optional<std::string>& trigger_type, uint64_t limit) {
  return triggers::get_trigger_history(*this, trigger_type, limit);
}

Result<bool> QuorbinDB::deliver_trigger(const std::string& trigger_id) {
  return triggers::move_trigger(*this, triggers::TriggerMove::Deliver, trigger_id);
}

Result<bool> QuorbinDB::acknowledge_trigger(const std::string& trigger_id) {
  return triggers::move_trigger(*this, triggers::TriggerMove::Acknowledge, trigger_id);
}

Result<bool> QuorbinDB::act_on_trigger(const std::string& trigger_id) {
  return triggers::move_trigger(*this, triggers::TriggerMove::Act, trigger_id);
}

Result<bool> QuorbinDB::dismiss_trigger(const std::string& trigger_id) {
  return triggers::move_trigger(*this, triggers::TriggerMove::Dismiss, trigger_id);
}

Result<std::vector<Pattern>> QuorbinDB::get_patterns(const std::optional<std::string>& pattern_type,
                                                     const std::optional<std::string>& status,
                                                     uint64_t limit) {
  return patterns::get_patterns(*this, pattern_type, status, limit);
}

Result<PersonalityProfile> QuorbinDB::get_personality() {
  return personality::get_personality(*this);
}

Result<PersonalityProfile> QuorbinDB::derive_personality() {
  return personality::derive_personality(*this);
}

Result<bool> QuorbinDB::set_personality_trait(const std::string& name, double score) {
  return personality::set_personality_trait(*this, name, score);
}

Result<std::vector<Trigger>> QuorbinDB::check_gossip_triggers() {
  return triggers::check_gossip_triggers(*this);
}

}  // namespace quorbindb
