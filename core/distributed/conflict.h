// Creating conflicts and the tests detectors run before they create one.
//
// A conflict's id is derived from its unordered pair of sides, so one pair
// has one conflict on every peer: two callers racing on a pair, or two peers
// that detect the same contradiction, name the same row.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/error/result.h"
#include "core/base/types.h"
#include "core/platform/sqlite.h"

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

// Stores an open conflict and logs "conflict_detect". The priority is the
// type's default unless one is given; the row and the logged payload carry
// the same one. When the pair has its conflict already, that one is returned
// unchanged and nothing is logged. Takes the clock and the writer mutex
// itself; the caller holds neither.
Result<Conflict> create_conflict(QuorbinDB& engine, ConflictType conflict_type,
                                 const std::string& memory_a, const std::string& memory_b,
                                 const std::optional<std::string>& entity,
                                 const std::optional<std::string>& rel_type,
                                 const std::string& detection_reason,
                                 const std::optional<std::string>& priority = std::nullopt);

// ---- scans ----
//
// Each scan gathers what it needs under the writer mutex, releases it, and
// only then tests and creates conflicts (which take the mutex themselves).
// The caller must not hold the writer mutex. A failed test or creation ends
// the scan with its error; conflicts created before it stay stored but are
// not returned.

// The local active memory that stands for the relation (src, rel_type, dst):
// the newest one a live claim of it names as its source, else the newest one
// linked to both src and dst. Never an id that names no local memory (a claim
// or an id read from the operation log). Runs on `conn`, whose mutex the
// caller holds.
Result<std::optional<std::string>> find_memory_for_edge(sqlite::Connection& conn,
                                                        const std::string& src,
                                                        const std::string& dst,
                                                        const std::string& rel_type);

// The words of the word-overlap test: split at white space, trimmed of
// non-alphanumeric characters at both ends, case kept.
std::unordered_set<std::string> overlap_word_set(std::string_view text);

// scan_conflicts_limited with limit 50.
Result<std::vector<Conflict>> scan_conflicts(QuorbinDB& engine);

// Three scans, in this order: a subject with several objects for a
// single-valued relation; memories sharing an entity that are close in
// meaning but share few words; consolidations that merged the same source.
// `limit` caps the memory scan only (tested between entities) and sets how
// many rows it reads. Returns the conflicts this call created, in order.
Result<std::vector<Conflict>> scan_conflicts_limited(QuorbinDB& engine, uint64_t limit);

// After the relation (src, rel_type, dst) was recorded from a peer: a
// conflict with every other live object of the subject for a single-valued
// relation. `memory`, when it names a local active memory, stands for the
// new relation; otherwise its memory is looked up like the other sides'.
Result<std::vector<Conflict>> detect_edge_conflicts(QuorbinDB& engine, const std::string& src,
                                                    const std::string& dst,
                                                    const std::string& rel_type,
                                                    const std::optional<std::string>& memory);

// Claims that cannot all hold: two positive asserted or reported claims
// giving a subject different objects for one relation (judged under the
// relation's policy, the validity windows and the aliases), and a positive
// and a negative claim of one triple. At most `limit` conflicts.
Result<std::vector<Conflict>> scan_claim_conflicts(QuorbinDB& engine, uint64_t limit);

}  // namespace conflict
}  // namespace quorbindb
