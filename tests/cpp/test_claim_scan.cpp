// The claim scan: claim pairs judged under relation policies, aliases and
// validity windows, and polarity contradictions.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/distributed/conflict.h"
#include "core/engine/quorbindb.h"
#include "tests/cpp/engine_fixture.h"

namespace quorbindb {
namespace {

using testing::exec_sql;
using testing::must;
using testing::query_int;
using testing::query_text;

// Embedding dimension, used both to open the engine and to size the vectors in the think test.
constexpr size_t kDim = 8;

// Each call opens a new in-memory database, so no state is carried from one test to the next.
std::shared_ptr<QuorbinDB> open_db() { return must(QuorbinDB::open_new(":memory:", kDim)); }

// Renders an optional number as a SQL literal. std::to_string gives six decimals, so 10.0 becomes
// "10.000000"; an empty optional gives NULL.
std::string sql_value(const std::optional<double>& v) {
  return v ? std::to_string(*v) : "NULL";
}

// Renders an optional string as a single-quoted SQL literal, or NULL when empty.
std::string sql_value(const std::optional<std::string>& v) {
  return v ? "'" + *v + "'" : "NULL";
}

// One claim row. The defaults describe a positive, asserted "alice ceo_of" claim in namespace
// default, with no validity window and no source memory. Tests set only the fields they vary,
// using designated initializers, which must follow declaration order.
struct Claim {
  std::string id;
  std::string src = "alice";
  std::string dst;
  std::string rel_type = "ceo_of";
  std::string ns = "default";
  int polarity = 1;
  std::string modality = "asserted";
  std::optional<double> valid_from = std::nullopt;
  std::optional<double> valid_to = std::nullopt;
  std::optional<std::string> source_memory = std::nullopt;
  double created_at = 1.0;
};

// Inserts the row with plain SQL, so adding a claim logs nothing and triggers no detection; only
// scan() raises conflicts.
void add(QuorbinDB& db, const Claim& c) {
  exec_sql(db, "INSERT INTO claims (claim_id, src, dst, rel_type, created_at, polarity, modality, "
               "valid_from, valid_to, namespace, source_memory_rid) VALUES ('" +
                   c.id + "', '" + c.src + "', '" + c.dst + "', '" + c.rel_type + "', " +
                   std::to_string(c.created_at) + ", " + std::to_string(c.polarity) + ", '" +
                   c.modality + "', " + sql_value(c.valid_from) + ", " + sql_value(c.valid_to) +
                   ", '" + c.ns + "', " + sql_value(c.source_memory) + ")");
}

// overlap and temporal are written as 0 or 1. A namespace of "*" is the general row, which applies
// where a namespace has no row of its own.
void add_policy(QuorbinDB& db, const std::string& rel_type, const std::string& ns, int overlap,
                int temporal, const std::string& severity) {
  exec_sql(db, "INSERT INTO relation_policies (relation_type, namespace, overlap_allowed, "
               "temporal_required, missing_time_severity) VALUES ('" +
                   rel_type + "', '" + ns + "', " + std::to_string(overlap) + ", " +
                   std::to_string(temporal) + ", '" + severity + "')");
}

// The starter policies of an upgraded database.
void add_starter_policies(QuorbinDB& db) {
  add_policy(db, "ceo_of", "*", 0, 1, "medium");
  add_policy(db, "works_at", "*", 1, 0, "low");
  add_policy(db, "born_in", "*", 0, 0, "high");
}

// The default limit is 5, which is more than any test here needs. must stops the test on a scan
// error.
std::vector<Conflict> scan(QuorbinDB& db, uint64_t limit = 5) {
  return must(conflict::scan_claim_conflicts(db, limit));
}

// COALESCE turns NULL into "none" so that an open end maps to nullopt. Any other text is parsed
// back with stod.
std::optional<double> valid_to(QuorbinDB& db, const std::string& claim) {
  const std::string text =
      query_text(db, "SELECT COALESCE(valid_to, 'none') FROM claims WHERE claim_id = '" + claim +
                         "'");
  if (text == "none") return std::nullopt;
  return std::stod(text);
}

TEST(ScanClaimConflicts, TwoRelatedObjectsWithoutPoliciesConflictAtMediumPriority) {
  auto db = open_db();
  // relate adds claims with no source memory, so each side is named "claim:" plus subject,
  // relation and object.
  must(db->relate("alice", "acme", "works_at", 1.0));
  must(db->relate("alice", "globex", "works_at", 1.0));
  const std::vector<Conflict> found = scan(*db);
  ASSERT_EQ(found.size(), 1u);
  const Conflict& c = found[0];
  // With no policy, two distinct objects for one subject and relation give identity_fact at
  // medium. missing_temporal_qualifier is listed because neither claim has a start.
  EXPECT_EQ(c.conflict_type, "identity_fact");
  EXPECT_EQ(c.priority, "medium");
  EXPECT_EQ(c.entity, "alice");
  EXPECT_EQ(c.rel_type, "works_at");
  // Sides follow object order, acme before globex.
  EXPECT_EQ(c.memory_a, "claim:alice:works_at:acme");
  EXPECT_EQ(c.memory_b, "claim:alice:works_at:globex");
  EXPECT_EQ(c.detection_reason,
            "Claim conflict: alice has different works_at values: 'acme' vs 'globex'. Reasons: "
            "[same_subject_same_relation_distinct_object, missing_temporal_qualifier]");
  // The row and the logged detection carry the same priority.
  EXPECT_EQ(must(db->get_conflict(c.conflict_id))->priority, "medium");
  EXPECT_EQ(query_text(*db, "SELECT json_extract(payload, '$.priority') FROM oplog WHERE "
                            "op_type = 'conflict_detect'"),
            "medium");

  // Nothing is raised twice, and resolving a side that is no memory forgets nothing.
  EXPECT_TRUE(scan(*db).empty());
  const ConflictResolutionResult resolved =
      must(db->resolve_conflict(c.conflict_id, {"keep_a", std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_FALSE(resolved.loser_tombstoned);
}

TEST(ScanClaimConflicts, LimitZeroReadsAndCreatesNothing) {
  auto db = open_db();
  add(*db, {.id = "c1", .dst = "acme"});
  add(*db, {.id = "c2", .dst = "globex"});
  // A limit of zero returns at once, and the conflicts table stays empty.
  EXPECT_TRUE(scan(*db, 0).empty());
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM conflicts"), 0);
}

// One row of the starter-policy table and the priority the scan is expected to give.
struct PolicyCase {
  const char* rel_type;
  const char* priority;  // "" for no conflict
};

class StarterPolicies : public ::testing::TestWithParam<PolicyCase> {};

TEST_P(StarterPolicies, DecideWhetherAndHowUrgently) {
  auto db = open_db();
  add_starter_policies(*db);
  // Each case inserts two claims for alice with distinct objects under the case's relation.
  add(*db, {.id = "c1", .dst = "acme", .rel_type = GetParam().rel_type});
  add(*db, {.id = "c2", .dst = "globex", .rel_type = GetParam().rel_type});
  const std::vector<Conflict> found = scan(*db);
  if (std::string(GetParam().priority).empty()) {
    EXPECT_TRUE(found.empty());
  } else {
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].priority, GetParam().priority);
  }
}

// works_at allows overlap, so no conflict. ceo_of requires a start, and a missing start takes its
// severity, medium. born_in requires no start, so its high severity is never used and the usual
// medium applies.
INSTANTIATE_TEST_SUITE_P(Rows, StarterPolicies,
                         ::testing::Values(PolicyCase{"works_at", ""},  // overlap allowed
                                           PolicyCase{"ceo_of", "medium"},
                                           // "high" applies only where a start is required
                                           PolicyCase{"born_in", "medium"}));

// The "work" row allows overlap, so c1 and c2 raise nothing there. The default claims fall under
// "*", whose severity is low.
TEST(ScanClaimConflicts, ANamespacesOwnPolicyWinsOverTheGeneralOne) {
  auto db = open_db();
  add_policy(*db, "ceo_of", "*", 0, 1, "low");
  add_policy(*db, "ceo_of", "work", 1, 0, "low");
  add(*db, {.id = "c1", .dst = "acme", .ns = "work"});
  add(*db, {.id = "c2", .dst = "globex", .ns = "work"});
  add(*db, {.id = "c3", .dst = "acme"});
  add(*db, {.id = "c4", .dst = "globex"});
  const std::vector<Conflict> found = scan(*db);
  ASSERT_EQ(found.size(), 1u);  // only in "default", under the '*' row
  EXPECT_EQ(found[0].priority, "low");
}

TEST(ScanClaimConflicts, ClaimsOfTwoNamespacesOrOfOneEntityNeverPair) {
  auto db = open_db();
  add(*db, {.id = "c1", .dst = "acme", .ns = "a"});
  add(*db, {.id = "c2", .dst = "globex", .ns = "b"});
  add(*db, {.id = "c3", .dst = "Big Blue", .ns = "c"});
  add(*db, {.id = "c4", .dst = "IBM", .ns = "c"});
  // The alias makes "Big Blue" and "IBM" one entity, so c3 and c4 are not raised, though the alias
  // is stored under namespace default. c1 and c2 are in different namespaces.
  exec_sql(*db, "INSERT INTO entity_aliases (alias, canonical_name, namespace, created_at) VALUES "
                "('Big Blue', 'IBM', 'default', 1)");
  EXPECT_TRUE(scan(*db).empty());
}

struct WindowCase {
  std::optional<double> from_a, to_a, from_b, to_b;  // claim a's object sorts first
  const char* priority;                              // "" for no conflict
  std::optional<double> closed_a, closed_b;          // valid_to afterwards
};

class Windows : public ::testing::TestWithParam<WindowCase> {};

TEST_P(Windows, OverlapConflictsAndDisjointClosesTheEarlierOpenClaim) {
  const WindowCase& w = GetParam();
  auto db = open_db();
  // Object acme sorts before globex, so claim ca is side a.
  add(*db, {.id = "ca", .dst = "acme", .valid_from = w.from_a, .valid_to = w.to_a});
  add(*db, {.id = "cb", .dst = "globex", .valid_from = w.from_b, .valid_to = w.to_b});
  const std::vector<Conflict> found = scan(*db);
  if (std::string(w.priority).empty()) {
    EXPECT_TRUE(found.empty());
  } else {
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].priority, w.priority);
    EXPECT_NE(found[0].detection_reason.find("overlapping_validity_windows"), std::string::npos);
  }
  EXPECT_EQ(valid_to(*db, "ca"), w.closed_a);
  EXPECT_EQ(valid_to(*db, "cb"), w.closed_b);
}

// Both open-ended and overlapping gives high. [10,20] and [20,30] only touch at 20 and change
// nothing. An open claim a from 10, next to b from 20 ending at 5, raises nothing and a is closed
// at b's start, 20. With equal starts of 10, b is the claim closed, at 10.
INSTANTIATE_TEST_SUITE_P(
    Cases, Windows,
    ::testing::Values(
        WindowCase{10.0, std::nullopt, 20.0, std::nullopt, "high", std::nullopt, std::nullopt},
        WindowCase{10.0, 20.0, 20.0, 30.0, "", 20.0, 30.0},
        WindowCase{10.0, std::nullopt, 20.0, 5.0, "", 20.0, 5.0},
        // Equal starts: claim b is the one closed.
        WindowCase{10.0, std::nullopt, 10.0, 10.0, "", std::nullopt, 10.0},
        WindowCase{10.0, 10.0, 10.0, std::nullopt, "", 10.0, 10.0}));

TEST(ScanClaimConflicts, TheClosingUpdateTouchesOnlyTheClaimExamined) {
  auto db = open_db();
  add(*db, {.id = "ca", .dst = "acme", .valid_from = 10.0, .valid_to = std::nullopt});
  add(*db, {.id = "cb", .dst = "globex", .valid_from = 20.0, .valid_to = 5.0});
  // The same subject, relation and object elsewhere is another claim.
  add(*db, {.id = "other", .dst = "acme", .ns = "work", .valid_from = 10.0});
  EXPECT_TRUE(scan(*db).empty());
  // ca is closed at cb's start. The claim "other" has the same subject, relation and object in
  // namespace work and stays open, which shows the update targets the examined claim only.
  EXPECT_EQ(valid_to(*db, "ca"), 20.0);
  EXPECT_EQ(valid_to(*db, "other"), std::nullopt);
}

TEST(ScanClaimConflicts, HypotheticalAndNegativeClaimsDoNotPair) {
  auto db = open_db();
  add(*db, {.id = "c1", .dst = "acme"});
  add(*db, {.id = "c2", .dst = "globex", .modality = "hypothetical"});
  add(*db, {.id = "c3", .dst = "initech", .polarity = -1});
  // The hypothetical claim and the negative claim are never paired with c1, so the scan finds
  // nothing.
  EXPECT_TRUE(scan(*db).empty());
}

TEST(ScanClaimConflicts, ASourceMemoryNamesItsSide) {
  auto db = open_db();
  add(*db, {.id = "c1", .dst = "acme", .source_memory = "m1"});
  add(*db, {.id = "c2", .dst = "globex"});
  // Two claims drawn from one memory are not set against each other.
  add(*db, {.id = "c3", .src = "bob", .dst = "acme", .source_memory = "m2"});
  add(*db, {.id = "c4", .src = "bob", .dst = "globex", .source_memory = "m2"});
  const std::vector<Conflict> found = scan(*db);
  // Only alice's pair is raised, and side a is named by its source memory m1 instead of a
  // synthesized claim name.
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].memory_a, "m1");
  EXPECT_EQ(found[0].memory_b, "claim:alice:ceo_of:globex");
}

