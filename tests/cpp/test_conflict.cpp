// The conflict store: creation, the pair test, listing, resolution by each
// strategy, dismissal, and the conflicts a correction closes.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <shared_mutex>
#include <thread>

#include "core/base/embedding_codec.h"
#include "core/distributed/conflict.h"
#include "core/engine/quorbindb.h"
#include "tests/cpp/engine_fixture.h"

namespace quorbindb {
namespace {

using testing::must;
using testing::query_int;
using testing::query_text;
using testing::TempDir;

constexpr size_t kDim = 8;

// Builds a fixed vector for a seed, with component i equal to cos(2.3·seed + 0.9·i). The same seed
// always gives the same vector, so a test can rebuild a memory's vector later to search for it or
// to form a merged mean. For seed 1, component 0 is cos(2.3) and component 1 is cos(3.2).
std::vector<float> vec(float seed) {
  std::vector<float> v(kDim);
  for (size_t i = 0; i < kDim; ++i) v[i] = std::cos(seed * 2.3f + static_cast<float>(i) * 0.9f);
  return v;
}

// Returns a key whose bytes all hold one fixed value, so every encrypted engine in these tests
// opens under the same key.
Key32 master_key() {
  Key32 k;
  k.fill(0x3c);
  return k;
}

// Records one memory through the shared test helper with the vector vec(seed) and fixed values for
// the other fields. The seed in the text keeps each memory distinct. must turns any error into a
// test failure, so callers always get a real rid.
std::string rec(QuorbinDB& db, float seed, double importance = 0.5,
                const std::string& ns = "default") {
  return must(testing::record(db, "memory " + std::to_string(seed), "episodic", importance, 0.1, 604800.0,
                        json::Value::object(), vec(seed), ns, 0.8, "general", "user",
                        std::nullopt));
}

// Runs raw SQL on a connection taken from the engine. Tests use it to plant rows, change columns
// and add or drop triggers without going through the conflict API.
void exec(QuorbinDB& db, const std::string& sql) {
  auto w = db.conn();
  must(w->execute_batch(sql));
}

// A row written directly, for listings that need chosen times and priorities.
void insert_row(QuorbinDB& db, const std::string& id, const std::string& priority,
                double detected_at, const std::string& a = "a", const std::string& b = "b",
                const std::string& status = "open") {
  // Every planted row has type 'minor', entity 'alice', rel_type 'likes' and a 16-byte zero hlc.
  // Only id, priority, time, sides and status vary. The values are spliced into the SQL text, so
  // callers pass plain ids that contain no quotes.
  exec(db, "INSERT INTO conflicts (conflict_id, conflict_type, priority, status, memory_a, "
           "memory_b, entity, rel_type, detected_at, detected_by, detection_reason, hlc, "
           "origin_actor) VALUES ('" + id + "', 'minor', '" + priority + "', '" + status +
           "', '" + a + "', '" + b + "', 'alice', 'likes', " + std::to_string(detected_at) +
           ", 'me', 'why', zeroblob(16), 'me')");
}

// Takes the scoring cache's reader lock before the lookup, so the check cannot overlap a writer
// that is adding or removing entries.
bool in_cache(QuorbinDB& db, const std::string& rid) {
  ReaderLock lock(EngineTestAccess::scoring_cache_lock(db));
  return EngineTestAccess::scoring_cache(db).count(rid) > 0;
}

// Looks for the rid among the 20 nearest hits. Tests query with the rid's own vector, so a memory
// still in the index ranks among so few recorded rows, and a forgotten one is absent.
bool searchable(QuorbinDB& db, std::span<const float> query, const std::string& rid) {
  for (const auto& hit : must(db.vec_index().search(query, 20))) {
    if (hit.id == rid) return true;
  }
  return false;
}

// Returns the stored consolidation status, such as "active" or "tombstoned". It is read through
// get, so it reflects what the engine reports rather than the raw column.
std::string status_of(QuorbinDB& db, const std::string& rid) {
  return must(db.get(rid))->consolidation_status;
}

// Operation types logged after the first `skip` rows, in clock order.
std::string ops_after(QuorbinDB& db, int64_t skip) {
  // LIMIT -1 places no limit on the rows, which lets OFFSET skip the first skip rows of the log in
  // hlc order. COALESCE turns the NULL that group_concat gives for no rows into "". So a count
  // taken before one detection yields exactly "conflict_detect".
  return query_text(db, "SELECT COALESCE(group_concat(op_type, ','), '') FROM (SELECT op_type "
                        "FROM oplog ORDER BY hlc LIMIT -1 OFFSET " + std::to_string(skip) + ")");
}

// Tests read this count before an action and compare it afterwards to prove either that nothing
// was logged or that exactly the expected operations were.
int64_t op_count(QuorbinDB& db) { return query_int(db, "SELECT COUNT(*) FROM oplog"); }

// Parses the payload of the newest log row of the given type, where newest is the highest hlc. It
// fails the test if that row's text is not valid JSON.
json::Value last_payload(QuorbinDB& db, const std::string& op_type) {
  return must(json::parse(query_text(
      db, "SELECT payload FROM oplog WHERE op_type = '" + op_type + "' ORDER BY hlc DESC LIMIT 1")));
}

// Keeps the order in which the listing returned the conflicts, so a comparison with a vector
// checks the sort order as well as the membership.
std::vector<std::string> ids_of(const std::vector<Conflict>& conflicts) {
  std::vector<std::string> out;
  for (const Conflict& c : conflicts) out.push_back(c.conflict_id);
  return out;
}

// Creates a conflict with entity "alice", rel_type "lives_in" and reason "contradiction". The
// default kind IdentityFact gives priority "critical". Each call must use a new pair, or it
// returns the row already stored for that pair.
Conflict make_conflict(QuorbinDB& db, const std::string& a, const std::string& b,
                       ConflictType type = ConflictType::IdentityFact) {
  return must(conflict::create_conflict(db, type, a, b, std::string("alice"),
                                        std::string("lives_in"), "contradiction"));
}

// Builds the input in the order strategy, winner, new_text, note. Any optional left unset reaches
// the engine as empty.
ConflictResolutionInput strategy(std::string name, std::optional<std::string> winner = {},
                                 std::optional<std::string> new_text = {},
                                 std::optional<std::string> note = {}) {
  return {std::move(name), std::move(winner), std::move(new_text), std::move(note)};
}

// ---- classification, ids, creation ----

struct Classified {
  // The relation name that is passed to classify_conflict.
  const char* rel_type;
  // The kind that the name must map to.
  ConflictType expected;
};

class ClassifyConflict : public ::testing::TestWithParam<Classified> {};

// Only exact lowercase names get a specific kind. "Age", "lives_in " with a trailing space, and
// the empty name all fall to Minor.
TEST_P(ClassifyConflict, ComparesTheWholeNameExactly) {
  EXPECT_EQ(conflict::classify_conflict(GetParam().rel_type), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Names, ClassifyConflict,
    ::testing::Values(Classified{"age", ConflictType::IdentityFact},
                      Classified{"lives_in", ConflictType::IdentityFact},
                      Classified{"full_name", ConflictType::IdentityFact},
                      Classified{"favorite", ConflictType::Preference},
                      Classified{"dislikes", ConflictType::Preference},
                      Classified{"Age", ConflictType::Minor},
                      Classified{"lives_in ", ConflictType::Minor},
                      Classified{"", ConflictType::Minor}));

// The id has the version 8 layout: 36 characters, the digit '8' at position 14, and one of 8, 9, a
// or b at position 19. The same id comes back whichever way round the pair is given.
TEST(ConflictId, IsOneVersion8IdPerUnorderedPair) {
  const std::string id = conflict::conflict_id_for_pair("m1", "m2");
  EXPECT_EQ(id, conflict::conflict_id_for_pair("m2", "m1"));
  ASSERT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '8');
  EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
  // A different pair gives a different id.
  EXPECT_NE(id, conflict::conflict_id_for_pair("m1", "m3"));
  // Where one id ends and the other begins is part of what is hashed.
  EXPECT_NE(conflict::conflict_id_for_pair("ab", "c"), conflict::conflict_id_for_pair("a", "bc"));
}

// A Temporal conflict with no entity or rel_type defaults to priority "high". It starts open and
// is detected by the engine's own actor.
TEST(CreateConflict, StoresAnOpenRowAndLogsItsDetection) {
  auto db = must(QuorbinDB::open_new(":memory:", kDim));
  const int64_t before = op_count(*db);
  const Conflict c = must(conflict::create_conflict(*db, ConflictType::Temporal, "m1", "m2",
                                                    std::nullopt, std::nullopt, "dates differ"));
  EXPECT_EQ(c.priority, "high");
  EXPECT_EQ(c.conflict_type, "temporal");
  EXPECT_EQ(c.status, "open");
  EXPECT_EQ(c.detected_by, db->actor_id());
  // None of the four resolution fields is set before any resolution.
  EXPECT_FALSE(c.resolved_at || c.strategy || c.winner_rid || c.resolution_note);

  const Conflict stored = *must(db->get_conflict(c.conflict_id));
  EXPECT_EQ(stored.memory_a, "m1");
  EXPECT_EQ(stored.detected_at, c.detected_at);
  EXPECT_FALSE(stored.entity.has_value());
  EXPECT_FALSE(stored.rel_type.has_value());
  // The row stores the engine's actor as its origin and a 16-byte hlc.
  EXPECT_EQ(query_text(*db, "SELECT origin_actor FROM conflicts"), db->actor_id());
  EXPECT_EQ(query_int(*db, "SELECT length(hlc) FROM conflicts"), 16);

  // Creation logs exactly one operation, conflict_detect, whose target is the conflict id.
  EXPECT_EQ(ops_after(*db, before), "conflict_detect");
  EXPECT_EQ(query_text(*db, "SELECT target_rid FROM oplog WHERE op_type = 'conflict_detect'"),
            c.conflict_id);
  // The payload always has ten keys. An absent entity or rel_type appears as JSON null rather than
  // being left out.
  const json::Value payload = last_payload(*db, "conflict_detect");
  EXPECT_TRUE(payload["entity"].is_null());
  EXPECT_TRUE(payload["rel_type"].is_null());
  EXPECT_EQ(payload["priority"], "high");
  EXPECT_EQ(payload["detection_reason"], "dates differ");
  EXPECT_EQ(payload.size(), 10u);
}

// Each kind has a default priority: IdentityFact is critical, Preference is high, Consolidation is
// medium and Minor is low. Every call pairs "a" with a new side, so no call reuses an existing
// row.
TEST(CreateConflict, DefaultPriorityFollowsTheKind) {
  auto db = must(QuorbinDB::open_new(":memory:", kDim));
  EXPECT_EQ(make_conflict(*db, "a", "b", ConflictType::IdentityFact).priority, "critical");
  EXPECT_EQ(make_conflict(*db, "a", "c", ConflictType::Preference).priority, "high");
  EXPECT_EQ(make_conflict(*db, "a", "d", ConflictType::Consolidation).priority, "medium");
  EXPECT_EQ(make_conflict(*db, "a", "e", ConflictType::Minor).priority, "low");
}

// The second call swaps the sides and changes both the kind and the reason.
TEST(CreateConflict, OnePairMakesOneRowWhicheverWayRoundAndWhoeverComesSecond) {
  auto db = must(QuorbinDB::open_new(":memory:", kDim));
  const Conflict first = make_conflict(*db, "m1", "m2");
  const int64_t ops = op_count(*db);
  const Conflict again = must(conflict::create_conflict(*db, ConflictType::Minor, "m2", "m1",
                                                        std::nullopt, std::nullopt, "other"));
  EXPECT_EQ(again.conflict_id, first.conflict_id);
  // The stored conflict comes back as it is; nothing new is detected.
  EXPECT_EQ(again.memory_a, "m1");
  // The kind stays identity_fact from the first call, with no row added and no operation logged.
  EXPECT_EQ(again.conflict_type, "identity_fact");
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM conflicts"), 1);
  EXPECT_EQ(op_count(*db), ops);
}

// The planted row stores the sides as "b" and "a" and is dismissed. It is still found in both
// orders, which shows that the existence check ignores order and status.
TEST(ConflictExists, SeesEitherOrderAndEveryStatus) {
  auto db = must(QuorbinDB::open_new(":memory:", kDim));
  insert_row(*db, "c1", "low", 1, "b", "a", "dismissed");
  EXPECT_TRUE(must(conflict::conflict_exists(*db, "a", "b")));
  EXPECT_TRUE(must(conflict::conflict_exists(*db, "b", "a")));
  EXPECT_FALSE(must(conflict::conflict_exists(*db, "a", "c")));
}

// ---- listing ----

TEST(GetConflicts, MostSevereFirstThenNewestWithUnknownPrioritiesAhead) {
  // Expected order: the unknown priority "urgent" comes first, then critical with the newest first
  // (20 before 10), then high, medium and low. Resolved and dismissed rows are listed as well,
  // because no status filter is set.
  auto db = must(QuorbinDB::open_new(":memory:", kDim));
  insert_row(*db, "low-new", "low", 50);
  insert_row(*db, "crit-old", "critical", 10);
  insert_row(*db, "odd", "urgent", 1);
  insert_row(*db, "high", "high", 30, "a", "b", "resolved");
  insert_row(*db, "crit-new", "critical", 20);
  insert_row(*db, "medium", "medium", 40, "a", "b", "dismissed");
  EXPECT_EQ(ids_of(must(db->get_conflicts({}))),
            (std::vector<std::string>{"odd", "crit-new", "crit-old", "high", "medium", "low-new"}));
  // A limit takes a prefix of that order. A limit of 0 returns nothing, and the largest limit
  // still returns all six rows.
  EXPECT_EQ(ids_of(must(db->get_conflicts({.limit = 2}))),
            (std::vector<std::string>{"odd", "crit-new"}));
  EXPECT_TRUE(must(db->get_conflicts({.limit = 0})).empty());
  EXPECT_EQ(must(db->get_conflicts({.limit = UINT64_MAX})).size(), 6u);
}

TEST(GetConflicts, EachFilterMatchesExactly) {
  // Each filter matches its column exactly, and filters given together must all match.
  auto db = must(QuorbinDB::open_new(":memory:", kDim));
  insert_row(*db, "c1", "low", 1);
  insert_row(*db, "c2", "high", 2, "a", "b", "resolved");
  // This makes c2 differ from c1 in kind and entity as well as in priority and status.
  exec(*db, "UPDATE conflicts SET conflict_type = 'preference', entity = 'bob' WHERE conflict_id = 'c2'");
  auto ids = [&](ConflictQuery q) { return ids_of(must(db->get_conflicts(q))); };
  using V = std::vector<std::string>;
  EXPECT_EQ(ids({.status = "resolved"}), V{"c2"});
  // Status matching is case-sensitive, so "Resolved" finds nothing.
  EXPECT_EQ(ids({.status = "Resolved"}), V{});
  EXPECT_EQ(ids({.conflict_type = "minor"}), V{"c1"});
  EXPECT_EQ(ids({.entity = "bob"}), V{"c2"});
  EXPECT_EQ(ids({.priority = "low"}), V{"c1"});
  // Both rows fail one of the two filters: c1 has the wrong entity and c2 has the wrong status.
  EXPECT_EQ(ids({.status = "open", .entity = "bob"}), V{});
  EXPECT_EQ(ids({.status = "resolved", .conflict_type = "preference", .entity = "bob",
                 .priority = "high"}),
            V{"c2"});
}

TEST(GetConflicts, NamespaceMatchesThroughEitherSideOnly) {
  // The namespace filter matches a conflict when either side is a memory in that namespace. Sides
  // that are not memories, such as "rel-1" and "claim:2", never match, and a pair whose sides are
  // both elsewhere is excluded.
  auto db = must(QuorbinDB::open_new(":memory:", kDim));
  const std::string in_team = rec(*db, 1, 0.5, "team");
  const std::string elsewhere = rec(*db, 2, 0.5, "other");
  // Forgetting in_team shows that the namespace lookup still counts a forgotten memory.
  must(db->forget(in_team));  // the memories' status does not matter
  insert_row(*db, "via-a", "low", 1, in_team, elsewhere);
  insert_row(*db, "via-b", "high", 2, elsewhere, in_team);
  insert_row(*db, "none", "low", 3, "rel-1", "claim:2");
  insert_row(*db, "other", "low", 4, elsewhere, elsewhere);
  using V = std::vector<std::string>;
  // via-b comes first because its priority is high and via-a's is low.
  EXPECT_EQ(ids_of(must(db->get_conflicts({.namespace_ = "team"}))), (V{"via-b", "via-a"}));
  // Priority and namespace together: two parameters, in filter order.
  EXPECT_EQ(ids_of(must(db->get_conflicts({.priority = "low", .namespace_ = "team"}))),
            V{"via-a"});
}

TEST(GetConflict, UnknownIdIsNone) {
  auto db = must(QuorbinDB::open_new(":memory:", kDim));
  // An unknown id gives an empty result, not an error.
  EXPECT_FALSE(must(db->get_conflict("nope")).has_value());
}

// ---- resolution: keep_a, keep_b, keep_both ----

struct KeepCase {
  // The strategy name passed to the resolution.
  const char* strategy;
  const char* winner;  // "a", "b" or "" for none given
  // Whether side a is the one expected to remain active.
  bool a_is_winner;
};

class KeepOne : public ::testing::TestWithParam<KeepCase> {};

TEST_P(KeepOne, ForgetsTheOtherSideAndRecordsTheOutcome) {
  const KeepCase& k = GetParam();
  auto db = must(QuorbinDB::open_new(":memory:", kDim));
  const std::string a = rec(*db, 1);
  const std::string b = rec(*db, 2);
  const Conflict c = make_conflict(*db, a, b);
  // With "" the winner stays empty, so the strategy name alone picks the side to keep.
  std::optional<std::string> winner;
  if (std::string(k.winner) == "a") winner = a;
  if (std::string(k.winner) == "b") winner = b;
  // Binds kept and lost from the expected outcome rather than from the strategy name, because a
  // given winner can override that name.
  const std::string& kept = k.a_is_winner ? a : b;
  const std::string& lost = k.a_is_winner ? b : a;
  const int64_t before = op_count(*db);

  // new_text and a note are passed to a keep strategy to show that new_text is ignored for the
  // memories while the note is stored.
  const ConflictResolutionResult r =
      must(db->resolve_conflict(c.conflict_id, strategy(k.strategy, winner, "ignored", "n")));
  EXPECT_EQ(r.winner_rid, kept);
  EXPECT_TRUE(r.loser_tombstoned);
  EXPECT_FALSE(r.new_memory_rid.has_value());
  // The loser is tombstoned, dropped from the scoring cache and gone from a search with its own
  // vector. The winner stays active and cached.
  EXPECT_EQ(status_of(*db, kept), "active");
  EXPECT_EQ(status_of(*db, lost), "tombstoned");
  EXPECT_FALSE(in_cache(*db, lost));
  EXPECT_FALSE(searchable(*db, vec(k.a_is_winner ? 2 : 1), lost));
  EXPECT_TRUE(in_cache(*db, kept));

  const Conflict after = *must(db->get_conflict(c.conflict_id));
  EXPECT_EQ(after.status, "resolved");
  EXPECT_EQ(after.strategy, k.strategy);
  EXPECT_EQ(after.winner_rid, kept);
  EXPECT_EQ(after.resolved_by, db->actor_id());
  EXPECT_EQ(after.resolution_note, "n");

  // Forgetting the loser is logged before the resolution itself.
  EXPECT_EQ(ops_after(*db, before), "forget,conflict_resolve");
  const json::Value payload = last_payload(*db, "conflict_resolve");
  EXPECT_EQ(payload["loser_rid"], lost);
  EXPECT_EQ(payload["winner_rid"], kept);
  EXPECT_EQ(payload["new_text"], "ignored");  // copied, never used
  EXPECT_EQ(payload["strategy"], k.strategy);
  EXPECT_EQ(payload["resolved_at"].get<double>(), *after.resolved_at);
  // The resolution payload has eight keys. Its resolved_at equals the stored row's value.
  EXPECT_EQ(payload.size(), 8u);
}

// A given winner decides over the strategy name. keep_a with winner b keeps b, and keep_b with
// winner a keeps a. With no winner, the name decides.
INSTANTIATE_TEST_SUITE_P(Sides, KeepOne,
                         ::testing::Values(KeepCase{"keep_a", "", true},
                                           KeepCase{"keep_a", "a", true},
                                           KeepCase{"keep_a", "b", false},
                                           KeepCase{"keep_b", "", false},
                                           KeepCase{"keep_b", "b", false},
                                           KeepCase{"keep_b", "a", true}));

TEST(ResolveConflict, KeepBothForgetsNothingAndIgnoresTheWinner) {
  // keep_both discards the given winner in both the result and the stored row. Because no note was
  // given, none is stored. Only conflict_resolve is logged, with a null loser.
  auto db = must(QuorbinDB::open_new(":memory:", kDim));
  const std::string a = rec(*db, 1);
  const std::string b = rec(*db, 2);
  const Conflict c = make_conflict(*db, a, b);
  const int64_t before = op_count(*db);
  const auto r = must(db->resolve_conflict(c.conflict_id, strategy("keep_both", a)));
  EXPECT_FALSE(r.winner_rid.has_value());
  EXPECT_FALSE(r.loser_tombstoned);
  EXPECT_EQ(status_of(*db, a), "active");
  EXPECT_EQ(status_of(*db, b), "active");
  const Conflict after = *must(db->get_conflict(c.conflict_id));
  EXPECT_EQ(after.strategy, "keep_both");
  EXPECT_FALSE(after.winner_rid.has_value());
  EXPECT_FALSE(after.resolution_note.has_value());
  EXPECT_EQ(ops_after(*db, before), "conflict_resolve");
  EXPECT_TRUE(last_payload(*db, "conflict_resolve")["loser_rid"].is_null());
}

TEST(ResolveConflict, ASideThatIsNoMemoryIsNeverForgotten) {
  // "claim:7" is not a memory. keep_a still reports a as the winner, but nothing is tombstoned and
  // no forget is logged. The payload still names "claim:7" as the loser.
  auto db = must(QuorbinDB::open_new(":memory:", kDim));
  const std::string a = rec(*db, 1);
  const Conflict c = make_conflict(*db, a, "claim:7");
  const int64_t before = op_count(*db);
  const auto r = must(db->resolve_conflict(c.conflict_id, strategy("keep_a")));
  EXPECT_EQ(r.winner_rid, a);
  EXPECT_FALSE(r.loser_tombstoned);
  EXPECT_EQ(ops_after(*db, before), "conflict_resolve");
  EXPECT_EQ(last_payload(*db, "conflict_resolve")["loser_rid"], "claim:7");
}

// ---- resolution: merge ----

TEST(ResolveConflict, MergeReplacesBothSidesByOneFindableMemory) {
  // The merged memory takes its text from new_text and has type semantic. Its importance is the
  // larger of the sides' (0.3 and 0.9 give 0.9), and its namespace is side a's ("team" rather than
  // "other"). Its metadata lists the conflict and both sides in a, b order.
  auto db = must(QuorbinDB::open_new(":memory:", kDim));
  const std::string a = rec(*db, 1, 0.3, "team");
  const std::string b = rec(*db, 2, 0.9, "other");
  // Archiving b checks that a cold side's vector is still read for the mean.
  must(db->archive(b));  // a cold side's vector counts too
  const Conflict c = make_conflict(*db, a, b);
  const int64_t before = op_count(*db);

  // A winner passed with merge is not kept: the result's winner is the new memory.
  const auto r = must(db->resolve_conflict(c.conflict_id, strategy("merge", a, "x", "joined")));
  ASSERT_TRUE(r.new_memory_rid.has_value());
  EXPECT_EQ(r.winner_rid, r.new_memory_rid);
  EXPECT_TRUE(r.loser_tombstoned);
  const Memory merged = *must(db->get(*r.new_memory_rid));
  EXPECT_EQ(merged.text, "x");
  EXPECT_EQ(merged.memory_type, "semantic");
  EXPECT_EQ(merged.importance, 0.9);
  EXPECT_EQ(merged.valence, 0.0);
  EXPECT_EQ(merged.half_life, 604800.0);
  EXPECT_EQ(merged.certainty, 0.8);
  EXPECT_EQ(merged.namespace_, "team");
  EXPECT_EQ(merged.domain, "general");
  EXPECT_EQ(merged.source, "user");
  EXPECT_EQ(merged.metadata, (json::Value{{"conflict_id", c.conflict_id},
                                          {"merged_from", json::Value::array({a, b})}}));
  EXPECT_EQ(status_of(*db, a), "tombstoned");
  EXPECT_EQ(status_of(*db, b), "tombstoned");

  // Its vector is the unit mean of the two sides', so vector search finds it.
  std::vector<float> mean(kDim);
  // Builds the expected vector as the sum of the two side vectors divided by its Euclidean norm,
  // with the norm summed in double.
  double norm = 0;
  for (size_t i = 0; i < kDim; ++i) {
    mean[i] = vec(1)[i] + vec(2)[i];
    norm += mean[i] * mean[i];
  }
  for (float& v : mean) v = static_cast<float>(v / std::sqrt(norm));
  const std::string rid = *r.new_memory_rid;
  // Reads back the stored embedding bytes and decodes them as floats, so the check covers what was
  // persisted and not just what the index holds.
  const auto stored = must(db->fetch_embeddings_by_rids(std::span(&rid, 1)));
  const std::vector<float> got = embedding_codec::deserialize_f32(stored.at(rid));
  ASSERT_EQ(got.size(), kDim);
  for (size_t i = 0; i < kDim; ++i) EXPECT_NEAR(got[i], mean[i], 1e-6);
  // The merged memory is the single nearest hit for the mean, because both sides are tombstoned.
  EXPECT_EQ(must(db->vec_index().search(mean, 1)).at(0).id, rid);
  EXPECT_TRUE(in_cache(*db, rid));

  // The merge is logged as the new memory's record and post-record step, one forget for each side,
  // and then the resolution.
  EXPECT_EQ(ops_after(*db, before),
            "record,materialize_record_post,forget,forget,conflict_resolve");
  const json::Value payload = last_payload(*db, "conflict_resolve");
  EXPECT_EQ(payload["winner_rid"], rid);
  // A merge names no loser, and the payload carries both new_text and the note.
  EXPECT_TRUE(payload["loser_rid"].is_null());
  EXPECT_EQ(payload["new_text"], "x");
  EXPECT_EQ(payload["resolution_note"], "joined");
}

TEST(ResolveConflict, MergeOfTwoNonMemoriesRecordsAVectorlessMemoryAndForgetsNothing) {
  // When neither side is a memory, the new memory takes the defaults: importance 0.5 and namespace
  // "default". It has no embedding, and its record operation has no embedding hash. The unrelated
  // memory stays active.
  auto db = must(QuorbinDB::open_new(":memory:", kDim));
  const std::string other = rec(*db, 3);
  const Conflict c = make_conflict(*db, "rel-1", "rel-2");
  const int64_t before = op_count(*db);
  const auto r = must(db->resolve_conflict(c.conflict_id, strategy("merge", {}, "y")));
  EXPECT_FALSE(r.loser_tombstoned);
  const Memory merged = *must(db->get(*r.new_memory_rid));
  EXPECT_EQ(merged.importance, 0.5);
  EXPECT_EQ(merged.namespace_, "default");
  EXPECT_EQ(query_int(*db, "SELECT embedding IS NULL FROM memories WHERE rid = '" +
                               *r.new_memory_rid + "'"),
            1);
  EXPECT_EQ(status_of(*db, other), "active");
  EXPECT_EQ(ops_after(*db, before), "record,materialize_record_post,conflict_resolve");
  // query_text returns the SQL boolean as the text "1".
  EXPECT_EQ(query_text(*db, "SELECT embedding_hash IS NULL FROM oplog WHERE op_type = 'record' "
                            "AND target_rid = '" + *r.new_memory_rid + "'"),
            "1");
}

TEST(ResolveConflict, MergeWithAnEngineEmbedderEmbedsTheNewText) {
  // An engine opened at dimension 64 has an embedder. The merged memory's vector is then exactly
  // the embedding of new_text, not a mean of the sides.
  auto db = must(QuorbinDB::open_new(":memory:", 64));
  ASSERT_TRUE(db->has_embedder());
  const std::string a = must(testing::record(*db, "tea", "episodic", 0.5, 0, 1e5, json::Value::object(),
                                        must(db->embed("tea")), "default", 0.8, "general",
                                        "user", std::nullopt));
  const Conflict c = make_conflict(*db, a, "claim:1");
  const auto r = must(db->resolve_conflict(c.conflict_id, strategy("merge", {}, "coffee")));
  const std::string rid = *r.new_memory_rid;
  const std::vector<float> expected = must(db->embed("coffee"));
  const auto stored = must(db->fetch_embeddings_by_rids(std::span(&rid, 1)));
  EXPECT_EQ(embedding_codec::deserialize_f32(stored.at(rid)), expected);
}

TEST(ResolveConflict, MergeUnderAKeyReadsSealedVectorsAndSealsTheNewMemory) {
  // Under a key, get returns the plain text while the raw column holds something else. The search
  // succeeds only if the sealed side vectors were read back, and the unnormalized sum of those
  // vectors still finds the merged memory first.
  auto db = must(QuorbinDB::new_encrypted(":memory:", kDim, master_key()));
  const std::string a = rec(*db, 1);
  const std::string b = rec(*db, 2);
  const Conflict c = make_conflict(*db, a, b);
  const auto r = must(db->resolve_conflict(c.conflict_id, strategy("merge", {}, "secret")));
  EXPECT_EQ(must(db->get(*r.new_memory_rid))->text, "secret");
  EXPECT_NE(query_text(*db, "SELECT text FROM memories WHERE rid = '" + *r.new_memory_rid + "'"),
            "secret");
  std::vector<float> mean(kDim);
  for (size_t i = 0; i < kDim; ++i) mean[i] = vec(1)[i] + vec(2)[i];
  EXPECT_EQ(must(db->vec_index().search(mean, 1)).at(0).id, *r.new_memory_rid);
}

// ---- refusals ----

TEST(ResolveConflict, RefusalsChangeNothing) {
  // Each refusal must leave the log, the memories and the conflict exactly as they were.
  auto db = must(QuorbinDB::open_new(":memory:", kDim));
  const std::string a = rec(*db, 1);
  const std::string b = rec(*db, 2);
  const Conflict c = make_conflict(*db, a, b);
  // This second conflict is closed first, so any later strategy on it, even "bogus", reports that
  // it is already resolved. That shows the resolved check runs before the strategy check.
  const Conflict done = make_conflict(*db, a, "x");
  must(db->resolve_conflict(done.conflict_id, strategy("keep_both")));
  const int64_t ops = op_count(*db);
  const int64_t memories = query_int(*db, "SELECT COUNT(*) FROM memories");

  struct Refusal {
    std::string id;
    ConflictResolutionInput input;
    QuorbinDbError::Kind kind;
    std::string text;
  };
  // The expected refusals, in order: an unknown id is NotFound; a closed conflict is refused;
  // strategy names are case-sensitive; merge needs new_text; and a winner must be one of the two
  // sides.
  const Refusal refusals[] = {
      {"nope", strategy("keep_a"), QuorbinDbError::Kind::NotFound,
       "memory not found: conflict: nope"},
      {done.conflict_id, strategy("bogus"), QuorbinDbError::Kind::Sync,
       "sync error: conflict " + done.conflict_id + " is already resolved"},
      {c.conflict_id, strategy("Keep_A"), QuorbinDbError::Kind::Sync,
       "sync error: unknown resolution strategy: Keep_A"},
      {c.conflict_id, strategy("merge"), QuorbinDbError::Kind::Sync,
       "sync error: merge strategy requires new_text"},
      {c.conflict_id, strategy("keep_a", "someone-else"), QuorbinDbError::Kind::InvalidInput,
       "invalid input: winner_rid someone-else names neither side of conflict " + c.conflict_id},
      {c.conflict_id, strategy("keep_b", "someone-else"), QuorbinDbError::Kind::InvalidInput,
       "invalid input: winner_rid someone-else names neither side of conflict " + c.conflict_id},
  };
  for (const Refusal& refusal : refusals) {
    auto r = db->resolve_conflict(refusal.id, refusal.input);
    ASSERT_FALSE(r.ok()) << refusal.text;
    EXPECT_EQ(r.error().kind(), refusal.kind);
    EXPECT_EQ(r.error().display(), refusal.text);
  }
  // No refused call logged anything, added a memory or changed a status.
  EXPECT_EQ(op_count(*db), ops);
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM memories"), memories);
  EXPECT_EQ(status_of(*db, a), "active");
  EXPECT_EQ(status_of(*db, b), "active");
  EXPECT_EQ(must(db->get_conflict(c.conflict_id))->status, "open");
}

TEST(ResolveConflict, AFailureInTheLastStepUndoesTheMergeAndTheRetrySucceedsOnce) {
  // The trigger aborts the update of the conflict row, which comes after the merged memory is
  // recorded and both sides are forgotten. The whole resolution must roll back: the memory count,
  // statuses, cache, search, open status and log all stay as they were, and no transaction is left
  // open.
  auto db = must(QuorbinDB::open_new(":memory:", kDim));
  const std::string a = rec(*db, 1);
  const std::string b = rec(*db, 2);
  const Conflict c = make_conflict(*db, a, b);
  exec(*db, "CREATE TRIGGER fail_resolution BEFORE UPDATE ON conflicts BEGIN "
            "SELECT RAISE(ABORT, 'injected'); END");
  const int64_t ops = op_count(*db);
  const int64_t memories = query_int(*db, "SELECT COUNT(*) FROM memories");
  const size_t cached = EngineTestAccess::scoring_cache(*db).size();

  auto failed = db->resolve_conflict(c.conflict_id, strategy("merge", {}, "both"));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind(), QuorbinDbError::Kind::Database);
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM memories"), memories);
  EXPECT_EQ(status_of(*db, a), "active");
  EXPECT_EQ(status_of(*db, b), "active");
  EXPECT_TRUE(in_cache(*db, a) && in_cache(*db, b));
  EXPECT_EQ(EngineTestAccess::scoring_cache(*db).size(), cached);
  EXPECT_TRUE(searchable(*db, vec(1), a));
  EXPECT_EQ(must(db->get_conflict(c.conflict_id))->status, "open");
  EXPECT_EQ(op_count(*db), ops);
  // Autocommit here means the failed call did not leave its transaction open on the connection.
  EXPECT_TRUE(db->conn()->is_autocommit());

