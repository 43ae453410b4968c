// The scoring cache: per-memory scoring fields of every memory that is not
// tombstoned, so recall scores candidates without a statement per candidate.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include "core/error/result.h"
#include "core/base/string_hash.h"
#include "core/platform/sqlite.h"

namespace quorbindb {

struct ScoringRow {
  double created_at = 0;
  double importance = 0;
  double half_life = 0;
  double last_access = 0;
  double valence = 0;
  std::string consolidation_status;
  std::string memory_type;
  std::string namespace_;
  uint32_t access_count = 0;
  double certainty = 0;
  std::string domain;
  std::string source;
  std::optional<std::string> emotional_state;
};

// Looked up by std::string or std::string_view.
using ScoringCache =
    std::unordered_map<std::string, ScoringRow, TransparentStringHash, std::equal_to<>>;

// Reads every memory that is not tombstoned; a column of the wrong type fails.
Result<ScoringCache> load_scoring_cache(sqlite::Connection& conn);

}  // namespace quorbindb
