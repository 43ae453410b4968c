// The keyword source's ranked and importance hit lists, read from the
// full-text index with as few memory rows as they need. Internal to
// recall_keyword*.cpp and their tests.
//
// The ranked statement orders every match by rank * (0.5 + importance) and
// the importance statement by importance, each looking up the memory row of
// every match. Here the index gives each match's rowid and rank alone; the
// importances of all memories lie between the table's least and greatest,
// which bounds each match's key, so rows are looked up best bound first
// until no match left could enter a list. Matches are ranked only as far as
// the ranked list can need them (recall_rank_gate.h), from one walk of each
// phrase's rows where the expression allows it (recall_match_walk.h), from
// the gated statement otherwise. Both lists come out as the statements give
// them, equal keys in the index's rowid order.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/engine/cache.h"
#include "core/engine/recall.h"

namespace quorbindb {
class QuorbinDB;
}

namespace quorbindb::recall {

// The importance statement's threshold: max(0.7 x mean importance, 0.25)
// over every cached row, 0.5 for an empty cache, the importances summed in
// the rid index's order.
double importance_threshold(const ScoringCache& cache);

// Bounds of that threshold from a sum in slot order, which reads the
// columns straight through instead of walking the rid index. Both sums lie
// within a known distance of each other, so lo <= threshold <= hi, and an
// importance outside (lo, hi] compares with the threshold as with either
// bound. When the sum is not finite both bounds are the threshold itself.
struct ThresholdBounds {
  double lo = 0.0;
  double hi = 0.0;
};
ThresholdBounds importance_threshold_bounds(const ScoringCache& cache);

struct KeywordHits {
  std::vector<std::string> ranked;
  std::vector<std::string> important;
};

struct HitRequest {
  bool ranked = false;
  bool important = false;
  size_t ranked_limit = 0;
  // Ranks only when the expression has at least this many matches (0: in
  // any case); with fewer the ranked list is left empty, for a caller that
  // would set a list that short aside anyway.
  size_t rank_from = 0;
};

struct KeywordPass {
  enum class Outcome {
    kDone,
    // A match's importance fell between the threshold's bounds: run again
    // with the exact threshold.
    kNeedsExactThreshold,
    // The statements would compare values this pass does not read the same
    // way (an importance or rank that is not a finite number), or a
    // statement failed: run the statements themselves.
    kUnusable,
  };
  Outcome outcome = Outcome::kUnusable;
  KeywordHits hits;
};

// The lists `want` asks for of the matches of `expression` that are active
// memories of the options' type and namespace, on one read connection.
KeywordPass keyword_pass(QuorbinDB& db, const std::string& expression, HitRequest want,
                         ThresholdBounds threshold, const RecallOptions& o);

}  // namespace quorbindb::recall
