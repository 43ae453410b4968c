// The trigger store: kinds with their cooldowns and expiries, persisting
// detected triggers unless an equal one is still cooling down, expiring
// overdue pending triggers, the pending and history reads, and the life-cycle
// moves a caller requests (deliver, acknowledge, act, dismiss).
//
// Every statement runs on the engine's writer connection under the writer
// mutex, reads included. A function takes the mutex for its table steps,
// releases it, and only then writes its operation-log row (log_op takes the
// mutex itself; it does not nest). Nothing here opens a transaction: a
// failure part way leaves the earlier writes in place.
//
// Life cycle of a trigger_log row: pending -> delivered -> acknowledged ->
// acted; pending, delivered or acknowledged -> dismissed; pending -> expired.
// Acted, dismissed and expired are final. Only pending and delivered rows
// hold back an equal trigger (same cooldown key) during its kind's cooldown.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/result.h"
#include "core/base/types.h"
#include "core/platform/json.h"
#include "core/platform/sqlite.h"

namespace quorbindb {

class QuorbinDB;

namespace triggers {

// The kind of a type string: each known string (compared exactly) gives its
// kind, anything else DecayReview.
TriggerType trigger_type_from_str(std::string_view type);
// The type string of a kind.
std::string_view trigger_type_name(TriggerType type);
// Seconds during which an equal trigger is held back.
double cooldown_secs(TriggerType type);
// Seconds after which a pending trigger of this kind expires.
double expiry_secs(TriggerType type);

// The type string alone when the trigger has no source rids; otherwise
// "<type>:<rids>", the rids sorted by bytes and joined by "," (duplicates kept).
// A "gossip_expand_category" trigger is keyed by its category instead:
// "gossip_expand_category:<context category_name>".
std::string build_cooldown_key(const Trigger& trigger);

// One pending trigger_log row as stored, with its source links.
struct TriggerRow {
  std::string trigger_id;
  std::string trigger_type;
  double urgency = 0.0;
  std::string reason;
  std::string suggested_action;
  std::vector<std::string> source_rids;
  json::Value context = json::Value::object();
  double created_at = 0.0;
  std::optional<double> expires_at;
  std::string cooldown_key;
  std::vector<uint8_t> hlc;
  std::string origin_actor;
};

// The table step of a stored trigger, shared by a local one and one a peer
// sent: the pending row unless its id is stored already (reason and context
// sealed under the data key; a value a column refuses is an error), then a
// link per source rid not yet linked.
// Runs on `conn`, whose mutex the caller holds; logs nothing.
Status insert_trigger_row(const QuorbinDB& db, sqlite::Connection& conn, const TriggerRow& row);

// Stores `trigger` as a pending row created at `now` (Unix seconds), with one
// trigger_source_rids row per distinct rid, then logs "trigger_fire".
// Returns the new trigger id, or none when a pending or delivered row with
// the same cooldown key was created within the kind's cooldown before `now`
// (then nothing is written, logged or ticked).
Result<std::optional<std::string>> persist_trigger(QuorbinDB& db, const Trigger& trigger,
                                                   double now);
// persist_trigger for each trigger in order with the same `now`; returns the
// ones stored, in order. Of two equal triggers in one batch only the first is
// stored. The first error ends the batch; the triggers stored before stay.
Result<std::vector<Trigger>> filter_and_persist_triggers(QuorbinDB& db,
                                                         std::vector<Trigger> triggers,
                                                         double now);
// Moves pending triggers whose expires_at lies before `now` to "expired";
// returns how many. Local bookkeeping: nothing is logged.
Result<uint64_t> expire_triggers(QuorbinDB& db, double now);

// Pending triggers, most urgent first.
Result<std::vector<PersistedTrigger>> get_pending_triggers(QuorbinDB& db, uint64_t limit);
// Triggers of every status, newest first; with a type, only rows whose type
// string equals it exactly.
Result<std::vector<PersistedTrigger>> get_trigger_history(
    QuorbinDB& db, const std::optional<std::string>& trigger_type, uint64_t limit);

// The moves a caller requests after a trigger was stored.
enum class TriggerMove : uint8_t { Deliver, Acknowledge, Act, Dismiss };

// The table step of a move, shared by a local move and one a peer sent: sets
// the move's status and stamps its time column with `at` when the row's
// status allows it. Runs on `conn`, whose mutex the caller holds; returns
// the rows changed.
Result<int64_t> apply_move(sqlite::Connection& conn, TriggerMove move,
                           const std::string& trigger_id, double at);

// Moves the trigger to the move's status when its current status allows it
// (a compare-and-set: of two concurrent moves on one row only one succeeds),
// stamps the move's time column with now and logs the move's operation.
// False, with nothing logged, when no row with this id is in an allowed status.
Result<bool> move_trigger(QuorbinDB& db, TriggerMove move, const std::string& trigger_id);

}  // namespace triggers
}  // namespace quorbindb
