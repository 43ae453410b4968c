// Dispatch of received operations to their effects.
#include "core/distributed/materialize.h"

#include <array>
#include <cmath>
#include <limits>
#include <string_view>

#include "core/distributed/materialize_steps.h"
#include "core/engine/write_scope.h"

namespace quorbindb {

namespace {

using Effect = Status (*)(QuorbinDB&, WriteScope&, const OplogEntry&);

struct Replicating {
  std::string_view op_type;
  Effect effect;
};

// The operation types that replicate, matched exactly. Every other type
// (record_batch, reinforce, sessions, tiers, categories, think, anything a
// caller logs) is stored by the receiver without effect.
constexpr std::array<Replicating, 13> kReplicating = {{
    {"record", replay::record},
    {"correct", replay::correct},
    {"forget", replay::forget},
    {"consolidate", replay::consolidate},
    {"relate", replay::relate},
    {"trigger_fire", replay::trigger_fire},
    {"trigger_deliver", replay::trigger_move},
    {"trigger_ack", replay::trigger_move},
    {"trigger_act", replay::trigger_move},
    {"trigger_dismiss", replay::trigger_move},
    {"pattern_upsert", replay::pattern_upsert},
    {"conflict_detect", replay::conflict_detect},
    {"conflict_resolve", replay::conflict_resolve},
}};

}  // namespace

namespace replay {

int64_t to_micros(double secs) {
  const double micros = secs * 1'000'000.0;
  if (std::isnan(micros)) return 0;
  if (micros >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (micros <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(micros);
}

double entry_time(const OplogEntry& entry, double fallback) {
  return std::isfinite(entry.timestamp) ? entry.timestamp : fallback;
}

}  // namespace replay

Status materialize_op(QuorbinDB& db, WriteScope& scope, const OplogEntry& entry) {
  for (const Replicating& type : kReplicating) {
    if (type.op_type == entry.op_type) return type.effect(db, scope, entry);
  }
  return ok_status();
}

}  // namespace quorbindb
