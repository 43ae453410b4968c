// The claim scan: claims of the knowledge graph that cannot all hold.
//
// The writer mutex is taken for each statement group on its own and released
// before resolve_alias, conflict_exists and create_conflict, which take it
// themselves. There is no transaction: other writers may change claims and
// conflicts between the steps.
#include <cstdint>
#include <limits>

#include "core/distributed/conflict.h"
#include "core/engine/quorbindb.h"

namespace quorbindb::conflict {

namespace {

// Phase 1 reads at most this many claim pairs per conflict it may create.
constexpr uint64_t kPairsPerConflict = 5;

constexpr const char* kDistinctObject = "same_subject_same_relation_distinct_object";
constexpr const char* kMissingStart = "missing_temporal_qualifier";
constexpr const char* kOverlapping = "overlapping_validity_windows";
constexpr const char* kPolarity = "polarity_contradiction";
// The side of a claim without a source memory, which no contradiction names.
constexpr const char* kUnknownSide = "unknown";

struct ClaimPairRow {
  std::string src;
  std::string rel_type;
  std::string dst_a;
  std::string dst_b;
  std::optional<double> valid_from_a;
  std::optional<double> valid_to_a;
  std::optional<double> valid_from_b;
  std::optional<double> valid_to_b;
  std::string namespace_;
  std::string claim_a;  // claim ids, so a closing update touches only its claim
  std::string claim_b;
};

struct RelationPolicy {
  bool overlap_allowed = false;
  bool temporal_required = false;
  std::string missing_time_severity;
};

struct PolarityPairRow {
  std::string src;
  std::string rel_type;
  std::string dst;
  std::string namespace_;
  std::optional<std::string> positive_memory;
  std::optional<std::string> negative_memory;
};

// SQLite reads a LIMIT as a signed 64-bit number.
int64_t sql_limit(uint64_t rows) {
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  return static_cast<int64_t>(rows > kMax ? kMax : rows);
}

uint64_t pair_rows_for(uint64_t limit) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  return limit > kMax / kPairsPerConflict ? kMax : limit * kPairsPerConflict;
}

Result<std::vector<ClaimPairRow>> read_claim_pairs(QuorbinDB& engine, uint64_t limit) {
  ConnectionGuard writer = engine.conn();
  QDB_ASSIGN(sqlite::Statement stmt,
             writer->prepare(
                 "SELECT e1.src, e1.rel_type, e1.dst, e2.dst, e1.valid_from, e1.valid_to, "
                 "e2.valid_from, e2.valid_to, e1.namespace, e1.edge_id, e2.edge_id FROM edges e1 "
                 "JOIN edges e2 ON e1.src = e2.src AND e1.rel_type = e2.rel_type AND e1.dst < "
                 "e2.dst AND e1.namespace = e2.namespace WHERE e1.tombstoned = 0 AND "
                 "e2.tombstoned = 0 AND e1.polarity = 1 AND e2.polarity = 1 AND e1.modality IN "
                 "('asserted', 'reported') AND e2.modality IN ('asserted', 'reported') ORDER BY "
                 "e1.created_at DESC LIMIT ?1"));
  QDB_TRY(stmt.bind(1, sql_limit(pair_rows_for(limit))));
  std::vector<ClaimPairRow> rows;
  for (;;) {
    QDB_ASSIGN(bool row, stmt.step());
    if (!row) break;
    ClaimPairRow r;
    QDB_ASSIGN(r.src, stmt.get_text(0));
    QDB_ASSIGN(r.rel_type, stmt.get_text(1));
    QDB_ASSIGN(r.dst_a, stmt.get_text(2));
    QDB_ASSIGN(r.dst_b, stmt.get_text(3));
    QDB_ASSIGN(r.valid_from_a, stmt.get_optional_real(4));
    QDB_ASSIGN(r.valid_to_a, stmt.get_optional_real(5));
    QDB_ASSIGN(r.valid_from_b, stmt.get_optional_real(6));
    QDB_ASSIGN(r.valid_to_b, stmt.get_optional_real(7));
    QDB_ASSIGN(r.namespace_, stmt.get_text(8));
    QDB_ASSIGN(r.claim_a, stmt.get_text(9));
    QDB_ASSIGN(r.claim_b, stmt.get_text(10));
    rows.push_back(std::move(r));
  }
  return rows;
}

// The relation's policy in the namespace, else its '*' policy; any failure
// counts as having none.
std::optional<RelationPolicy> policy_for(QuorbinDB& engine, const std::string& rel_type,
                                         const std::string& ns) {
  ConnectionGuard writer = engine.conn();
  Result<sqlite::Statement> stmt = writer->prepare(
      "SELECT overlap_allowed, temporal_required, missing_time_severity FROM relation_policies "
      "WHERE relation_type = ?1 AND (namespace = ?2 OR namespace = '*') ORDER BY CASE WHEN "
      "namespace = ?2 THEN 0 ELSE 1 END LIMIT 1");
  if (!stmt.ok() || !stmt->bind_all(rel_type, ns).ok()) return std::nullopt;
  Result<bool> row = stmt->step();
  if (!row.ok() || !*row) return std::nullopt;
  Result<int64_t> overlap = stmt->get_int64(0);
  Result<int64_t> temporal = stmt->get_int64(1);
  Result<std::string> severity = stmt->get_text(2);
  if (!overlap.ok() || !temporal.ok() || !severity.ok()) return std::nullopt;
  return RelationPolicy{*overlap != 0, *temporal != 0, std::move(severity).value()};
}

// Closes the claim whose window starts first at the other's start; the
// claim keeps a valid_to it already has. Failures are ignored: the scan
// only tidies here.
void close_earlier_claim(QuorbinDB& engine, const ClaimPairRow& row) {
  const bool a_first = *row.valid_from_b > *row.valid_from_a;
  const double end = a_first ? *row.valid_from_b : *row.valid_from_a;
  const std::string& claim = a_first ? row.claim_a : row.claim_b;
  ConnectionGuard writer = engine.conn();
  Result<sqlite::Statement> stmt = writer->prepare(
      "UPDATE claims SET valid_to = ?1 WHERE claim_id = ?2 AND valid_to IS NULL AND "
      "tombstoned = 0");
  if (stmt.ok() && stmt->bind_all(end, claim).ok()) (void)stmt->execute();
}

std::string claim_id(const std::string& src, const std::string& rel_type, const std::string& dst) {
  return "claim:" + src + ":" + rel_type + ":" + dst;
}

// The source memory a live claim of the triple names, else the claim's own
// id; any failure counts as no source memory.
std::string claim_side(sqlite::Connection& conn, const std::string& src,
                       const std::string& rel_type, const std::string& dst) {
  Result<sqlite::CachedStatement> stmt =
      conn.prepare_cached("SELECT source_memory_rid FROM edges WHERE src = ?1 AND rel_type = ?2 "
                          "AND dst = ?3 AND tombstoned = 0");
  if (stmt.ok() && stmt->bind_all(src, rel_type, dst).ok()) {
    Result<bool> row = stmt->step();
    if (row.ok() && *row && stmt->column_type(0) == SQLITE_TEXT) return stmt->column_text(0);
  }
  return claim_id(src, rel_type, dst);
}

std::string join_reasons(const std::vector<const char*>& reasons) {
  std::string out;
  for (size_t i = 0; i < reasons.size(); ++i) {
    if (i > 0) out += ", ";
    out += reasons[i];
  }
  return out;
}

// One claim pair: a conflict, or none when the policy allows several
// objects, the objects are one entity, the windows do not meet, or the pair
// is recorded already.
Result<std::optional<Conflict>> examine_pair(QuorbinDB& engine, const ClaimPairRow& row) {
  const std::optional<RelationPolicy> policy = policy_for(engine, row.rel_type, row.namespace_);
  if (policy && policy->overlap_allowed) return std::optional<Conflict>();

  const std::string subject = engine.resolve_alias(row.src, row.namespace_);
  const std::string object_a = engine.resolve_alias(row.dst_a, row.namespace_);
  const std::string object_b = engine.resolve_alias(row.dst_b, row.namespace_);
  if (object_a == object_b) return std::optional<Conflict>();

  std::vector<const char*> reasons = {kDistinctObject};
  std::string priority;
  if (!row.valid_from_a || !row.valid_from_b) {
    reasons.push_back(kMissingStart);
    priority = policy && policy->temporal_required ? policy->missing_time_severity : "medium";
  } else {
    constexpr double kOpen = std::numeric_limits<double>::max();
    const double end_a = row.valid_to_a.value_or(kOpen);
    const double end_b = row.valid_to_b.value_or(kOpen);
    // A window ends where the next may begin; a NaN anywhere counts as apart.
    const bool overlap = end_b > *row.valid_from_a && end_a > *row.valid_from_b;
    if (!overlap) {
      close_earlier_claim(engine, row);
      return std::optional<Conflict>();
    }
    reasons.push_back(kOverlapping);
    priority = "high";
  }
  const std::string reason = "Claim conflict: " + subject + " has different " + row.rel_type +
                             " values: '" + object_a + "' vs '" + object_b + "'. Reasons: [" +
                             join_reasons(reasons) + "]";

  std::string side_a, side_b;
  {
    ConnectionGuard writer = engine.conn();
    side_a = claim_side(*writer, row.src, row.rel_type, row.dst_a);
    side_b = claim_side(*writer, row.src, row.rel_type, row.dst_b);
  }
  // Both claims drawn from one memory: resolving could only forget it.
  if (side_a == side_b) return std::optional<Conflict>();
  QDB_ASSIGN(bool exists, conflict_exists(engine, side_a, side_b));
  if (exists) return std::optional<Conflict>();
  QDB_ASSIGN(Conflict conflict, create_conflict(engine, ConflictType::IdentityFact, side_a, side_b,
                                                subject, row.rel_type, reason, priority));
  return std::optional<Conflict>(std::move(conflict));
}

Result<std::vector<PolarityPairRow>> read_polarity_pairs(QuorbinDB& engine, uint64_t rows_wanted) {
  ConnectionGuard writer = engine.conn();
  QDB_ASSIGN(sqlite::Statement stmt,
             writer->prepare(
                 "SELECT e1.src, e1.rel_type, e1.dst, e1.namespace, e1.source_memory_rid, "
                 "e2.source_memory_rid FROM edges e1 JOIN edges e2 ON e1.src = e2.src AND "
                 "e1.rel_type = e2.rel_type AND e1.dst = e2.dst AND e1.namespace = e2.namespace "
                 "WHERE e1.polarity = 1 AND e2.polarity = -1 AND e1.tombstoned = 0 AND "
                 "e2.tombstoned = 0 LIMIT ?1"));
  QDB_TRY(stmt.bind(1, sql_limit(rows_wanted)));
  std::vector<PolarityPairRow> rows;
  for (;;) {
    QDB_ASSIGN(bool row, stmt.step());
    if (!row) break;
    PolarityPairRow r;
    QDB_ASSIGN(r.src, stmt.get_text(0));
    QDB_ASSIGN(r.rel_type, stmt.get_text(1));
    QDB_ASSIGN(r.dst, stmt.get_text(2));
    QDB_ASSIGN(r.namespace_, stmt.get_text(3));
    QDB_ASSIGN(r.positive_memory, stmt.get_optional_text(4));
    QDB_ASSIGN(r.negative_memory, stmt.get_optional_text(5));
    rows.push_back(std::move(r));
  }
  return rows;
}

}  // namespace