TEST(ScanClaimConflicts, APositiveAndANegativeClaimFromTwoMemoriesContradict) {
  auto db = open_db();
  // alice's positive and negative claims come from memories m_yes and m_no. Bob's negative claim
  // has no source memory, and no contradiction is raised for him.
  add(*db, {.id = "p", .dst = "tea", .rel_type = "likes", .source_memory = "m_yes"});
  add(*db, {.id = "n", .dst = "tea", .rel_type = "likes", .polarity = -1,
            .source_memory = "m_no"});
  add(*db, {.id = "p2", .src = "bob", .dst = "tea", .rel_type = "likes",
            .source_memory = "m_bob"});
  add(*db, {.id = "n2", .src = "bob", .dst = "tea", .rel_type = "likes", .polarity = -1});
  const std::vector<Conflict> found = scan(*db);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].memory_a, "m_yes");
  EXPECT_EQ(found[0].memory_b, "m_no");
  EXPECT_EQ(found[0].priority, "high");
  EXPECT_EQ(found[0].conflict_type, "identity_fact");
  // The arrow is U+2192 between the relation and the object.
  EXPECT_EQ(found[0].detection_reason,
            "Polarity contradiction: 'alice' has both positive and negative claims for likes "
            "\u2192 tea. Reasons: [polarity_contradiction]");
  // A second scan finds the contradiction already recorded and raises nothing.
  EXPECT_TRUE(scan(*db).empty());
}

