// Cognition methods of the Python class QuorbinDB: the think pass, the trigger
// life-cycle moves and the trigger reads. Each makes one engine call; the
// only work of its own is reading the think configuration from its dict.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "python/py_engine/mod.h"
#include "python/py_types.h"

namespace quorbindb::py_engine {

namespace {

using pyglue::Args;
using pyglue::Kind;
using pyglue::LookupError;
using pyglue::Param;
using pyglue::Ref;

// ---- think ---------------------------------------------------------------------------

// The configuration from the caller's dict, keys read in this order. Absent
// keys (and keys whose lookup raised) keep their defaults; None is a value,
// which the conversions refuse. The first failing conversion is raised as it
// is, without the key's name.
std::optional<ThinkConfig> read_think_config(PyObject* dict) {
  ThinkConfig config;
  auto read = [dict](const char* key, auto& out, auto convert) {
    return pyglue::read_dict_key(dict, key, out, convert, LookupError::AsAbsent);
  };
  const bool ok = read("importance_threshold", config.importance_threshold, pyglue::to_double) &&
                  read("decay_threshold", config.decay_threshold, pyglue::to_double) &&
                  read("max_triggers", config.max_triggers, pyglue::to_count) &&
                  read("run_consolidation", config.run_consolidation, pyglue::to_flag) &&
                  read("run_conflict_scan", config.run_conflict_scan, pyglue::to_flag) &&
                  read("run_pattern_mining", config.run_pattern_mining, pyglue::to_flag) &&
                  read("min_active_memories", config.min_active_memories, pyglue::to_int64) &&
                  read("run_personality", config.run_personality, pyglue::to_flag) &&
                  read("consolidation_limit", config.consolidation_limit, pyglue::to_count) &&
                  read("consolidation_time_window_days", config.consolidation_time_window_days,
                       pyglue::to_double) &&
                  read("consolidation_sim_threshold", config.consolidation_sim_threshold,
                       pyglue::to_double);
  if (!ok) return std::nullopt;
  // Not configurable from Python.
  config.consolidation_min_cluster_size = 2;
  config.consolidation_use_entity_overlap = true;
  return config;
}

constexpr Param kThinkParams[] = {{"config", Kind::OptDict, "None"}};

// The dict's values are read only after the closed check.
Ref think(PyQuorbinDB& self, const Args& args) {
  QuorbinDB* db = self.require_open();
  if (!db) return {};
  ThinkConfig config;
  if (args.has("config")) {
    std::optional<ThinkConfig> read = read_think_config(args.object("config"));
    if (!read) return {};
    config = *read;
  }
  Result<ThinkResult> result = db->think(config);
  if (!result) return map_err(result.error());
  return py_types::think_result_to_dict(*result);
}

// ---- trigger life cycle -----------------------------------------------------------------

constexpr Param kTriggerIdParams[] = {{"trigger_id", Kind::Str}};

using TriggerMove = Result<bool> (QuorbinDB::*)(const std::string&);

template <TriggerMove Move>
Ref move_trigger(PyQuorbinDB& self, const Args& args) {
  QuorbinDB* db = self.require_open();
  if (!db) return {};
  Result<bool> moved = (db->*Move)(args.get<std::string>("trigger_id"));
  if (!moved) return map_err(moved.error());
  return pyglue::boolean(*moved);
}

// ---- trigger reads -----------------------------------------------------------------------

constexpr Param kPendingParams[] = {{"limit", Kind::Count, "10"}};

Ref get_pending_triggers(PyQuorbinDB& self, const Args& args) {
  QuorbinDB* db = self.require_open();
  if (!db) return {};
  Result<std::vector<PersistedTrigger>> pending =
      db->get_pending_triggers(args.get<uint64_t>("limit"));
  if (!pending) return map_err(pending.error());
  return py_types::list_to_py(*pending, py_types::persisted_trigger_to_dict);
}

constexpr Param kHistoryParams[] = {
    {"trigger_type", Kind::OptStr, "None"},
    {"limit", Kind::Count, "50"},
};

Ref get_trigger_history(PyQuorbinDB& self, const Args& args) {
  QuorbinDB* db = self.require_open();
  if (!db) return {};
  Result<std::vector<PersistedTrigger>> history = db->get_trigger_history(
      args.opt<std::string>("trigger_type"), args.get<uint64_t>("limit"));
  if (!history) return map_err(history.error());
  return py_types::list_to_py(*history, py_types::persisted_trigger_to_dict);
}

constexpr pyglue::MethodSpec<PyQuorbinDB> kThink{"think", kThinkParams, "", &think};
constexpr pyglue::MethodSpec<PyQuorbinDB> kDeliverTrigger{
    "deliver_trigger", kTriggerIdParams, "", &move_trigger<&QuorbinDB::deliver_trigger>};
constexpr pyglue::MethodSpec<PyQuorbinDB> kAcknowledgeTrigger{
    "acknowledge_trigger", kTriggerIdParams, "", &move_trigger<&QuorbinDB::acknowledge_trigger>};
constexpr pyglue::MethodSpec<PyQuorbinDB> kActOnTrigger{
    "act_on_trigger", kTriggerIdParams, "", &move_trigger<&QuorbinDB::act_on_trigger>};
constexpr pyglue::MethodSpec<PyQuorbinDB> kDismissTrigger{
    "dismiss_trigger", kTriggerIdParams, "", &move_trigger<&QuorbinDB::dismiss_trigger>};
constexpr pyglue::MethodSpec<PyQuorbinDB> kGetPendingTriggers{
    "get_pending_triggers", kPendingParams, "", &get_pending_triggers};
constexpr pyglue::MethodSpec<PyQuorbinDB> kGetTriggerHistory{
    "get_trigger_history", kHistoryParams, "", &get_trigger_history};

// The think pass and triggers, in their published order; the pattern and
// personality methods follow them in this file.
const pyglue::Entry kThinkEntries[] = {
    pyglue::method<kThink>(),
    pyglue::method<kDeliverTrigger>(),
    pyglue::method<kAcknowledgeTrigger>(),
    pyglue::method<kActOnTrigger>(),
    pyglue::method<kDismissTrigger>(),
    pyglue::method<kGetPendingTriggers>(),
    pyglue::method<kGetTriggerHistory>(),
};
pyglue::Block<PyQuorbinDB> think_block(kThinkEntries);

}  // namespace

}  // namespace quorbindb::py_engine
