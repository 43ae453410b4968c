// Creating conflicts and the tests detectors run before they create one.
//
// A conflict's id is derived from its unordered pair of sides, so one pair
// has one conflict on every peer: two callers racing on a pair, or two peers
// that detect the same contradiction, name the same row.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/base/result.h"
#include "core/base/types.h"

namespace quorbindb {

class QuorbinDB;

namespace conflict {

// The kind of conflict a contradiction in this relation is. Exact,
// case-sensitive names; never Temporal or Consolidation (detectors choose
// those themselves).
ConflictType classify_conflict(std::string_view rel_type);

// The id of the conflict between a and b, either way round: BLAKE3 of the two
// ids in sorted order, written as a version-8 UUID text.
std::string conflict_id_for_pair(std::string_view a, std::string_view b);

// Whether any conflict, of any status, names the pair either way round.
// Takes the writer mutex itself.
Result<bool> conflict_exists(QuorbinDB& engine, const std::string& a, const std::string& b);

// Stores an open conflict and logs "conflict_detect". When the pair has its
// conflict already, that one is returned unchanged and nothing is logged.
// Takes the clock and the writer mutex itself; the caller holds neither.
Result<Conflict> create_conflict(QuorbinDB& engine, ConflictType conflict_type,
                                 const std::string& memory_a, const std::string& memory_b,
                                 const std::optional<std::string>& entity,
                                 const std::optional<std::string>& rel_type,
                                 const std::string& detection_reason);

}  // namespace conflict
}  // namespace quorbindb
