// Patterns: regularities a mining run finds across memories, relations and
// time, stored so that the same finding in a later run re-confirms the
// stored pattern instead of adding a second one.
//
// The store. A pattern is identified within its type by its dedup key (kept
// in the stored context as "dedup_key"); only active rows are matched, so a
// stale pattern found again comes back as a new row. Rows are never deleted.
// Under a data key the description and the context fields that carry memory
// text are sealed; ids, types, numbers, entity names and the dedup key stay
// clear, as the lookup reads them in SQL.
//
// Locks: every statement runs on the writer connection under the writer
// mutex. A new pattern's row, its join rows and its "pattern_upsert"
// operation-log row share one write scope, so they land together or not at
// all; the clock is ticked inside it (writer mutex, then clock mutex).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/base/types.h"
#include "core/error/result.h"
#include "core/platform/sqlite.h"

namespace quorbindb {

class QuorbinDB;
class WriteScope;

namespace patterns {

// Age after which a mining run marks an unconfirmed pattern stale (30 days).
inline constexpr double kStaleAfterSecs = 2'592'000.0;

// ---- store ----------------------------------------------------------------------

// Stores one candidate found at `now` (Unix seconds): re-confirms the active
// pattern of the same type and dedup key (false), or inserts a new one with
// its join rows and logs "pattern_upsert" (true).
Result<bool> upsert_pattern(QuorbinDB& db, const RawPattern& candidate, double now);

// The table step of a pattern row, for a scope the caller holds: inserts
// `pattern` with its evidence and entity join rows, stamped `hlc` (the
// 16-byte clock form) and `origin_actor`. For a pattern id already stored it
// merges instead: confidence, last_confirmed and occurrence_count become the
// larger values, the status is taken only from a strictly later
// last_confirmed, every other column keeps its value; missing join rows are
// still added. Seals description and context under the data key. Logs nothing.
Status upsert_pattern_row(const QuorbinDB& db, WriteScope& scope, const Pattern& pattern,
                          std::span<const uint8_t> hlc, const std::string& origin_actor);

// Marks stale every active pattern last confirmed before now - max_age_secs;
// returns how many. Logs nothing.
Result<uint64_t> expire_stale_patterns(QuorbinDB& db, double now, double max_age_secs);

// Stored patterns, of one type and/or status when given, by confidence
// descending, then pattern id (so equal confidences come in a fixed order).
Result<std::vector<Pattern>> get_patterns(QuorbinDB& db,
                                          const std::optional<std::string>& pattern_type,
                                          const std::optional<std::string>& status,
                                          uint64_t limit);

// One row of the get_patterns statement. JSON columns that do not parse give
// an empty list (evidence, entities) or an empty object (context).
Result<Pattern> row_to_pattern(const QuorbinDB& db, const sqlite::Statement& stmt);

}  // namespace patterns
}  // namespace quorbindb
