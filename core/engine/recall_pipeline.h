// The state one recall call shares between its steps, and the candidate
// sources that live in their own files. Internal to recall*.cpp.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "core/base/result.h"
#include "core/base/scoring.h"
#include "core/base/types.h"
#include "core/engine/cache.h"
#include "core/engine/recall.h"

namespace quorbindb {
class QuorbinDB;
}

namespace quorbindb::recall {

struct Pipeline {
  Pipeline(QuorbinDB& engine, std::span<const float> query_embedding,
           const RecallOptions& recall_options)
      : db(engine), query(query_embedding), options(recall_options) {}

  QuorbinDB& db;
  std::span<const float> query;
  const RecallOptions& options;
  // Taken once at the start: every candidate of a call is scored with the
  // same time, weights and query sentiment.
  double now = 0.0;
  LearnedWeights weights;
  double sentiment = 0.0;
  // The candidate list every step fills, boosts, reorders or cuts.
  std::vector<RecallResult> candidates;

  // A candidate built from its cached row, scored by the composite score
  // with similarity `sim`; why_retrieved holds build_why's texts.
  RecallResult score_row(const std::string& rid, const ScoringRow& row, double sim) const;
  // The decay and recency inputs of a row at `now`.
  double decay_of(const ScoringRow& row) const;
  double recency_of(const ScoringRow& row) const;
  // The rids now on the candidate list.
  RidSet candidate_rids() const;
};

// The cosine of the query and the stored vector of `rid` in `embeddings`,
// or nothing when the map has no entry for it.
std::optional<double> query_cosine(const Pipeline& p, const EmbeddingMap& embeddings,
                                   const std::string& rid);

// The candidate sources after the vector hits and the importance sweep, in
// pipeline order. Each appends to or boosts the candidate list; each ends
// recall with an error only when reading stored embeddings fails.
Status add_keyword_candidates(Pipeline& p);  // step 5, recall_keyword.cpp
Status add_valence_candidates(Pipeline& p);  // step 6, recall.cpp
Status add_cold_candidates(Pipeline& p);     // step 7, recall_keyword.cpp
Status add_graph_candidates(Pipeline& p);    // step 8, recall_graph.cpp

}  // namespace quorbindb::recall
