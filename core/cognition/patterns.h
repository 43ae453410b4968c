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

// upsert_pattern inside a scope the caller holds (the run stores all its
// candidates in one).
Result<bool> upsert_pattern_in(QuorbinDB& db, WriteScope& scope, const RawPattern& candidate,
                               double now);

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
Result<uint64_t> expire_stale_patterns_in(WriteScope& scope, double now, double max_age_secs);

// Stored patterns, of one type and/or status when given, by confidence
// descending, then pattern id (so equal confidences come in a fixed order).
Result<std::vector<Pattern>> get_patterns(QuorbinDB& db,
                                          const std::optional<std::string>& pattern_type,
                                          const std::optional<std::string>& status,
                                          uint64_t limit);

// One row of the get_patterns statement. JSON columns that do not parse give
// an empty list (evidence, entities) or an empty object (context).
Result<Pattern> row_to_pattern(const QuorbinDB& db, const sqlite::Statement& stmt);

// ---- mining ---------------------------------------------------------------------
//
// Each miner returns candidates and stores nothing; only mine_patterns
// stores. A miner holds the writer mutex while it queries; the miners that
// compare vectors fetch them after releasing it (the fetch takes it itself),
// decoding cold-tier frames as the recall path does. Where SQL would leave
// the order of rows open (ties, GROUP BY), the miners name one, so a second
// run over the same data proposes the same candidates in the same order.

// The thresholds of one mining run; the defaults are those of the think pass.
struct PatternMiningConfig {
  uint64_t co_occurrence_min_shared = 3;
  uint64_t temporal_min_events = 3;
  double topic_similarity_threshold = 0.55;
  double topic_window_days = 30.0;
  uint64_t hub_min_degree = 5;
  uint64_t max_candidates = 50;  // stored per run; also the cross-domain miner's cap
  uint64_t cross_domain_samples_per_domain = 15;
  double cross_domain_min_similarity = 0.5;
  uint64_t cross_domain_max_per_pair = 3;
  uint64_t bridge_min_domains = 2;
  uint64_t bridge_min_mentions = 3;
  bool cross_domain_enabled = true;  // off: neither cross-domain nor bridge candidates
};

struct PatternMiningResult {
  uint64_t new_patterns = 0;
  uint64_t updated_patterns = 0;
  uint64_t stale_patterns = 0;
};

// Runs the miners in their fixed order (co-occurrence, temporal, valence,
// topic, hubs, then cross-domain and bridges when enabled), drops repeats of
// a type and dedup key within the run (one finding counts once), stores the
// first max_candidates candidates in that order with one `now`, then marks the
// patterns unconfirmed for 30 days stale. The stores and the stale marking
// share one write scope: a failure anywhere leaves none of the run's writes.
Result<PatternMiningResult> mine_patterns(QuorbinDB& db, const PatternMiningConfig& config);

// Pairs of relation sources sharing at least `min_shared` distinct targets;
// at most 20, most shared first, ties by the two names.
Result<std::vector<RawPattern>> mine_co_occurrence(QuorbinDB& db, uint64_t min_shared);
// Relation sources of degree >= min_degree; at most 10, highest first, ties by name.
Result<std::vector<RawPattern>> mine_entity_hubs(QuorbinDB& db, uint64_t min_degree);
// Hours of the week (UTC, from the epoch's Thursday) in which active episodic
// memories pile up beyond mean + 2 sd of the 168 buckets.
Result<std::vector<RawPattern>> mine_temporal_clusters(QuorbinDB& db, uint64_t min_events);
// A shift of mean valence between the last 14 days and the 21 before.
Result<std::vector<RawPattern>> mine_valence_trend(QuorbinDB& db);
// Clusters of similar memories among the 200 newest with a vector, spanning
// at least 7 days.
Result<std::vector<RawPattern>> mine_topic_clusters(QuorbinDB& db, double similarity_threshold,
                                                    double window_days);
// Near neighbours (delta index search) of sampled memories that lie in
// another domain, scored by similarity, domain surprise and shared entities.
// Samples per domain: most important, newest, and then newest again by rid
// order, so a second run samples the same memories.
Result<std::vector<RawPattern>> mine_cross_domain_patterns(QuorbinDB& db,
                                                           const PatternMiningConfig& config);
// Entities mentioned in at least min_domains domains (each with at least
// min_mentions active memories, "general" not counted), scored by the spread
// and rarity; at most 10, most confident first, ties by entity name.
Result<std::vector<RawPattern>> mine_entity_bridges(QuorbinDB& db, uint64_t min_domains,
                                                    uint64_t min_mentions);

}  // namespace patterns
}  // namespace quorbindb
