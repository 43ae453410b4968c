// Cognition and conflict methods of the Python class QuorbinDB. Each makes
// one engine call; the binding validates no strategy, id or filter itself.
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

Ref get_conflicts(PyQuorbinDB& self, const Args& args) {
  QuorbinDB* db = self.require_open();
  if (!db) return {};
  ConflictQuery query;
  query.status = args.opt<std::string>("status");
  query.conflict_type = args.opt<std::string>("conflict_type");
  query.entity = args.opt<std::string>("entity");
  query.priority = args.opt<std::string>("priority");
  query.namespace_ = args.opt<std::string>("namespace");
  query.limit = args.get<uint64_t>("limit");
  Result<std::vector<Conflict>> conflicts = db->get_conflicts(query);
  if (!conflicts) return map_err(conflicts.error());
  return py_types::list_to_py(*conflicts, py_types::conflict_to_dict);
}

constexpr Param kGetConflictParams[] = {{"conflict_id", Kind::Str}};

Ref get_conflict(PyQuorbinDB& self, const Args& args) {
  QuorbinDB* db = self.require_open();
  if (!db) return {};
  Result<std::optional<Conflict>> conflict = db->get_conflict(args.get<std::string>("conflict_id"));
  if (!conflict) return map_err(conflict.error());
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
  if (!dismissed) return map_err(dismissed.error());
  return pyglue::none();
}

constexpr pyglue::MethodSpec<PyQuorbinDB> kGetConflicts{"get_conflicts", kGetConflictsParams, "",
                                                        &get_conflicts};
constexpr pyglue::MethodSpec<PyQuorbinDB> kGetConflict{"get_conflict", kGetConflictParams, "",
                                                       &get_conflict};
constexpr pyglue::MethodSpec<PyQuorbinDB> kResolveConflict{
    "resolve_conflict", kResolveConflictParams, "", &resolve_conflict};
constexpr pyglue::MethodSpec<PyQuorbinDB> kDismissConflict{
    "dismiss_conflict", kDismissConflictParams, "", &dismiss_conflict};

// The conflict methods end this file's published order. Registration links a
// block in front of those registered before it, so the block of the think,
// trigger, pattern and personality methods belongs below this one.
const pyglue::Entry kConflictEntries[] = {
    pyglue::method<kGetConflicts>(),
    pyglue::method<kGetConflict>(),
    pyglue::method<kResolveConflict>(),
    pyglue::method<kDismissConflict>(),
};
pyglue::Block<PyQuorbinDB> conflict_block(kConflictEntries);

}  // namespace

}  // namespace quorbindb::py_engine
