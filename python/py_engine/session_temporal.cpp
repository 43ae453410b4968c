// Session and temporal-view methods of the Python class QuorbinDB:
// session_start, session_end, active_session, session_history,
// session_abandon_stale, stale, upcoming, entity_profile and
// relationship_depth. Each converts its arguments, makes one engine call and
// turns the record it gets back into a dict with the shared converters.
#include <algorithm>
#include <cstdint>
#include <limits>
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

// A count beyond the signed range would wrap to a negative SQL limit and lift
// the limit; the largest signed value means the same "all" honestly.
int64_t signed_limit(uint64_t limit) {
  // For a limit of 2^64 - 1 the min yields 9223372036854775807, which casts without a change of
  // sign; a limit of 10 passes through as 10.
  return static_cast<int64_t>(
      std::min<uint64_t>(limit, static_cast<uint64_t>(std::numeric_limits<int64_t>::max())));
}

// ---- session methods -------------------------------------------------------------

constexpr Param kSessionStartParams[] = {
    {"namespace", Kind::Str, "\"default\""},
    {"client_id", Kind::Str, "\"default\""},
    {"metadata", Kind::OptDict, "None"},
};

// Builds the session from namespace and client_id, each "default" when omitted, plus metadata, and
// returns the engine's new session id as a Python str.
Ref session_start(PyQuorbinDB& self, const Args& args) {
  // A null engine ends the call with an empty Ref before anything is converted; every method in
  // this file starts with this same check.
  QuorbinDB* db = self.require_open();
  if (!db) return {};
  // No metadata stores the empty object.
  json::Value metadata = json::Value::object();
  if (args.has("metadata")) {
    // The dict is converted before the engine is called, so a value py_to_json cannot express ends
    // the call with no session started.
    std::optional<json::Value> converted = py_types::py_to_json(args.object("metadata"));
    if (!converted) return {};
    metadata = std::move(*converted);
  }
  Result<std::string> id = db->session_start(args.get<std::string>("namespace"),
                                             args.get<std::string>("client_id"), metadata);
  // Engine failures are not raised here directly: map_err turns the error into what the call
  // returns.
  if (!id) return map_err(id.error());
  return pyglue::to_py(*id);
}

// session_id carries no default text, unlike summary, which when omitted reaches the engine as an
// empty optional.
constexpr Param kSessionEndParams[] = {
    {"session_id", Kind::Str},
    {"summary", Kind::OptStr, "None"},
};

Ref session_end(PyQuorbinDB& self, const Args& args) {
  QuorbinDB* db = self.require_open();
  if (!db) return {};
  // The engine returns a SessionSummary for the ended session, and session_summary_to_dict turns
  // it into the returned dict.
  Result<SessionSummary> summary =
      db->session_end(args.get<std::string>("session_id"), args.opt<std::string>("summary"));
  if (!summary) return map_err(summary.error());
  return py_types::session_summary_to_dict(*summary);
}

constexpr Param kActiveSessionParams[] = {
    {"namespace", Kind::Str, "\"default\""},
    {"client_id", Kind::Str, "\"default\""},
};

// Two layers are unwrapped: the Result for engine failure, then the optional for whether the
// namespace and client pair has an active session.
Ref active_session(PyQuorbinDB& self, const Args& args) {
  QuorbinDB* db = self.require_open();
  if (!db) return {};
  Result<std::optional<Session>> session =
      db->active_session(args.get<std::string>("namespace"), args.get<std::string>("client_id"));
  if (!session) return map_err(session.error());
  // Having no active session is not an error: the call returns None rather than raising.
  if (!*session) return pyglue::none();
  return py_types::session_to_dict(**session);
}

constexpr Param kSessionHistoryParams[] = {
    {"namespace", Kind::Str, "\"default\""},
    {"client_id", Kind::Str, "\"default\""},
    {"limit", Kind::Count, "10"},
};

// Lists up to limit sessions for the pair, each as a dict; limit defaults to 10 and goes through
// signed_limit before reaching the engine.
Ref session_history(PyQuorbinDB& self, const Args& args) {
  QuorbinDB* db = self.require_open();
  if (!db) return {};
  Result<std::vector<Session>> sessions =
      db->session_history(args.get<std::string>("namespace"), args.get<std::string>("client_id"),
                          signed_limit(args.get<uint64_t>("limit")));
  if (!sessions) return map_err(sessions.error());
  // list_to_py applies session_to_dict to each Session in the order the engine returned them; an
  // empty history gives an empty list.
  return py_types::list_to_py(*sessions, py_types::session_to_dict);
}

constexpr Param kSessionAbandonStaleParams[] = {
    {"max_age_hours", Kind::Float, "24.0"},
};

// max_age_hours defaults to 24.0 and is passed as a double; the result is the engine's count as a
// Python int.
Ref session_abandon_stale(PyQuorbinDB& self, const Args& args) {
  QuorbinDB* db = self.require_open();
  if (!db) return {};
  Result<uint64_t> abandoned = db->session_abandon_stale(args.get<double>("max_age_hours"));
  if (!abandoned) return map_err(abandoned.error());
  return pyglue::to_py(*abandoned);
}

// ---- temporal views ------------------------------------------------------------