TEST(ScanClaimConflicts, TheLimitStopsCreationAndSkipsPolarity) {
  auto db = open_db();
  add(*db, {.id = "c1", .dst = "acme"});
  add(*db, {.id = "c2", .dst = "globex"});
  add(*db, {.id = "c3", .src = "bob", .dst = "acme"});
  add(*db, {.id = "c4", .src = "bob", .dst = "globex"});
  add(*db, {.id = "p", .dst = "tea", .rel_type = "likes", .source_memory = "m_yes"});
  add(*db, {.id = "n", .dst = "tea", .rel_type = "likes", .polarity = -1,
            .source_memory = "m_no"});
  // With limit 1 the scan stops after the first conflict, so neither the second pair nor the
  // polarity contradiction is recorded.
  EXPECT_EQ(scan(*db, 1).size(), 1u);
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM conflicts"), 1);
}

TEST(ScanClaimConflicts, AStartStoredAsTextEndsTheScan) {
  auto db = open_db();
  add(*db, {.id = "c1", .dst = "acme"});
  add(*db, {.id = "c2", .dst = "globex"});
  // Storing valid_from as text makes the scan fail as a whole, with a Database error.
  exec_sql(*db, "UPDATE claims SET valid_from = 'soon' WHERE claim_id = 'c1'");
  const Result<std::vector<Conflict>> scanned = conflict::scan_claim_conflicts(*db, 5);
  ASSERT_FALSE(scanned.ok());
  EXPECT_EQ(scanned.error().kind(), QuorbinDbError::Kind::Database);
}