  // After the trigger is dropped, the retry succeeds. Exactly one memory carries this conflict's
  // id, so the failed attempt left no merged memory behind, and a third attempt is refused.
  exec(*db, "DROP TRIGGER fail_resolution");
  const auto r = must(db->resolve_conflict(c.conflict_id, strategy("merge", {}, "both")));
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM memories WHERE json_extract(metadata, "
                           "'$.conflict_id') = '" + c.conflict_id + "'"),
            1);
  EXPECT_EQ(status_of(*db, a), "tombstoned");
  EXPECT_EQ(status_of(*db, *r.new_memory_rid), "active");
  EXPECT_FALSE(db->resolve_conflict(c.conflict_id, strategy("merge", {}, "both")).ok());
}

// The resolution's own log row is written last, after the merged memory, the
// forgotten sides and the conflict row: its failure must undo all of them.
TEST(ResolveConflict, AFailedResolutionLogRowUndoesEveryStepOfTheMerge) {
  auto db = must(QuorbinDB::open_new(":memory:", kDim));
  const std::string a = rec(*db, 1);
  const std::string b = rec(*db, 2);
  const Conflict c = make_conflict(*db, a, b);
  exec(*db, "CREATE TRIGGER fail_log BEFORE INSERT ON oplog WHEN NEW.op_type = "
            "'conflict_resolve' BEGIN SELECT RAISE(ABORT, 'injected'); END");
  const int64_t ops = op_count(*db);
  const int64_t memories = query_int(*db, "SELECT COUNT(*) FROM memories");
  const size_t cached = EngineTestAccess::scoring_cache(*db).size();
  // Takes the pending-operation count before the failure, so the check can show that the aborted
  // log insert left no pending entry.
  const int64_t pending = db->pending_ops();

  auto failed = db->resolve_conflict(c.conflict_id, strategy("merge", {}, "both"));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM memories"), memories);
  EXPECT_EQ(status_of(*db, a), "active");
  EXPECT_EQ(status_of(*db, b), "active");
  EXPECT_EQ(EngineTestAccess::scoring_cache(*db).size(), cached);
  EXPECT_TRUE(searchable(*db, vec(1), a));
  EXPECT_TRUE(searchable(*db, vec(2), b));
  EXPECT_EQ(must(db->get_conflict(c.conflict_id))->status, "open");
  EXPECT_EQ(op_count(*db), ops);
  // The pending count is unchanged, just like the log, the memories and the cache.
  EXPECT_EQ(db->pending_ops(), pending);
  EXPECT_TRUE(db->conn()->is_autocommit());
}

