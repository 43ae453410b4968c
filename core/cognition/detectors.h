// Trigger detectors: each looks at the stored data and returns what the agent
// should bring up, as Trigger values, and stores none of them (the think pass
// persists what it gathers; check_all_triggers only returns its list).
//
// Every statement runs on the writer connection under the writer mutex. A
// detector that needs embeddings collects rids under the mutex, releases it
// and then fetches them decoded (decrypted, cold frames decompressed); one
// that records conflicts releases the mutex first. The mutex does not nest.
// Texts come back decrypted: a detector's triggers carry plain text, which
// the trigger store seals on its way to a table.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/result.h"
#include "core/base/types.h"
#include "core/platform/sqlite.h"

namespace quorbindb {

class QuorbinDB;

namespace triggers {

// ---- bulk detectors ----

// Active memories of importance >= importance_threshold (any namespace or
// tier) whose decayed importance fell strictly below decay_threshold, most
// urgent first (urgency = importance - decayed), at most max_triggers.
Result<std::vector<Trigger>> check_decay_triggers(QuorbinDB& db, double importance_threshold,
                                                  double decay_threshold, uint64_t max_triggers);
// One "consolidation_ready" trigger when both the active memories and the
// active episodic ones number at least min_active_memories.
Result<std::vector<Trigger>> check_consolidation_triggers(QuorbinDB& db,
                                                          int64_t min_active_memories);
// One "conflict_escalation" trigger when more than five conflicts are open
// or an open critical one is older than three days.
Result<std::vector<Trigger>> check_conflict_escalation(QuorbinDB& db);

// What the stored-data detectors are handed; the rest have no settings.
struct StoredDataSettings {
  double importance_threshold = 0.5;
  double decay_threshold = 0.1;
  uint64_t max_triggers = 5;  // of the decay detector
  int64_t min_active_memories = 10;
};

// Runs the eight stored-data detectors in their fixed order (decay,
// consolidation ready, conflict escalation, temporal drift, redundancy,
// relationship insight, valence trend, entity anomaly), appending each one's
// triggers to `found` in its own order. The first failure ends the run.
Status append_stored_data_triggers(QuorbinDB& db, const StoredDataSettings& settings,
                                   std::vector<Trigger>& found);
// The eight stored-data detectors (consolidation asked for at 10 memories),
// most urgent first (ties keep the detector order), at most max_triggers.
// Persists nothing; only the redundancy detector's conflicts are written.
// The first failure ends it and drops what was found.
Result<std::vector<Trigger>> check_all_triggers(QuorbinDB& db, double importance_threshold,
                                                double decay_threshold, uint64_t max_triggers);

// ---- trend, anomaly, drift and relationship ----

// The mean valence of the last week against the 30 days before it: one
// trigger when both windows hold three memories and the means differ by more
// than 0.3. Never fails: a failing statement means no trigger.
Result<std::vector<Trigger>> check_valence_trend(QuorbinDB& db);
// Entities holding three or more distinct values of a single-valued relation
// (two birthdays, three employers); at most 10.
Result<std::vector<Trigger>> check_entity_anomaly(QuorbinDB& db);
// Semantic memories older than 90 days not accessed for 30; at most 10.
Result<std::vector<Trigger>> check_temporal_drift(QuorbinDB& db);
// Entities with five or more live relations; at most 10.
Result<std::vector<Trigger>> check_relationship_insight(QuorbinDB& db);

// ---- redundancy ----

// Compares every pair of the 30 newest active embedded memories: near
// duplicates ("redundancy"), look-alikes sharing entities, and look-alikes
// swapping two members of one exclusive category ("potential_conflict"; such
// a pair also gets an open conflict unless one links it already). At most 5
// triggers, in the order found.
Result<std::vector<Trigger>> check_redundancy(QuorbinDB& db);

struct SubstitutionPair {
  std::string category;
  std::string token_a;  // a word only text_a holds
  std::string token_b;  // a word only text_b holds
};

// The first (category, word of a only, word of b only) whose two words are
// active members (confidence >= 0.6) of one active exclusive category. Runs
// on a connection whose mutex the caller holds; a failing lookup finds nothing.
std::optional<SubstitutionPair> check_substitution_category_pair(sqlite::Connection& conn,
                                                                 std::string_view text_a,
                                                                 std::string_view text_b);

// ---- gossip ----

// Substitution categories (active or provisional) with three active seed or
// user-confirmed members, one of them confirmed by the user: one
// "gossip_expand_category" trigger each, unless the category had one in the
// last seven days.
Result<std::vector<Trigger>> check_gossip_triggers(QuorbinDB& db);

}  // namespace triggers
}  // namespace quorbindb