// ---- the think pass runs both scans ----

TEST(ThinkConflictStep, CountsTheConflictsOfBothScans) {
  auto db = open_db();
  std::vector<float> v(kDim, 0.0f);
  v[0] = 1.0f;
  // The two memories use different embedding axes, v[0] and then v[1], and their texts contradict
  // each other.
  must(quorbindb::testing::record(*db, "Alice lives in Paris", "episodic", 0.5, 0.0, 604800.0, json::Value::object(),
                  v, "default", 0.8, "general", "user", std::nullopt));
  v[0] = 0.0f;
  v[1] = 1.0f;
  must(quorbindb::testing::record(*db, "Alice lives in Berlin", "episodic", 0.5, 0.0, 604800.0, json::Value::object(),
                  v, "default", 0.8, "general", "user", std::nullopt));
  must(db->relate("Alice", "Paris", "lives_in", 1.0));
  must(db->relate("Alice", "Berlin", "lives_in", 1.0));

  // With the conflict step turned off, think reports zero and writes no conflict.
  ThinkConfig off;
  off.run_conflict_scan = false;
  EXPECT_EQ(must(db->think(off)).conflicts_found, 0u);
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM conflicts"), 0);

  // The relation's two memories, and its two claims.
  const ThinkResult first = must(db->think(ThinkConfig{}));
  // The count of both scans is also written to the payload of the latest think row.
  EXPECT_EQ(first.conflicts_found, 2u);
  EXPECT_EQ(query_int(*db, "SELECT json_extract(payload, '$.conflicts_found') FROM oplog WHERE "
                           "op_type = 'think' ORDER BY hlc DESC LIMIT 1"),
            2);
  // A second pass finds nothing new, since both conflicts are already recorded.
  EXPECT_EQ(must(db->think(ThinkConfig{})).conflicts_found, 0u);
}

}  // namespace
}  // namespace quorbindb
