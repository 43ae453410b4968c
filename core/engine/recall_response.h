// Steps of a recall response that decide something of their own: how many
// cached memories count as candidates, which other domains a one-domain
// response offers, and which results a refinement drops. Pure functions over
// data the caller owns; the cache ones run under the cache's read lock.
#pragma once

#include <cstddef>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/base/types.h"
#include "core/engine/cache.h"

namespace quorbindb::recall {

// Rows whose status recall admits ("active", or also "consolidated" when
// options.include_consolidated) and whose memory type, namespace, domain and
// source equal the given filters. The time window is not applied.
size_t response_candidate_count(const ScoringCache& cache, const RecallOptions& filters);

// Up to n distinct domains of the cached rows (any status, any namespace),
// neither among `result_domains` nor "general", in no particular order.
std::vector<std::string> other_domains(const ScoringCache& cache,
                                       const std::unordered_set<std::string>& result_domains,
                                       size_t n);

// Removes, in place, every result whose rid is in `rids`; the rest keep their order.
void drop_original_results(std::vector<RecallResult>& results,
                           const std::unordered_set<std::string>& rids);

}  // namespace quorbindb::recall
