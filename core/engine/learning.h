// Weight learning: fits w_sim, w_decay, w_recency, gate_tau and alpha_imp to
// the stored recall feedback by one bounded pass of coordinate search (ten
// fixed steps, each kept only when it lowers a pairwise ranking loss, then a
// trust region of +/-0.05 around the loaded weights). QuorbinDB::run_learning
// drives it; these are its pieces.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/base/scoring.h"
#include "core/engine/cache.h"

namespace quorbindb::learning {

// Runs with fewer recorded feedback calls than this do nothing.
inline constexpr int64_t kMinFeedbackCount = 20;
// A relevant hit should outscore an irrelevant one of the same query by this much.
inline constexpr double kRankingMargin = 0.05;
// Saved weights stay this close to the loaded ones.
inline constexpr double kTrustRegion = 0.05;
// Similarity of a judged hit whose score was not reported.
inline constexpr double kFallbackSimilarity = 0.5;

// One recall_feedback row as read for learning.
struct FeedbackRow {
  std::optional<std::string> query_text;
  std::string rid;
  std::string feedback;
  std::optional<double> score_at_retrieval;
};

// One training sample: a judged memory's score components now.
struct FeedbackFeatures {
  std::string feedback;
  double similarity = 0;
  double decay = 0;
  double recency = 0;
  double importance = 0;
  double valence = 0;
  size_t query_group = 0;  // index of the row's query text, by first appearance
};

// Samples for the rows whose memory is in `cache`, in row order. Rows without
// query text share the group of the empty text. The similarity inverts the
// composite score (gate fully open, no valence factor) under `weights`.
std::vector<FeedbackFeatures> build_samples(std::span<const FeedbackRow> rows,
                                            const ScoringCache& cache,
                                            const LearnedWeights& weights, double now);

// Mean squared hinge of (irrelevant - relevant + margin) over every pair of a
// "relevant" and an "irrelevant" sample of the same query group; 0.0 without pairs.
double compute_loss(const LearnedWeights& weights, std::span<const FeedbackFeatures> samples);

// The coordinate search of one run, from `loaded`: the best weights found
// (renormalised, inside the trust region, generation and keyword_boost as
// loaded) and whether any step lowered the loss.
struct SearchOutcome {
  LearnedWeights weights;
  double base_loss = 0;
  double best_loss = 0;
  bool improved = false;
};
SearchOutcome search_weights(const LearnedWeights& loaded,
                             std::span<const FeedbackFeatures> samples);

}  // namespace quorbindb::learning
