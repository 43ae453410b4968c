// Cognition and conflict methods of the Python class QuorbinDB: the think
// pass, the trigger life-cycle moves and reads, patterns, the personality
// profile, and the conflict methods. Each
// makes one engine call; the binding validates no strategy, id or filter
// itself, and its only work of its own is reading the think configuration.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/distributed/conflict.h"
#include "python/py_engine/mod.h"
#include "python/py_types.h"

namespace quorbindb::py_engine {

namespace {

using pyglue::Args;
using pyglue::Kind;
using pyglue::LookupError;
using pyglue::Param;
using pyglue::Ref;

// ---- conflicts ----

constexpr Param kGetConflictsParams[] = {
    {"status", Kind::OptStr, "None"},
    {"conflict_type", Kind::OptStr, "None"},
    {"entity", Kind::OptStr, "None"},
    {"priority", Kind::OptStr, "None"},
    {"namespace", Kind::OptStr, "None"},
    {"limit", Kind::Count, "50"},
};

// Every method here opens the same way: require_open gives null once the instance is closed, and
// the empty Ref returns the error require_open leaves.
Ref get_conflicts(PyQuorbinDB& self, const Args& args) {
  QuorbinDB* db = self.require_open();
  if (!db) return {};
  // Each filter is passed through as the caller gave it, and a None argument becomes nullopt in
  // the query.
  ConflictQuery query;
  query.status = args.opt<std::string>("status");
  query.conflict_type = args.opt<std::string>("conflict_type");
  query.entity = args.opt<std::string>("entity");
  query.priority = args.opt<std::string>("priority");
  // The field carries a trailing underscore because namespace is a C++ keyword; the Python
  // argument is plain "namespace".
  query.namespace_ = args.opt<std::string>("namespace");
  query.limit = args.get<uint64_t>("limit");
  Result<std::vector<Conflict>> conflicts = db->get_conflicts(query);
  // map_err turns the engine error into a raised Python exception and gives the empty Ref to
  // return.
  if (!conflicts) return map_err(conflicts.error());
  return py_types::list_to_py(*conflicts, py_types::conflict_to_dict);
}

constexpr Param kGetConflictParams[] = {{"conflict_id", Kind::Str}};

Ref get_conflict(PyQuorbinDB& self, const Args& args) {
  QuorbinDB* db = self.require_open();
  if (!db) return {};
  Result<std::optional<Conflict>> conflict = db->get_conflict(args.get<std::string>("conflict_id"));
  if (!conflict) return map_err(conflict.error());
  // A missing conflict is not an error. The Result succeeded with an empty optional, and the
  // caller gets None.
  if (!*conflict) return pyglue::none();
  return py_types::conflict_to_dict(**conflict);
}

constexpr Param kResolveConflictParams[] = {
    {"conflict_id", Kind::Str},
    {"strategy", Kind::Str},
    {"winner_rid", Kind::OptStr, "None"},
    {"new_text", Kind::OptStr, "None"},
    {"resolution_note", Kind::OptStr, "None"},
};

// Five keys. loser_tombstoned goes through boolean so that Python sees True or False, and the
// other fields go through to_py.
Ref resolution_to_dict(const ConflictResolutionResult& result) {
  return pyglue::DictBuilder()
      .set("conflict_id", pyglue::to_py(result.conflict_id))
      .set("strategy", pyglue::to_py(result.strategy))
      .set("winner_rid", pyglue::to_py(result.winner_rid))
      .set("loser_tombstoned", pyglue::boolean(result.loser_tombstoned))
      .set("new_memory_rid", pyglue::to_py(result.new_memory_rid))
      .finish();
}

Ref resolve_conflict(PyQuorbinDB& self, const Args& args) {
  QuorbinDB* db = self.require_open();
  if (!db) return {};
  ConflictResolutionInput input;
  input.strategy = args.get<std::string>("strategy");
  input.winner_rid = args.opt<std::string>("winner_rid");
  input.new_text = args.opt<std::string>("new_text");
  input.resolution_note = args.opt<std::string>("resolution_note");
  // conflict_id is passed beside the input rather than inside it, while the optional fields keep
  // nullopt for a None argument.
  Result<ConflictResolutionResult> result =
      db->resolve_conflict(args.get<std::string>("conflict_id"), input);
  if (!result) return map_err(result.error());
  return resolution_to_dict(*result);
}

constexpr Param kDismissConflictParams[] = {
    {"conflict_id", Kind::Str},
    {"note", Kind::OptStr, "None"},
};

Ref dismiss_conflict(PyQuorbinDB& self, const Args& args) {
  QuorbinDB* db = self.require_open();
  if (!db) return {};
  Status dismissed =
      db->dismiss_conflict(args.get<std::string>("conflict_id"), args.opt<std::string>("note"));
  // Status carries no value, so success maps to None.
  if (!dismissed) return map_err(dismissed.error());
  return pyglue::none();
}

// The conflicts the scan created; those found before are not listed again.
Ref scan_conflicts(PyQuorbinDB& self, const Args&) {
  QuorbinDB* db = self.require_open();
  if (!db) return {};
  // A free function of the conflict module that takes the engine by reference. The other methods
  // in this file call member functions of QuorbinDB.
  Result<std::vector<Conflict>> created = conflict::scan_conflicts(*db);
  if (!created) return map_err(created.error());
  return py_types::list_to_py(*created, py_types::conflict_to_dict);
}

constexpr pyglue::MethodSpec<PyQuorbinDB> kGetConflicts{"get_conflicts", kGetConflictsParams, "",
                                                        &get_conflicts};
constexpr pyglue::MethodSpec<PyQuorbinDB> kGetConflict{"get_conflict", kGetConflictParams, "",
                                                       &get_conflict};
constexpr pyglue::MethodSpec<PyQuorbinDB> kResolveConflict{
    "resolve_conflict", kResolveConflictParams, "", &resolve_conflict};
constexpr pyglue::MethodSpec<PyQuorbinDB> kDismissConflict{
    "dismiss_conflict", kDismissConflictParams, "", &dismiss_conflict};
constexpr pyglue::MethodSpec<PyQuorbinDB> kScanConflicts{"scan_conflicts", {}, "",
                                                         &scan_conflicts};

// The conflict methods end this file's published order. Registration links a
// block in front of those registered before it, so the block of the think,
// trigger, pattern and personality methods belongs below this one.
const pyglue::Entry kConflictEntries[] = {
    pyglue::method<kGetConflicts>(),
    pyglue::method<kGetConflict>(),
    pyglue::method<kResolveConflict>(),
    pyglue::method<kDismissConflict>(),
    pyglue::method<kScanConflicts>(),
};
// Static objects in one file are initialised in definition order. This block is therefore built
// before think_block, which is what the ordering in the comment above relies on.
pyglue::Block<PyQuorbinDB> conflict_block(kConflictEntries);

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
  // The && chain stops at the first failing read, so an unconvertible "max_triggers" leaves the
  // flags and every later field unread. min_active_memories is read as a signed int64, while the
  // two limits are read as counts.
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
  // The failing conversion has already set the Python error, and nullopt passes it up to think.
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
  // Without a config argument, config keeps ThinkConfig's defaults. An empty dict gives the same
  // result, since every key is then absent.
  if (args.has("config")) {
    std::optional<ThinkConfig> read = read_think_config(args.object("config"));
    // read_think_config has set the error, and nothing has reached the engine yet.
    if (!read) return {};
    config = *read;
  }
  // config is a value filled before the call, so the caller's dict is not consulted again while
  // think runs.
  Result<ThinkResult> result = db->think(config);
  if (!result) return map_err(result.error());
  return py_types::think_result_to_dict(*result);
}

// ---- trigger life cycle -----------------------------------------------------------------

constexpr Param kTriggerIdParams[] = {{"trigger_id", Kind::Str}};

using TriggerMove = Result<bool> (QuorbinDB::*)(const std::string&);

// One body serves deliver, acknowledge, act_on and dismiss. The member pointer is a template
// argument, so each instantiation calls its own move, and the engine's bool comes back as True or
// False.
template <TriggerMove Move>
Ref move_trigger(PyQuorbinDB& self, const Args& args) {
  QuorbinDB* db = self.require_open();
  if (!db) return {};
  // The parentheses are needed because a call binds tighter than ->*, so db->*Move must be grouped
  // before it is called.
  Result<bool> moved = (db->*Move)(args.get<std::string>("trigger_id"));
  if (!moved) return map_err(moved.error());
  return pyglue::boolean(*moved);
}

// ---- trigger reads -----------------------------------------------------------------------

constexpr Param kPendingParams[] = {{"limit", Kind::Count, "10"}};

// The limit defaults to 10 here, against 50 for history and patterns.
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
  // A None trigger_type is passed on as nullopt, and the limit is passed on as a count.
  Result<std::vector<PersistedTrigger>> history = db->get_trigger_history(
      args.opt<std::string>("trigger_type"), args.get<uint64_t>("limit"));
  if (!history) return map_err(history.error());
  return py_types::list_to_py(*history, py_types::persisted_trigger_to_dict);
}

