// Procedural-memory methods of the Python class QuorbinDB: record_procedural,
// surface_procedural, reinforce_procedural and procedural_stats. Each makes
// one engine call; clamping, filtering and logging are the engine's.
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

Ref procedural_stat_to_dict(const ProceduralStat& stat) {
  return pyglue::DictBuilder()
      .set("domain", pyglue::to_py(stat.domain))
      .set("count", pyglue::to_py(stat.count))
      .set("avg_effectiveness", pyglue::to_py(stat.avg_importance))
      .finish();
}

constexpr Param kSurfaceProceduralParams[] = {
    {"query_embedding", Kind::Vector},
    {"query_text", Kind::OptStr, "None"},
    {"domain", Kind::OptStr, "None"},
    {"top_k", Kind::Count, "5"},
    {"namespace", Kind::OptStr, "None"},
};

// The query text only seeds graph expansion; the vector alone does the search.
Ref surface_procedural(PyQuorbinDB& self, const Args& args) {
  ProceduralQuery query;
  query.query_text = args.opt<std::string>("query_text");
  query.domain = args.opt<std::string>("domain");
  query.top_k = static_cast<size_t>(args.get<uint64_t>("top_k"));
  query.namespace_ = args.opt<std::string>("namespace");
  return call_engine(
      self,
      [&](QuorbinDB& db) {
        return db.surface_procedural(args.get<std::vector<float>>("query_embedding"), query);
      },
      py_types::recall_results_to_py);
}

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
        return db.record_procedural(input);
      },
      as_py);
}

constexpr Param kReinforceProceduralParams[] = {
    {"rid", Kind::Str},
    {"outcome", Kind::Float},
};

Ref reinforce_procedural(PyQuorbinDB& self, const Args& args) {
  return call_engine(
      self,
      [&](QuorbinDB& db) {
        return db.reinforce_procedural(args.get<std::string>("rid"), args.get<double>("outcome"));
      },
      [](bool reinforced) { return pyglue::boolean(reinforced); });
}

constexpr Param kProceduralStatsParams[] = {{"namespace", Kind::OptStr, "None"}};

Ref procedural_stats(PyQuorbinDB& self, const Args& args) {
  return call_engine(
      self, [&](QuorbinDB& db) { return db.procedural_stats(args.opt<std::string>("namespace")); },
      [](const std::vector<ProceduralStat>& stats) {
        return py_types::list_to_py(stats, procedural_stat_to_dict);
      });
}

constexpr pyglue::MethodSpec<PyQuorbinDB> kSurfaceProcedural{
    "surface_procedural", kSurfaceProceduralParams, "", &surface_procedural};
constexpr pyglue::MethodSpec<PyQuorbinDB> kRecordProcedural{
    "record_procedural", kRecordProceduralParams, "", &record_procedural};
constexpr pyglue::MethodSpec<PyQuorbinDB> kReinforceProcedural{
    "reinforce_procedural", kReinforceProceduralParams, "", &reinforce_procedural};
constexpr pyglue::MethodSpec<PyQuorbinDB> kProceduralStats{
    "procedural_stats", kProceduralStatsParams, "", &procedural_stats};

const pyglue::Entry kProceduralEntries[] = {
    pyglue::method<kSurfaceProcedural>(),
    pyglue::method<kRecordProcedural>(),
    pyglue::method<kReinforceProcedural>(),
    pyglue::method<kProceduralStats>(),
};
pyglue::Block<PyQuorbinDB> procedural_block(kProceduralEntries);

}  // namespace

}  // namespace quorbindb::py_engine
