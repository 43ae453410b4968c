// The module functions of consolidation: consolidate and
// find_consolidation_candidates run the engine's passes on a QuorbinDB
// instance; _cosine_similarity, _extractive_summary and _find_clusters run the
// pure building blocks on plain Python values (memory dicts of the caller's
// own).
#include <optional>
#include <string>
#include <vector>

#include "core/cognition/consolidate.h"
#include "core/vector/vector_math.h"
#include "python/module.h"
#include "python/py_engine/mod.h"
#include "python/py_types.h"
#include "python/pyglue/module.h"

namespace quorbindb::py_consolidate {

namespace {

using consolidate::MemoryWithEmbedding;
using py_engine::PyQuorbinDB;
using pyglue::Args;
using pyglue::Kind;
using pyglue::Param;
using pyglue::Ref;

// Handed to the parameter tables as a function rather than as a type pointer. The tables stay
// constexpr, and the class object is fetched only when a call reads its arguments.
PyTypeObject* quorbindb_type() { return pyglue::Class<PyQuorbinDB>::type(); }

// ---- memory dicts --------------------------------------------------------------

// rid, type, text, embedding, created_at, importance, valence, half_life,
// last_access, metadata; the namespace is left out.
Ref mem_with_emb_to_dict(const MemoryWithEmbedding& m) {
  // The key is "type" while the field is memory_type. dict_to_mem_with_embedding reads the same
  // key names, so a dict built here can go back into _extractive_summary or _find_clusters, losing
  // only the namespace.
  return pyglue::DictBuilder()
      .set("rid", pyglue::to_py(m.rid))
      .set("type", pyglue::to_py(m.memory_type))
      .set("text", pyglue::to_py(m.text))
      .set("embedding", pyglue::to_py(m.embedding))
      .set("created_at", pyglue::to_py(m.created_at))
      .set("importance", pyglue::to_py(m.importance))
      .set("valence", pyglue::to_py(m.valence))
      .set("half_life", pyglue::to_py(m.half_life))
      .set("last_access", pyglue::to_py(m.last_access))
      .set("metadata", py_types::json_to_py(m.metadata))
      .finish();
}

// A caller's dict, key by key; absent keys keep their defaults, and only
// "metadata" takes None (as JSON null). nullopt with the conversion's error.
std::optional<MemoryWithEmbedding> dict_to_mem_with_embedding(PyObject* dict) {
  MemoryWithEmbedding m;
  // The || chain stops at the first key that fails, and later keys are never read. For example, if
  // "text" holds an int, the read fails there and "type" onward stay unread. The order of the
  // reads therefore decides which error reaches the caller.
  if (!pyglue::read_dict_key(dict, "rid", m.rid, pyglue::to_string) ||
      !pyglue::read_dict_key(dict, "text", m.text, pyglue::to_string) ||
      !pyglue::read_dict_key(dict, "type", m.memory_type, pyglue::to_string) ||
      !pyglue::read_dict_key(dict, "embedding", m.embedding, pyglue::to_vector) ||
      !pyglue::read_dict_key(dict, "created_at", m.created_at, pyglue::to_double) ||
      !pyglue::read_dict_key(dict, "importance", m.importance, pyglue::to_double) ||
      !pyglue::read_dict_key(dict, "valence", m.valence, pyglue::to_double) ||
      !pyglue::read_dict_key(dict, "half_life", m.half_life, pyglue::to_double) ||
      !pyglue::read_dict_key(dict, "last_access", m.last_access, pyglue::to_double) ||
      !pyglue::read_dict_key(dict, "metadata", m.metadata, py_types::py_to_json)) {
    return std::nullopt;
  }
  return m;
}

// Converts every dict or none of them. The first dict that fails ends the loop and the partial
// vector is dropped, so the caller gets one Python error and no memories.
std::optional<std::vector<MemoryWithEmbedding>> read_memories(const std::vector<Ref>& dicts) {
  std::vector<MemoryWithEmbedding> memories;
  memories.reserve(dicts.size());
  for (const Ref& dict : dicts) {
    std::optional<MemoryWithEmbedding> m = dict_to_mem_with_embedding(dict.get());
    if (!m) return std::nullopt;
    // The memories keep the dicts' order, so memories[i] came from dicts[i]; find_clusters relies
    // on this when it maps positions back to the caller's objects.
    memories.push_back(std::move(*m));
  }
  return memories;
}

// ---- runs on an instance ---------------------------------------------------------

consolidate::CandidateOptions candidate_options(const Args& args) {
  // Reads the four candidate parameters by name. kConsolidateParams and kCandidateParams declare
  // them under the same names and defaults, so one reader serves both.
  consolidate::CandidateOptions o;
  o.sim_threshold = args.get<double>("sim_threshold");
  o.time_window_days = args.get<double>("time_window_days");
  o.min_cluster_size = args.get<uint64_t>("min_cluster_size");
  o.limit = args.get<uint64_t>("limit");
  o.use_entity_overlap = true;  // callers cannot switch the entity gate off
  return o;
}

// Runs `call(engine)` on the `db` argument under a shared borrow, after the
// closed check; the engine error becomes RuntimeError. The Python results are
// built after the call, with no engine lock held.
template <typename Call, typename Convert>
Ref on_instance(const Args& args, Call&& call, Convert&& convert) {
  // "db" is declared with Kind::Instance and quorbindb_type in both parameter tables, and this
  // code relies on that to treat the object as a PyQuorbinDB.
  PyObject* object = args.object("db");
  pyglue::BorrowGuard borrow(pyglue::Class<PyQuorbinDB>::header(object), pyglue::Borrow::Shared);
  // If the shared borrow cannot be taken, the engine is not called and the empty Ref, this
  // binding's failure return, goes back to Python.
  if (!borrow) return {};
  // The borrow stays held until on_instance returns, so it covers both the engine call and the
  // conversion that call_engine performs.
  const PyQuorbinDB& self = pyglue::Class<PyQuorbinDB>::instance(object)->value();
  return py_engine::call_engine(self, call, convert);
}

// These defaults are what candidate_options sees when the caller omits an argument: for example a
// 0.6 similarity threshold, a 7-day window and at most 100 results.
constexpr Param kConsolidateParams[] = {
    {"db", Kind::Instance, nullptr, false, &quorbindb_type},
    {"sim_threshold", Kind::Float, "0.6"},
    {"time_window_days", Kind::Float, "7.0"},
    {"min_cluster_size", Kind::Count, "2"},
    {"limit", Kind::Count, "100"},
    {"dry_run", Kind::Flag, "False"},
};

Ref run_consolidate(const Args& args) {
  // The options are built before the borrow is taken. The lambda captures them by reference, and
  // on_instance runs the lambda before it returns, so the reference stays valid.
  consolidate::ConsolidateOptions options{candidate_options(args), args.get<bool>("dry_run")};
  return on_instance(
      args, [&](QuorbinDB& db) { return consolidate::consolidate(db, options); },
      [](const std::vector<json::Value>& results) {
        // Each engine result is a JSON value, converted with json_to_py and kept in the engine's
        // order.
        return py_types::list_to_py(results, py_types::json_to_py);
      });
}

constexpr pyglue::FunctionSpec kConsolidate{"consolidate", kConsolidateParams,
                                            "Run the full consolidation pipeline.",
                                            &run_consolidate};

// The same entries as kConsolidateParams without dry_run, so candidate_options reads both tables
// alike.
constexpr Param kCandidateParams[] = {
    {"db", Kind::Instance, nullptr, false, &quorbindb_type},
    {"sim_threshold", Kind::Float, "0.6"},
    {"time_window_days", Kind::Float, "7.0"},
    {"min_cluster_size", Kind::Count, "2"},
    {"limit", Kind::Count, "100"},
};

Ref find_consolidation_candidates(const Args& args) {
  const consolidate::CandidateOptions options = candidate_options(args);
  return on_instance(
      args,
      [&](QuorbinDB& db) { return consolidate::find_consolidation_candidates(db, options); },
      [](const std::vector<consolidate::Cluster>& clusters) {
        // Nested conversion into a list of clusters, each a list of member dicts from
        // mem_with_emb_to_dict. Every member's embedding and metadata become Python objects.
        return py_types::list_to_py(clusters, [](const consolidate::Cluster& cluster) {
          return py_types::list_to_py(cluster, mem_with_emb_to_dict);
        });
      });
}

constexpr pyglue::FunctionSpec kFindCandidates{"find_consolidation_candidates", kCandidateParams,
                                               "Find consolidation candidates.",
                                               &find_consolidation_candidates};

// ---- pure building blocks ----------------------------------------------------------

constexpr Param kCosineParams[] = {{"a", Kind::Vector}, {"b", Kind::Vector}};

// Both arguments arrive as float vectors, and the scalar from consolidate::cosine_similarity is
// returned as a Python number. What unequal lengths or zero vectors give is left to that function.
Ref cosine_similarity(const Args& args) {
  return pyglue::to_py(consolidate::cosine_similarity(args.get<std::vector<float>>("a"),
                                                      args.get<std::vector<float>>("b")));
}

constexpr pyglue::FunctionSpec kCosine{"_cosine_similarity", kCosineParams,
                                       "Compute cosine similarity between two vectors.",
                                       &cosine_similarity};

// Kind::DictList yields a std::vector<Ref> with one reference per dict, which read_memories walks
// in order.
constexpr Param kSummaryParams[] = {{"memories", Kind::DictList}};

Ref extractive_summary(const Args& args) {
  std::optional<std::vector<MemoryWithEmbedding>> memories =
      read_memories(args.get<std::vector<Ref>>("memories"));
  // A dict that failed conversion has left its error; the empty Ref raises it before any summary
  // is computed.
  if (!memories) return {};
  return pyglue::to_py(consolidate::extractive_summary(*memories));
}

constexpr pyglue::FunctionSpec kSummary{
    "_extractive_summary", kSummaryParams,
    "Generate an extractive summary from a list of memory dicts.", &extractive_summary};

// Only _find_clusters takes max_cluster_size. CandidateOptions, used by the instance passes, is
// filled without one.
constexpr Param kClusterParams[] = {
    {"memories", Kind::DictList},
    {"sim_threshold", Kind::Float, "0.6"},
    {"time_window_days", Kind::Float, "7.0"},
    {"min_cluster_size", Kind::Count, "2"},
    {"max_cluster_size", Kind::Count, "10"},
};

// The clusters hold the caller's own dict objects, seed first.
Ref find_clusters(const Args& args) {
  // Bound by reference to the parsed argument, which lives as long as args. The result below
  // indexes these dicts by position, so they must stay alive until the lists are built.
  const std::vector<Ref>& dicts = args.get<std::vector<Ref>>("memories");
  std::optional<std::vector<MemoryWithEmbedding>> memories = read_memories(dicts);
  if (!memories) return {};
  const consolidate::ClusterOptions options{
      args.get<double>("sim_threshold"), args.get<double>("time_window_days"),
      args.get<uint64_t>("min_cluster_size"), args.get<uint64_t>("max_cluster_size")};
  // Called with nullptr as its third argument. The clusters come back as positions into *memories,
  // not as memories.
  const std::vector<std::vector<size_t>> clusters =
      consolidate::find_clusters(*memories, options, nullptr);
  return py_types::list_to_py(clusters, [&](const std::vector<size_t>& positions) {
    // Each position p indexes the list that read_memories walked in order, so dicts[p] is the dict
    // that produced memory p. For a cluster {2, 0}, the list holds the third dict and then the
    // first. Returning the Ref shares the caller's own object instead of building a new dict.
    return py_types::list_to_py(positions, [&](size_t p) { return dicts[p]; });
  });
}

constexpr pyglue::FunctionSpec kClusters{"_find_clusters", kClusterParams,
                                         "Find clusters of related memories.", &find_clusters};

// Each ModuleFunction registers its spec at a position from module.h, which fixes where it sits in
// the module and in __all__. For example, consolidate takes kPosConsolidate, which is 7.
pyglue::ModuleFunction<kConsolidate> consolidate_item(py::kPosConsolidate);
pyglue::ModuleFunction<kFindCandidates> candidates_item(py::kPosFindConsolidationCandidates);
pyglue::ModuleFunction<kCosine> cosine_item(py::kPosCosineSimilarity);
pyglue::ModuleFunction<kSummary> summary_item(py::kPosExtractiveSummary);
pyglue::ModuleFunction<kClusters> clusters_item(py::kPosFindClusters);

}  // namespace

}  // namespace quorbindb::py_consolidate