// ---- patterns and personality -------------------------------------------------------

constexpr Param kGetPatternsParams[] = {
    {"pattern_type", Kind::OptStr, "None"},
    {"status", Kind::OptStr, "None"},
    {"limit", Kind::Count, "50"},
};

Ref get_patterns(PyQuorbinDB& self, const Args& args) {
  QuorbinDB* db = self.require_open();
  if (!db) return {};
  // The argument order follows the engine call: type, status, then limit.
  Result<std::vector<Pattern>> found =
      db->get_patterns(args.opt<std::string>("pattern_type"), args.opt<std::string>("status"),
                       args.get<uint64_t>("limit"));
  if (!found) return map_err(found.error());
  return py_types::list_to_py(*found, py_types::pattern_to_dict);
}

// Returns the same dict shape as derive_personality; only the engine call differs.
Ref get_personality(PyQuorbinDB& self, const Args&) {
  QuorbinDB* db = self.require_open();
  if (!db) return {};
  Result<PersonalityProfile> profile = db->get_personality();
  if (!profile) return map_err(profile.error());
  return py_types::personality_profile_to_dict(*profile);
}

Ref derive_personality(PyQuorbinDB& self, const Args&) {
  QuorbinDB* db = self.require_open();
  if (!db) return {};
  Result<PersonalityProfile> profile = db->derive_personality();
  if (!profile) return map_err(profile.error());
  return py_types::personality_profile_to_dict(*profile);
}

