// Received trigger and conflict operations.
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "core/cognition/patterns.h"
#include "core/cognition/triggers.h"
#include "core/distributed/materialize_steps.h"
#include "core/distributed/payload_fields.h"
#include "core/engine/quorbindb.h"
#include "core/engine/sealing.h"
#include "core/engine/write_scope.h"

namespace quorbindb::replay {

namespace {

struct MoveKey {
  std::string_view key;
  triggers::TriggerMove move;
};

// The payload's time key chooses the move, whichever of the four move types
// the record has; the first key present wins.
constexpr std::array<MoveKey, 4> kMoveKeys = {{
    {"dismissed_at", triggers::TriggerMove::Dismiss},
    {"acted_at", triggers::TriggerMove::Act},
    {"acknowledged_at", triggers::TriggerMove::Acknowledge},
    {"delivered_at", triggers::TriggerMove::Deliver},
}};

}  // namespace

Status trigger_fire(QuorbinDB& db, WriteScope& scope, const OplogEntry& entry) {
  const json::Value& p = entry.payload;
  const std::optional<std::string> trigger_id = payload::record_id(p, "trigger_id");
  if (!trigger_id) return ok_status();
  triggers::TriggerRow row;
  row.trigger_id = *trigger_id;
  row.trigger_type = payload::text(p, "trigger_type");
  row.urgency = payload::number(p, "urgency", 0.0);
  row.reason = payload::text(p, "reason");
  row.suggested_action = payload::text(p, "suggested_action");
  row.source_rids = payload::text_list(p, "source_rids");
  row.context = payload::object(p, "context");
  // The trigger was made when its record was: the payload carries no time.
  row.created_at = payload::number(p, "created_at", entry_time(entry, 0.0));
  row.expires_at = payload::optional_number(p, "expires_at");
  row.cooldown_key = payload::text(p, "cooldown_key");
  row.hlc = entry.hlc;
  row.origin_actor = entry.origin_actor;
  // It arrives pending whatever its status at the sender; the moves follow.
  return triggers::insert_trigger_row(db, scope.conn(), row);
}

Status trigger_move(QuorbinDB&, WriteScope& scope, const OplogEntry& entry) {
  const json::Value& p = entry.payload;
  const std::optional<std::string> trigger_id = payload::record_id(p, "trigger_id");
  if (!trigger_id) return ok_status();
  for (const MoveKey& key : kMoveKeys) {
    const std::optional<double> at = payload::optional_number(p, key.key);
    if (!at) continue;
    // A status the move does not start from keeps the row as it is.
    QDB_TRY(triggers::apply_move(scope.conn(), key.move, *trigger_id, *at));
    return ok_status();
  }
  return ok_status();
}

Status pattern_upsert(QuorbinDB& db, WriteScope& scope, const OplogEntry& entry) {
  const json::Value& p = entry.payload;
  const std::optional<std::string> pattern_id = payload::record_id(p, "pattern_id");
  if (!pattern_id) return ok_status();
  Pattern pattern;
  pattern.pattern_id = *pattern_id;
  pattern.pattern_type = payload::text(p, "pattern_type");
  // A pattern is active or stale; any other word would hide it from both.
  pattern.status = payload::text(p, "status", "active");
  if (pattern.status != "stale") pattern.status = "active";
  pattern.confidence = payload::number(p, "confidence", 0.0);
  pattern.description = payload::text(p, "description");
  pattern.evidence_rids = payload::text_list(p, "evidence_rids");
  pattern.entity_names = payload::text_list(p, "entity_names");
  // The context carries the dedup key by which later runs re-confirm it.
  pattern.context = payload::object(p, "context");
  pattern.first_seen = payload::number(p, "first_seen", 0.0);
  pattern.last_confirmed = payload::number(p, "last_confirmed", 0.0);
  pattern.occurrence_count = payload::integer(p, "occurrence_count", 1);
  return patterns::upsert_pattern_row(db, scope, pattern, entry.hlc, entry.origin_actor);
}

Status conflict_detect(QuorbinDB& db, WriteScope& scope, const OplogEntry& entry) {
  const json::Value& p = entry.payload;
  const std::optional<std::string> conflict_id = payload::record_id(p, "conflict_id");
  const std::optional<std::string> memory_a = payload::record_id(p, "memory_a");
  const std::optional<std::string> memory_b = payload::record_id(p, "memory_b");
  // A conflict is between two memories; one without both is nothing to settle.
  if (!conflict_id || !memory_a || !memory_b) return ok_status();
  QDB_ASSIGN(sealing::StoredText reason,
             sealing::seal_text(db, payload::text(p, "detection_reason")));
  // One pair has one conflict: a pair this engine already holds a conflict
  // for (under any id, in any status) keeps it.
  QDB_TRY(scope.conn().execute(
      "INSERT OR IGNORE INTO conflicts (conflict_id, conflict_type, priority, status, memory_a, "
      "memory_b, entity, rel_type, detected_at, detected_by, detection_reason, hlc, origin_actor) "
      "SELECT ?1, ?2, ?3, 'open', ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12 WHERE NOT EXISTS (SELECT "
      "1 FROM conflicts WHERE (memory_a = ?4 AND memory_b = ?5) OR (memory_a = ?5 AND memory_b = "
      "?4))",
      *conflict_id, payload::text(p, "conflict_type", "minor"),
      payload::text(p, "priority", "medium"), *memory_a, *memory_b,
      payload::optional_text(p, "entity"), payload::optional_text(p, "rel_type"),
      payload::number(p, "detected_at", 0.0), payload::text(p, "detected_by"), reason,
      std::span<const uint8_t>(entry.hlc), entry.origin_actor));
  return ok_status();
}

Status conflict_resolve(QuorbinDB& db, WriteScope& scope, const OplogEntry& entry) {
  const json::Value& p = entry.payload;
  const std::optional<std::string> conflict_id = payload::record_id(p, "conflict_id");
  if (!conflict_id) return ok_status();
  const auto dismissed_field = p.is_object() ? p.find("dismissed") : p.end();
  const bool dismissed = p.is_object() && dismissed_field != p.end() &&
                         dismissed_field->is_boolean() && dismissed_field->get<bool>();
  const double resolved_at = payload::number(p, "resolved_at", 0.0);
  const std::string strategy = payload::text(p, "strategy");
  const std::optional<std::string> winner = payload::optional_text(p, "winner_rid");
  QDB_ASSIGN(std::optional<sealing::StoredText> note,
             sealing::seal_optional_text(db, payload::optional_text(p, "resolution_note")));
  QDB_TRY(scope.conn().execute(
      "UPDATE conflicts SET status = ?1, resolved_at = ?2, resolved_by = ?3, strategy = ?4, "
      "winner_rid = ?5, resolution_note = ?6 WHERE conflict_id = ?7 AND status = 'open'",
      std::string_view(dismissed ? "dismissed" : "resolved"), resolved_at,
      payload::text(p, "resolved_by"), strategy, winner, note, *conflict_id));

  // A loser is forgotten only as the sender forgot it: for a kept side, and
  // only when this engine holds the conflict and it names the loser. A peer
  // merely naming a memory forgets nothing.
  if (dismissed || (strategy != "keep_a" && strategy != "keep_b")) return ok_status();
  const std::optional<std::string> loser = payload::record_id(p, "loser_rid");
  if (!loser || loser == winner) return ok_status();
  {
    QDB_ASSIGN(sqlite::Statement sides,
               scope.conn().prepare("SELECT 1 FROM conflicts WHERE conflict_id = ?1 AND "
                                    "(memory_a = ?2 OR memory_b = ?2)"));
    QDB_TRY(sides.bind_all(*conflict_id, *loser));
    QDB_ASSIGN(bool names_loser, sides.step());
    if (!names_loser) return ok_status();
  }
  QDB_TRY(scope.tombstone_unlogged(*loser, to_micros(resolved_at > 0.0 ? resolved_at
                                                                        : entry_time(entry, 0.0))));
  return ok_status();
}

}  // namespace quorbindb::replay
