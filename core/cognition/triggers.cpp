#include "core/cognition/triggers.h"

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

#include "core/engine/quorbindb.h"
#include "core/engine/sealing.h"
#include "core/id.h"
#include "core/platform/json.h"
#include "core/time.h"

namespace quorbindb::triggers {

namespace {

struct KindInfo {
  std::string_view name;
  double cooldown_secs;
  double expiry_secs;
};

constexpr double kDay = 86400.0;

// Indexed by TriggerType.
constexpr std::array<KindInfo, 9> kKinds = {{
    {"decay_review", 3 * kDay, 7 * kDay},
    {"consolidation_ready", 1 * kDay, 3 * kDay},
    {"conflict_escalation", 2 * kDay, 14 * kDay},
    {"temporal_drift", 14 * kDay, 7 * kDay},
    {"redundancy", 1 * kDay, 7 * kDay},
    {"relationship_insight", 7 * kDay, 7 * kDay},
    {"valence_trend", 7 * kDay, 7 * kDay},
    {"entity_anomaly", 7 * kDay, 7 * kDay},
    {"pattern_discovered", 7 * kDay, 7 * kDay},
}};

constexpr std::string_view kGossipType = "gossip_expand_category";

const KindInfo& info(TriggerType type) { return kKinds[static_cast<size_t>(type)]; }

// A trigger's reason and context carry caller text (the context can hold
// session summaries, topics and pattern descriptions): their columns hold
// them sealed under a key, a string as it is and anything else as compact
// JSON. The "trigger_fire" payload gets them in clear; log_op seals it.
Result<sealing::StoredText> stored_caller_text(const QuorbinDB& db, const json::Value& value) {
  if (value.is_string()) return sealing::seal_text(db, value.get<std::string>());
  QDB_ASSIGN(std::string text, json::dump_compact(value));
  return sealing::seal_text(db, text);
}

// A count above the signed range would bind as a negative LIMIT, which
// SQLite reads as "no limit"; the largest signed value says so honestly.
int64_t sql_limit(uint64_t limit) {
  return static_cast<int64_t>(
      std::min<uint64_t>(limit, static_cast<uint64_t>(std::numeric_limits<int64_t>::max())));
}

constexpr std::string_view kPendingSql =
    "SELECT trigger_id, trigger_type, urgency, status, reason, suggested_action, source_rids, "
    "context, created_at, delivered_at, acknowledged_at, acted_at, expires_at FROM trigger_log "
    "WHERE status = 'pending' ORDER BY urgency DESC LIMIT ?1";
constexpr std::string_view kHistoryOfTypeSql =
    "SELECT trigger_id, trigger_type, urgency, status, reason, suggested_action, source_rids, "
    "context, created_at, delivered_at, acknowledged_at, acted_at, expires_at FROM trigger_log "
    "WHERE trigger_type = ?1 ORDER BY created_at DESC LIMIT ?2";
constexpr std::string_view kHistorySql =
    "SELECT trigger_id, trigger_type, urgency, status, reason, suggested_action, source_rids, "
    "context, created_at, delivered_at, acknowledged_at, acted_at, expires_at FROM trigger_log "
    "ORDER BY created_at DESC LIMIT ?1";

// One row of the projection above. Columns that do not parse as their JSON
// shape read as empty (no rids, an empty object); a column of the wrong
// storage class fails the read.
Result<PersistedTrigger> row_to_persisted_trigger(const QuorbinDB& db,
                                                  const sqlite::Statement& stmt) {
  PersistedTrigger t;
  QDB_ASSIGN(t.trigger_id, stmt.get_text(0));
  QDB_ASSIGN(t.trigger_type, stmt.get_text(1));
  QDB_ASSIGN(t.urgency, stmt.get_real(2));
  QDB_ASSIGN(t.status, stmt.get_text(3));
  QDB_ASSIGN(t.reason, sealing::open_text(db, stmt, 4));
  QDB_ASSIGN(t.suggested_action, stmt.get_text(5));
  QDB_ASSIGN(std::string rids, stmt.get_text(6));
  t.source_rids = json::parse_string_array(rids).value_or(std::vector<std::string>{});
  QDB_ASSIGN(std::string context, sealing::open_text(db, stmt, 7));
  auto parsed = json::parse(context);
  t.context = parsed.ok() ? std::move(parsed).value() : json::Value::object();
  QDB_ASSIGN(t.created_at, stmt.get_real(8));
  QDB_ASSIGN(t.delivered_at, stmt.get_optional_real(9));
  QDB_ASSIGN(t.acknowledged_at, stmt.get_optional_real(10));
  QDB_ASSIGN(t.acted_at, stmt.get_optional_real(11));
  QDB_ASSIGN(t.expires_at, stmt.get_optional_real(12));
  return t;
}

Result<std::vector<PersistedTrigger>> read_all(const QuorbinDB& db, sqlite::Statement& stmt) {
  std::vector<PersistedTrigger> out;
  for (;;) {
    QDB_ASSIGN(bool row, stmt.step());
    if (!row) break;
    Result<PersistedTrigger> t = row_to_persisted_trigger(db, stmt);
    if (!t.ok()) {
      if (sealing::left_out(t.error(), "triggers", "trigger_id", stmt.column_text(0))) continue;
      return std::move(t).error();
    }
    out.push_back(std::move(t).value());
  }
  return out;
}

struct MoveSpec {
  // ?1 the time, ?2 the trigger id; the WHERE clause names the allowed statuses.
  std::string_view sql;
  const char* op_type;
  const char* time_key;  // the payload's name for the time
};

// Indexed by TriggerMove. A dismissal has no column of its own: its time goes
// to acted_at, while its payload calls it dismissed_at.
constexpr std::array<MoveSpec, 4> kMoves = {{
    {"UPDATE trigger_log SET status = 'delivered', delivered_at = ?1 WHERE trigger_id = ?2 AND "
     "status = 'pending'",
     "trigger_deliver", "delivered_at"},
    {"UPDATE trigger_log SET status = 'acknowledged', acknowledged_at = ?1 WHERE trigger_id = ?2 "
     "AND status = 'delivered'",
     "trigger_ack", "acknowledged_at"},
    {"UPDATE trigger_log SET status = 'acted', acted_at = ?1 WHERE trigger_id = ?2 AND status IN "
     "('delivered', 'acknowledged')",
     "trigger_act", "acted_at"},
    {"UPDATE trigger_log SET status = 'dismissed', acted_at = ?1 WHERE trigger_id = ?2 AND status "
     "IN ('pending', 'delivered', 'acknowledged')",
     "trigger_dismiss", "dismissed_at"},
}};

}  // namespace

TriggerType trigger_type_from_str(std::string_view type) {
  for (size_t i = 0; i < kKinds.size(); ++i) {
    if (kKinds[i].name == type) return static_cast<TriggerType>(i);
  }
  return TriggerType::DecayReview;
}

std::string_view trigger_type_name(TriggerType type) { return info(type).name; }
double cooldown_secs(TriggerType type) { return info(type).cooldown_secs; }
double expiry_secs(TriggerType type) { return info(type).expiry_secs; }

std::string build_cooldown_key(const Trigger& trigger) {
  // A gossip trigger has no source rids: without its category in the key,
  // one category's trigger would hold back every other's.
  if (trigger.trigger_type == kGossipType) {
    const auto name = trigger.context.find("category_name");
    if (name != trigger.context.end() && name->is_string()) {
      return trigger.trigger_type + ":" + name->get<std::string>();
    }
  }
  if (trigger.source_rids.empty()) return trigger.trigger_type;
  std::vector<std::string> rids = trigger.source_rids;
  std::sort(rids.begin(), rids.end());
  std::string key = trigger.trigger_type + ":";
  for (size_t i = 0; i < rids.size(); ++i) {
    if (i > 0) key += ',';
    key += rids[i];
  }
  return key;
}

Result<std::optional<std::string>> persist_trigger(QuorbinDB& db, const Trigger& trigger,
                                                   double now) {
  const TriggerType kind = trigger_type_from_str(trigger.trigger_type);
  const std::string key = build_cooldown_key(trigger);
  const double cutoff = now - cooldown_secs(kind);
  const double expires_at = now + expiry_secs(kind);
  const std::string trigger_id = id::new_id();

  const json::Value payload = {{"context", trigger.context},
                               {"cooldown_key", key},
                               {"expires_at", expires_at},
                               {"reason", trigger.reason},
                               {"source_rids", trigger.source_rids},
                               {"suggested_action", trigger.suggested_action},
                               {"trigger_id", trigger_id},
                               {"trigger_type", trigger.trigger_type},
                               {"urgency", trigger.urgency}};
  // What could fail without the database fails before anything is written,
  // so a trigger is either stored with its operation or not at all.
  QDB_TRY(json::dump_compact(payload));
  QDB_TRY(stored_caller_text(db, trigger.reason));
  QDB_TRY(stored_caller_text(db, trigger.context));

  // The cooldown check, the insert and the "trigger_fire" row share one
  // write scope: callers on one handle cannot both pass the check, and the
  // trigger is stored with its operation or not at all. The clock is ticked
  // inside it (writer mutex, then clock mutex: the engine's lock order) and
  // only for a trigger that will be stored.
  QDB_ASSIGN(WriteScope scope, db.begin_write());
  sqlite::Connection& writer = scope.conn();
  {
    QDB_ASSIGN(sqlite::Statement check,
               writer.prepare("SELECT COUNT(*) > 0 FROM trigger_log WHERE cooldown_key = ?1 AND "
                              "status IN ('pending', 'delivered') AND created_at > ?2"));
    QDB_TRY(check.bind_all(key, cutoff));
    QDB_ASSIGN(bool has_row, check.step());
    if (has_row && check.column_int64(0) != 0) return std::optional<std::string>();

    const auto stamp = db.tick_hlc().to_bytes();
    TriggerRow row;
    row.trigger_id = trigger_id;
    row.trigger_type = trigger.trigger_type;
    row.urgency = trigger.urgency;
    row.reason = trigger.reason;
    row.suggested_action = trigger.suggested_action;
    row.source_rids = trigger.source_rids;
    row.context = trigger.context;
    row.created_at = now;
    row.expires_at = expires_at;
    row.cooldown_key = key;
    row.hlc.assign(stamp.begin(), stamp.end());
    row.origin_actor = db.actor_id();
    QDB_TRY(insert_trigger_row(db, writer, row));
  }
  QDB_TRY(scope.log_op("trigger_fire", trigger_id, payload, std::nullopt));
  QDB_TRY(scope.commit());
  return std::optional<std::string>(trigger_id);
}

Status insert_trigger_row(const QuorbinDB& db, sqlite::Connection& conn, const TriggerRow& row) {
  QDB_ASSIGN(sealing::StoredText reason_text, stored_caller_text(db, row.reason));
  QDB_ASSIGN(sealing::StoredText context_text, stored_caller_text(db, row.context));
  QDB_ASSIGN(std::string rids_text, json::dump_compact(json::Value(row.source_rids)));
  QDB_TRY(conn.execute(
      "INSERT INTO trigger_log (trigger_id, trigger_type, urgency, status, reason, "
      "suggested_action, source_rids, context, created_at, expires_at, cooldown_key, hlc, "
      "origin_actor) VALUES (?1, ?2, ?3, 'pending', ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12) "
      "ON CONFLICT(trigger_id) DO NOTHING",
      row.trigger_id, row.trigger_type, row.urgency, reason_text, row.suggested_action, rids_text,
      context_text, row.created_at, row.expires_at, row.cooldown_key,
      std::span<const uint8_t>(row.hlc), row.origin_actor));
  QDB_ASSIGN(sqlite::Statement link,
             conn.prepare("INSERT OR IGNORE INTO trigger_source_rids (trigger_id, rid) "
                          "VALUES (?1, ?2)"));
  for (const std::string& rid : row.source_rids) {
    QDB_TRY(link.bind_all(row.trigger_id, rid));
    QDB_TRY(link.execute());
    link.reset();
  }
  return {};
}

Result<std::vector<Trigger>> filter_and_persist_triggers(QuorbinDB& db,
                                                         std::vector<Trigger> triggers,
                                                         double now) {
  std::vector<Trigger> stored;
  for (Trigger& trigger : triggers) {
    QDB_ASSIGN(std::optional<std::string> trigger_id, persist_trigger(db, trigger, now));
    if (trigger_id) stored.push_back(std::move(trigger));
  }
  return stored;
}

Result<uint64_t> expire_triggers(QuorbinDB& db, double now) {
  ConnectionGuard writer = db.conn();
  QDB_ASSIGN(int64_t changed,
             writer->execute("UPDATE trigger_log SET status = 'expired' WHERE status = 'pending' "
                             "AND expires_at IS NOT NULL AND expires_at < ?1",
                             now));
  return static_cast<uint64_t>(changed);
}

Result<std::vector<PersistedTrigger>> get_pending_triggers(QuorbinDB& db, uint64_t limit) {
  ConnectionGuard writer = db.conn();
  QDB_ASSIGN(sqlite::Statement stmt, writer->prepare(kPendingSql));
  QDB_TRY(stmt.bind(1, sql_limit(limit)));
  return read_all(db, stmt);
}

Result<std::vector<PersistedTrigger>> get_trigger_history(
    QuorbinDB& db, const std::optional<std::string>& trigger_type, uint64_t limit) {
  ConnectionGuard writer = db.conn();
  if (trigger_type) {
    QDB_ASSIGN(sqlite::Statement stmt, writer->prepare(kHistoryOfTypeSql));
    QDB_TRY(stmt.bind_all(*trigger_type, sql_limit(limit)));
    return read_all(db, stmt);
  }
  QDB_ASSIGN(sqlite::Statement stmt, writer->prepare(kHistorySql));
  QDB_TRY(stmt.bind(1, sql_limit(limit)));
  return read_all(db, stmt);
}

Result<int64_t> apply_move(sqlite::Connection& conn, TriggerMove move,
                           const std::string& trigger_id, double at) {
  return conn.execute(kMoves[static_cast<size_t>(move)].sql, at, trigger_id);
}

Result<bool> move_trigger(QuorbinDB& db, TriggerMove move, const std::string& trigger_id) {
  const MoveSpec& spec = kMoves[static_cast<size_t>(move)];
  const double now = time::now_secs();
  // The guarded UPDATE is the compare-and-set on the status; the move and
  // its operation-log row commit together.
  QDB_ASSIGN(WriteScope scope, db.begin_write());
  QDB_ASSIGN(int64_t changed, apply_move(scope.conn(), move, trigger_id, now));
  if (changed == 0) return false;
  const json::Value payload = {{spec.time_key, now}, {"trigger_id", trigger_id}};
  QDB_TRY(scope.log_op(spec.op_type, trigger_id, payload, std::nullopt));
  QDB_TRY(scope.commit());
  return true;
}

}  // namespace quorbindb::triggers