constexpr Param kSetTraitParams[] = {{"name", Kind::Str}, {"score", Kind::Float}};

// The score is passed on as given, with no range check here. The engine's bool comes back as True
// or False.
Ref set_personality_trait(PyQuorbinDB& self, const Args& args) {
  QuorbinDB* db = self.require_open();
  if (!db) return {};
  Result<bool> changed =
      db->set_personality_trait(args.get<std::string>("name"), args.get<double>("score"));
  if (!changed) return map_err(changed.error());
  return pyglue::boolean(*changed);
}

// Each spec joins a Python name, its parameter table, an empty docstring and the function. An
// empty table, {}, means the method takes no arguments.
constexpr pyglue::MethodSpec<PyQuorbinDB> kThink{"think", kThinkParams, "", &think};
// The four trigger moves share kTriggerIdParams and move_trigger, and differ only in the member
// function chosen.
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
constexpr pyglue::MethodSpec<PyQuorbinDB> kGetPatterns{"get_patterns", kGetPatternsParams, "",
                                                       &get_patterns};
constexpr pyglue::MethodSpec<PyQuorbinDB> kGetPersonality{"get_personality", {}, "",
                                                          &get_personality};
constexpr pyglue::MethodSpec<PyQuorbinDB> kDerivePersonality{"derive_personality", {}, "",
                                                             &derive_personality};
constexpr pyglue::MethodSpec<PyQuorbinDB> kSetPersonalityTrait{
    "set_personality_trait", kSetTraitParams, "", &set_personality_trait};

// The think pass, triggers, patterns and personality, in their published order.
const pyglue::Entry kThinkEntries[] = {
    pyglue::method<kThink>(),
    pyglue::method<kDeliverTrigger>(),
    pyglue::method<kAcknowledgeTrigger>(),
    pyglue::method<kActOnTrigger>(),
    pyglue::method<kDismissTrigger>(),
    pyglue::method<kGetPendingTriggers>(),
    pyglue::method<kGetTriggerHistory>(),
    pyglue::method<kGetPatterns>(),
    pyglue::method<kGetPersonality>(),
    pyglue::method<kDerivePersonality>(),
    pyglue::method<kSetPersonalityTrait>(),
};
// Built after conflict_block, so registration links it in front of that block, and these methods
// come first.
pyglue::Block<PyQuorbinDB> think_block(kThinkEntries);

}  // namespace

}  // namespace quorbindb::py_engine