TEST(ResolveConflict, OfResolutionsRacingOnOneConflictExactlyOneSucceeds) {
  // The six threads share one engine on a file in a temporary directory.
  TempDir dir;
  auto db = must(QuorbinDB::open_new(dir.file("race.db"), kDim));
  const std::string a = rec(*db, 1);
  const std::string b = rec(*db, 2);
  const Conflict c = make_conflict(*db, a, b);
  std::atomic<int> succeeded{0};
  std::atomic<int> refused{0};
  std::vector<std::thread> threads;
  // All six threads merge the same conflict at once. Exactly one must win, and the other five must
  // each see "is already resolved".
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&] {
      auto r = db->resolve_conflict(c.conflict_id, strategy("merge", {}, "one"));
      if (r.ok()) {
        ++succeeded;
      } else if (r.error().display().find("is already resolved") != std::string::npos) {
        ++refused;
      }
    });
  }
  for (auto& t : threads) t.join();
  // The single success shows in the data too: one semantic memory, since rec records episodic
  // ones, and one resolution log row.
  EXPECT_EQ(succeeded.load(), 1);
  EXPECT_EQ(refused.load(), 5);
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM memories WHERE type = 'semantic'"), 1);
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM oplog WHERE op_type = 'conflict_resolve'"), 1);
}

