// Consolidation: groups of similar memories of one namespace, written close
// together in time, become one semantic summary memory.
//
// The read-only half loads the candidates (active, hot, episodic or semantic
// memories with a vector) and clusters them greedily: seeds in ascending
// creation time, each taking later-listed memories inside the time window
// whose cosine reaches the threshold and whose entity sets (when both have
// some) overlap. find_clusters, mean_embedding and extractive_summary are
// plain functions of their arguments.
//
// The writing half, consolidate(), turns every cluster into a summary in one
// write scope: the summary record, the members' relations copied onto it,
// the members linked, demoted and marked consolidated, and one "consolidate"
// operation-log row. A failure inside a cluster leaves nothing of that
// cluster; the clusters before it stay done.
//
// Locks: the candidate load holds the writer mutex only while it reads rows
// and fetches the vectors after releasing it; a cluster's scope holds the
// writer mutex for its table steps, the clock mutex inside it, and updates
// the scoring cache, vector and graph indexes after commit.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/error/result.h"
#include "core/platform/json.h"

namespace quorbindb {

class QuorbinDB;

namespace consolidate {

// One memory row with its decoded vector; owns all its values.
struct MemoryWithEmbedding {
  std::string rid;
  std::string memory_type = "episodic";
  std::string text;  // plain text, decrypted
  std::vector<float> embedding;
  json::Value metadata = json::Value::object();
  std::string namespace_ = "default";
  double created_at = 0.0;  // Unix seconds
  double importance = 0.5;
  double valence = 0.0;
  double half_life = 604800.0;  // seconds
  double last_access = 0.0;
};

// The memories `query` selects, read under the writer mutex, with their text
// and metadata opened and their vectors attached after it is released
// (through the engine's own path: decrypted, cold frames decompressed), in
// the query's order. `query` selects rid, type, text, created_at, importance,
// valence, half_life, last_access, metadata and namespace, and takes `limit`
// as ?1. A row whose vector is gone by the fetch is left out.
Result<std::vector<MemoryWithEmbedding>> load_memories_with_vectors(QuorbinDB& db,
                                                                    std::string_view query,
                                                                    int64_t limit);

// rid -> names of the entities linked to that memory; only rids with a link.
using EntitySets = std::unordered_map<std::string, std::unordered_set<std::string>>;

using Cluster = std::vector<MemoryWithEmbedding>;

struct ClusterOptions {
  double sim_threshold = 0.6;
  double time_window_days = 7.0;
  uint64_t min_cluster_size = 2;
  uint64_t max_cluster_size = 10;
};

struct CandidateOptions {
  double sim_threshold = 0.6;
  double time_window_days = 7.0;
  uint64_t min_cluster_size = 2;
  uint64_t limit = 100;  // rows the candidate query reads, oldest first
  bool use_entity_overlap = true;
};

struct ConsolidateOptions {
  CandidateOptions candidates;
  bool dry_run = false;
};

// Members a cluster of the candidate search holds at most.
inline constexpr uint64_t kMaxClusterSize = 10;

// Clusters of the candidates, namespace by namespace (groups in no fixed
// order), each seed first, then its members in order of admission.
Result<std::vector<Cluster>> find_consolidation_candidates(QuorbinDB& db,
                                                           const CandidateOptions& options);

// Greedy seed clustering; each cluster is a list of positions into
// `memories`. `entity_sets` may be null (no entity gate). Cannot fail.
std::vector<std::vector<size_t>> find_clusters(std::span<const MemoryWithEmbedding> memories,
                                               const ClusterOptions& options,
                                               const EntitySets* entity_sets);

// The component-wise mean, as long as the first member's vector: a shorter
// vector adds to the first positions, a longer one's extra values are
// ignored. Empty for an empty list.
std::vector<float> mean_embedding(std::span<const MemoryWithEmbedding> memories);

// The most important member's text, then " | " and every other member's
// trimmed text that is neither blank nor equal to it. Empty for an empty list.
std::string extractive_summary(std::span<const MemoryWithEmbedding> memories);

// One result object per cluster. A dry run writes nothing and returns
// previews (cluster_size, preview_summary, source_rids, texts); a real run
// returns (cluster_size, consolidated_rid, entities_linked, importance,
// source_rids, summary). The first error ends the run.
Result<std::vector<json::Value>> consolidate(QuorbinDB& db, const ConsolidateOptions& options);

}  // namespace consolidate
}  // namespace quorbindb
