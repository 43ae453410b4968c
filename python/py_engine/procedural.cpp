// Procedural-memory and substitution-category methods of the Python class
// QuorbinDB: surface_procedural, record_procedural, reinforce_procedural,
// procedural_stats, then reclassify_conflict, substitution_categories,
// substitution_members, learn_category_members and reset_category_to_seed,
// in one block in that order. Each makes one engine call; clamping,
// filtering, learning and logging are the engine's.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "python/py_engine/mod.h"
#include "python/py_types.h"

namespace quorbindb::py_engine {

namespace {

using pyglue::Args;
using pyglue::Kind;
using pyglue::Param;
using pyglue::Ref;

// The engine's avg_importance is published under the key "avg_effectiveness".
Ref procedural_stat_to_dict(const ProceduralStat& stat) {
  return pyglue::DictBuilder()
      .set("domain", pyglue::to_py(stat.domain))
      .set("count", pyglue::to_py(stat.count))
      .set("avg_effectiveness", pyglue::to_py(stat.avg_importance))
      .finish();
}

// Only query_embedding is required; top_k defaults to 5 and the filters default to None.
constexpr Param kSurfaceProceduralParams[] = {
    {"query_embedding", Kind::Vector},
    {"query_text", Kind::OptStr, "None"},
    {"domain", Kind::OptStr, "None"},
    {"top_k", Kind::Count, "5"},
    {"namespace", Kind::OptStr, "None"},
};

// The query text only seeds graph expansion; the vector alone does the search.
Ref surface_procedural(PyQuorbinDB& self, const Args& args) {
  // The query is built from the already-converted arguments before the closed check; only the
  // vector is read inside the engine call.
  ProceduralQuery query;
  query.query_text = args.opt<std::string>("query_text");
  query.domain = args.opt<std::string>("domain");
  // Count arrives as uint64_t and is narrowed to size_t for the engine.
  query.top_k = static_cast<size_t>(args.get<uint64_t>("top_k"));
  query.namespace_ = args.opt<std::string>("namespace");
  return call_engine(
      self,
      [&](QuorbinDB& db) {
        return db.surface_procedural(args.get<std::vector<float>>("query_embedding"), query);
      },
      py_types::recall_results_to_py);
}

// embedding may be None, in which case the text is embedded; domain, task_context, effectiveness
// and namespace have fixed defaults.
constexpr Param kRecordProceduralParams[] = {
    {"text", Kind::Str},
    {"embedding", Kind::OptVector, "None"},
    {"domain", Kind::Str, "\"general\""},
    {"task_context", Kind::Str, "\"\""},
    {"effectiveness", Kind::Float, "0.5"},
    {"namespace", Kind::Str, "\"default\""},
};

Ref record_procedural(PyQuorbinDB& self, const Args& args) {
  return call_engine(
      self,
      [&](QuorbinDB& db) -> std::optional<Result<std::string>> {
        ProceduralInput input;
        input.text = args.get<std::string>("text");
        // Embedding failures are raised as the embedder raised them.
        std::optional<std::vector<float>> vector =
            self.given_or_embedded(args.opt<std::vector<float>>("embedding"), input.text);
        if (!vector) return std::nullopt;
        input.embedding = std::move(*vector);
        input.domain = args.get<std::string>("domain");
        input.task_context = args.get<std::string>("task_context");
        input.effectiveness = args.get<double>("effectiveness");
        input.namespace_ = args.get<std::string>("namespace");
        // The closed check has already run in call_engine before this lambda, so db is open here;
        // the returned string goes through as_py to a Python str.
        return db.record_procedural(input);
      },
      as_py);
}

constexpr Param kReinforceProceduralParams[] = {
    {"rid", Kind::Str},
    {"outcome", Kind::Float},
};

// An engine error maps through map_err; success becomes True or False from the engine's bool.
Ref reinforce_procedural(PyQuorbinDB& self, const Args& args) {
  return call_engine(
      self,
      [&](QuorbinDB& db) {
        return db.reinforce_procedural(args.get<std::string>("rid"), args.get<double>("outcome"));
      },
      [](bool reinforced) { return pyglue::boolean(reinforced); });
}

constexpr Param kProceduralStatsParams[] = {{"namespace", Kind::OptStr, "None"}};

// A None namespace reaches the engine as nullopt; the stats come back as a list of dicts in the
// engine's order.
Ref procedural_stats(PyQuorbinDB& self, const Args& args) {
  return call_engine(
      self, [&](QuorbinDB& db) { return db.procedural_stats(args.opt<std::string>("namespace")); },
      [](const std::vector<ProceduralStat>& stats) {
        return py_types::list_to_py(stats, procedural_stat_to_dict);
      });
}

// ---- substitution categories ------------------------------------------------------

constexpr Param kReclassifyConflictParams[] = {
    {"conflict_id", Kind::Str},
    {"new_type", Kind::Str},
};

// The same steps call_engine performs, spelled out: closed check, one engine call, map_err on
// failure, then conversion of the value.
Ref reclassify_conflict(PyQuorbinDB& self, const Args& args) {
  QuorbinDB* db = self.require_open();
  if (!db) return {};
  Result<ReclassifyResult> result = db->reclassify_conflict(args.get<std::string>("conflict_id"),
                                                            args.get<std::string>("new_type"));
  if (!result) return map_err(result.error());
  return py_types::reclassify_result_to_dict(*result);
}

// Takes no arguments; each category becomes a dict through py_types, in the order the engine
// returns them.
Ref substitution_categories(PyQuorbinDB& self, const Args&) {
  QuorbinDB* db = self.require_open();
  if (!db) return {};
  Result<std::vector<SubstitutionCategory>> categories = db->substitution_categories();
  if (!categories) return map_err(categories.error());
  return py_types::list_to_py(*categories, py_types::substitution_category_to_dict);
}

constexpr Param kSubstitutionMembersParams[] = {{"category_name", Kind::Str}};

// The category name goes to the engine unchecked; an unknown name is the engine's to refuse.
Ref substitution_members(PyQuorbinDB& self, const Args& args) {
  QuorbinDB* db = self.require_open();
  if (!db) return {};
  Result<std::vector<SubstitutionMember>> members =
      db->substitution_members(args.get<std::string>("category_name"));
  if (!members) return map_err(members.error());
  return py_types::list_to_py(*members, py_types::substitution_member_to_dict);
}

// members is a sequence of (str, float) pairs; source defaults to "llm_suggested".
constexpr Param kLearnCategoryMembersParams[] = {
    {"category_name", Kind::Str},
    {"members", Kind::StrFloatPairs},
    {"source", Kind::Str, "\"llm_suggested\""},
};

// Suggestions default to "llm_suggested", which the engine keeps pending.
Ref learn_category_members(PyQuorbinDB& self, const Args& args) {
  QuorbinDB* db = self.require_open();
  if (!db) return {};
  // The engine returns a count, which is handed back to Python as an int.
  Result<uint64_t> added = db->learn_category_members(
      args.get<std::string>("category_name"),
      args.get<std::vector<std::pair<std::string, double>>>("members"),
      args.get<std::string>("source"));
  if (!added) return map_err(added.error());
  return pyglue::to_py(*added);
}

constexpr Param kResetCategoryToSeedParams[] = {{"category_name", Kind::Str}};

// The engine's count is returned as an int; a failure raises through map_err.
Ref reset_category_to_seed(PyQuorbinDB& self, const Args& args) {
  QuorbinDB* db = self.require_open();
  if (!db) return {};
  Result<uint64_t> removed = db->reset_category_to_seed(args.get<std::string>("category_name"));
  if (!removed) return map_err(removed.error());
  return pyglue::to_py(*removed);
}

// ---- the block -------------------------------------------------------------------

constexpr pyglue::MethodSpec<PyQuorbinDB> kSurfaceProcedural{
    "surface_procedural", kSurfaceProceduralParams, "", &surface_procedural};
constexpr pyglue::MethodSpec<PyQuorbinDB> kRecordProcedural{
    "record_procedural", kRecordProceduralParams, "", &record_procedural};
constexpr pyglue::MethodSpec<PyQuorbinDB> kReinforceProcedural{
    "reinforce_procedural", kReinforceProceduralParams, "", &reinforce_procedural};
constexpr pyglue::MethodSpec<PyQuorbinDB> kProceduralStats{
    "procedural_stats", kProceduralStatsParams, "", &procedural_stats};

constexpr pyglue::MethodSpec<PyQuorbinDB> kReclassifyConflict{
    "reclassify_conflict", kReclassifyConflictParams, "", &reclassify_conflict};
constexpr pyglue::MethodSpec<PyQuorbinDB> kSubstitutionCategories{
    "substitution_categories", {}, "", &substitution_categories};
constexpr pyglue::MethodSpec<PyQuorbinDB> kSubstitutionMembers{
    "substitution_members", kSubstitutionMembersParams, "", &substitution_members};
constexpr pyglue::MethodSpec<PyQuorbinDB> kLearnCategoryMembers{
    "learn_category_members", kLearnCategoryMembersParams, "", &learn_category_members};
constexpr pyglue::MethodSpec<PyQuorbinDB> kResetCategoryToSeed{
    "reset_category_to_seed", kResetCategoryToSeedParams, "", &reset_category_to_seed};

// The order of this array is the order in which the nine methods are added to the class.
const pyglue::Entry kProceduralEntries[] = {
    pyglue::method<kSurfaceProcedural>(),
    pyglue::method<kRecordProcedural>(),
    pyglue::method<kReinforceProcedural>(),
    pyglue::method<kProceduralStats>(),
    pyglue::method<kReclassifyConflict>(),
    pyglue::method<kSubstitutionCategories>(),
    pyglue::method<kSubstitutionMembers>(),
    pyglue::method<kLearnCategoryMembers>(),
    pyglue::method<kResetCategoryToSeed>(),
};
// Constructing this block adds the entries above to the QuorbinDB class.
pyglue::Block<PyQuorbinDB> procedural_block(kProceduralEntries);

}  // namespace

}  // namespace quorbindb::py_engine