Result<std::vector<Conflict>> scan_claim_conflicts(QuorbinDB& engine, uint64_t limit) {
  std::vector<Conflict> found;
  QDB_ASSIGN(std::vector<ClaimPairRow> pairs, read_claim_pairs(engine, limit));
  for (const ClaimPairRow& row : pairs) {
    if (found.size() >= limit) break;
    QDB_ASSIGN(std::optional<Conflict> conflict, examine_pair(engine, row));
    if (conflict) found.push_back(std::move(*conflict));
  }
  if (found.size() >= limit) return found;

  // Polarity contradictions are raised only between two memories: a claim
  // without a source memory has nothing a resolution could act on.
  QDB_ASSIGN(std::vector<PolarityPairRow> contradictions,
             read_polarity_pairs(engine, limit - found.size()));
  for (const PolarityPairRow& row : contradictions) {
    const std::string positive = row.positive_memory.value_or(kUnknownSide);
    const std::string negative = row.negative_memory.value_or(kUnknownSide);
    if (positive == kUnknownSide || negative == kUnknownSide) continue;
    if (positive == negative) continue;
    QDB_ASSIGN(bool exists, conflict_exists(engine, positive, negative));
    if (exists) continue;
    const std::string reason = "Polarity contradiction: '" + row.src +
                               "' has both positive and negative claims for " + row.rel_type +
                               " \u2192 " + row.dst + ". Reasons: [" + kPolarity + "]";
    QDB_ASSIGN(Conflict conflict,
               create_conflict(engine, ConflictType::IdentityFact, positive, negative, row.src, row.rel_type, reason, "high"));
    found.push_back(std::move(conflict));
  }
  return found;
}

}  // namespace quorbindb::conflict