// ---- dismissal ----

TEST(DismissConflict, ClosesAnOpenConflictAndLogsEveryLaterAttempt) {
  // Dismissal sets the status to dismissed with strategy keep_both, no winner, the note and the
  // engine's actor. The memory stays active. Its payload has exactly six keys, including
  // dismissed: true.
  auto db = must(QuorbinDB::open_new(":memory:", kDim));
  const std::string a = rec(*db, 1);
  const Conflict c = make_conflict(*db, a, "b");
  must(db->dismiss_conflict(c.conflict_id, std::string("not a real clash")));
  const Conflict first = *must(db->get_conflict(c.conflict_id));
  EXPECT_EQ(first.status, "dismissed");
  EXPECT_EQ(first.strategy, "keep_both");
  EXPECT_FALSE(first.winner_rid.has_value());
  EXPECT_EQ(first.resolution_note, "not a real clash");
  EXPECT_EQ(first.resolved_by, db->actor_id());
  EXPECT_EQ(status_of(*db, a), "active");
  const json::Value payload = last_payload(*db, "conflict_resolve");
  EXPECT_EQ(payload, (json::Value{{"conflict_id", c.conflict_id},
                                  {"dismissed", true},
                                  {"resolution_note", "not a real clash"},
                                  {"resolved_at", *first.resolved_at},
                                  {"resolved_by", db->actor_id()},
                                  {"strategy", "keep_both"}}));

  // Dismissing again keeps the earlier resolved_at and note, so an empty note does not clear the
  // stored one. The call still logs, which makes two conflict_resolve rows for this id.
  must(db->dismiss_conflict(c.conflict_id, std::nullopt));
  const Conflict second = *must(db->get_conflict(c.conflict_id));
  EXPECT_EQ(second.resolved_at, first.resolved_at);
  EXPECT_EQ(second.resolution_note, "not a real clash");
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM oplog WHERE op_type = 'conflict_resolve' AND "
                           "target_rid = '" + c.conflict_id + "'"),
            2);
}