constexpr Param kStaleParams[] = {
    {"days", Kind::Float, "30.0"},
    {"limit", Kind::Count, "50"},
    {"namespace", Kind::OptStr, "None"},
};

// days defaults to 30.0 and limit to 50, and namespace None leaves the filter unset; each returned
// Memory becomes a dict through memory_to_dict, keeping the engine's order.
Ref stale(PyQuorbinDB& self, const Args& args) {
  QuorbinDB* db = self.require_open();
  if (!db) return {};
  Result<std::vector<Memory>> memories = db->stale(
      args.get<double>("days"), args.get<uint64_t>("limit"), args.opt<std::string>("namespace"));
  if (!memories) return map_err(memories.error());
  return py_types::list_to_py(*memories, py_types::memory_to_dict);
}

constexpr Param kUpcomingParams[] = {
    {"days", Kind::Float, "7.0"},
    {"limit", Kind::Count, "50"},
    {"namespace", Kind::OptStr, "None"},
};

// Same shape as stale with a 7.0-day default window; only the engine call differs.
Ref upcoming(PyQuorbinDB& self, const Args& args) {
  QuorbinDB* db = self.require_open();
  if (!db) return {};
  Result<std::vector<Memory>> memories = db->upcoming(
      args.get<double>("days"), args.get<uint64_t>("limit"), args.opt<std::string>("namespace"));
  if (!memories) return map_err(memories.error());
  return py_types::list_to_py(*memories, py_types::memory_to_dict);
}

constexpr Param kEntityProfileParams[] = {
    {"entity", Kind::Str},
    {"days", Kind::Float, "90.0"},
    {"namespace", Kind::OptStr, "None"},
};

// entity has no default; days defaults to 90.0, namespace None leaves the filter unset, and the
// EntityProfile becomes one dict.
Ref entity_profile(PyQuorbinDB& self, const Args& args) {
  QuorbinDB* db = self.require_open();
  if (!db) return {};
  Result<EntityProfile> profile =
      db->entity_profile(args.get<std::string>("entity"), args.get<double>("days"),
                         args.opt<std::string>("namespace"));
  if (!profile) return map_err(profile.error());
  return py_types::entity_profile_to_dict(*profile);
}

constexpr Param kRelationshipDepthParams[] = {
    {"entity", Kind::Str},
    {"namespace", Kind::OptStr, "None"},
};

// Takes the entity and an optional namespace, with no time window, and returns
// relationship_depth_to_dict of the engine's record.
Ref relationship_depth(PyQuorbinDB& self, const Args& args) {
  QuorbinDB* db = self.require_open();
  if (!db) return {};
  Result<RelationshipDepth> depth = db->relationship_depth(args.get<std::string>("entity"),
                                                           args.opt<std::string>("namespace"));
  if (!depth) return map_err(depth.error());
  return py_types::relationship_depth_to_dict(*depth);
}

// ---- the block -------------------------------------------------------------------

constexpr pyglue::MethodSpec<PyQuorbinDB> kSessionStart{"session_start", kSessionStartParams, "",
                                                        &session_start};
// Each spec ties a Python method name to its parameter table and handler; all nine here give the
// empty string as the third field.
constexpr pyglue::MethodSpec<PyQuorbinDB> kSessionEnd{"session_end", kSessionEndParams, "",
                                                      &session_end};
constexpr pyglue::MethodSpec<PyQuorbinDB> kActiveSession{"active_session", kActiveSessionParams,
                                                         "", &active_session};
constexpr pyglue::MethodSpec<PyQuorbinDB> kSessionHistory{"session_history",
                                                          kSessionHistoryParams, "",
                                                          &session_history};
constexpr pyglue::MethodSpec<PyQuorbinDB> kSessionAbandonStale{
    "session_abandon_stale", kSessionAbandonStaleParams, "", &session_abandon_stale};
constexpr pyglue::MethodSpec<PyQuorbinDB> kStale{"stale", kStaleParams, "", &stale};
constexpr pyglue::MethodSpec<PyQuorbinDB> kUpcoming{"upcoming", kUpcomingParams, "", &upcoming};
constexpr pyglue::MethodSpec<PyQuorbinDB> kEntityProfile{"entity_profile", kEntityProfileParams,
                                                         "", &entity_profile};
constexpr pyglue::MethodSpec<PyQuorbinDB> kRelationshipDepth{
    "relationship_depth", kRelationshipDepthParams, "", &relationship_depth};

// The procedural and substitution-category methods that come after
// relationship_depth in the published list have a block of their own
// (py_engine/procedural.cpp).
const pyglue::Entry kSessionTemporalEntries[] = {
    pyglue::method<kSessionStart>(),
    pyglue::method<kSessionEnd>(),
    pyglue::method<kActiveSession>(),
    pyglue::method<kSessionHistory>(),
    pyglue::method<kSessionAbandonStale>(),
    pyglue::method<kStale>(),
    pyglue::method<kUpcoming>(),
    pyglue::method<kEntityProfile>(),
    pyglue::method<kRelationshipDepth>(),
};
// The block is built from the nine entries above, so a new method needs both a spec and an entry
// in kSessionTemporalEntries.
pyglue::Block<PyQuorbinDB> session_temporal_block(kSessionTemporalEntries);

}  // namespace

}  // namespace quorbindb::py_engine