TEST(DismissConflict, AnUnknownIdIsNotFoundAndLogsNothing) {
  // An unknown id gives the not-found message and adds no log row.
  auto db = must(QuorbinDB::open_new(":memory:", kDim));
  const int64_t ops = op_count(*db);
  auto r = db->dismiss_conflict("ghost", std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "memory not found: conflict: ghost");
  EXPECT_EQ(op_count(*db), ops);
}

// ---- correction ----

TEST(CorrectionClosesConflicts, ItsOwnOpenConflictsOnlyWithKeepBoth) {
  // Correcting rid closes only the open conflicts where rid is either side. They are resolved with
  // keep_both, no winner and a note naming the corrected rid. The unrelated conflict stays open,
  // and the dismissed one keeps its status and note.
  auto db = must(QuorbinDB::open_new(":memory:", kDim));
  const std::string rid = rec(*db, 1);
  const std::string other = rec(*db, 2);
  const Conflict as_a = make_conflict(*db, rid, "x");
  const Conflict as_b = make_conflict(*db, "y", rid);
  const Conflict unrelated = make_conflict(*db, other, "z");
  const Conflict dismissed = make_conflict(*db, rid, "w");
  must(db->dismiss_conflict(dismissed.conflict_id, std::string("kept")));

  // Corrects rid with new text "fixed" and vector vec(4). The result gives the corrected rid that
  // the note must name.
  const auto result =
      must(testing::correct(*db, rid, "fixed", std::nullopt, std::nullopt, vec(4), std::nullopt));
  for (const Conflict& c : {as_a, as_b}) {
    const Conflict after = *must(db->get_conflict(c.conflict_id));
    EXPECT_EQ(after.status, "resolved");
    EXPECT_EQ(after.strategy, "keep_both");
    EXPECT_FALSE(after.winner_rid.has_value());
    EXPECT_EQ(after.resolution_note,
              "Auto-resolved: original memory corrected to '" + result.corrected_rid + "'");
  }
  EXPECT_EQ(must(db->get_conflict(unrelated.conflict_id))->status, "open");
  const Conflict still = *must(db->get_conflict(dismissed.conflict_id));
  EXPECT_EQ(still.status, "dismissed");
  EXPECT_EQ(still.resolution_note, "kept");
  EXPECT_EQ(status_of(*db, other), "active");
  // The three rows are one from the earlier dismissal plus one for each of the two conflicts the
  // correction closed.
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM oplog WHERE op_type = 'conflict_resolve'"), 3);
}

}  // namespace
}  // namespace quorbindb
