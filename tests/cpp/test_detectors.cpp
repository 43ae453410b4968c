// The trigger detectors: each on a fixture made for it (reason text, urgency,
// context), the same triggers from plain, encrypted and cold-tier memories,
// check_all_triggers storing nothing, and think passes raising every kind
// under their cooldowns.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/cognition/detectors.h"
#include "core/cognition/triggers.h"
#include "core/engine/quorbindb.h"
#include "core/platform/number_text.h"
#include "core/time.h"
#include "tests/cpp/engine_fixture.h"

namespace quorbindb {
namespace {

using testing::exec_sql;
using testing::must;
using testing::query_int;
using testing::query_text;
using testing::TempDir;

constexpr size_t kDim = 4;
constexpr double kDay = 86400.0;

// Formats a double as fixed-point text in the shortest form, so values spliced into the SQL
// strings below become plain numeric literals rather than exponent notation.
std::string num(double v) { return number_text::shortest_fixed(v); }

// Returns the same 32-byte key on every call, with each byte set to one constant; only open() uses
// it, to create the encrypted database.
Key32 master_key() {
  Key32 k;
  k.fill(0x5a);
  return k;
}

// How the fixture's memories are stored.
enum class Stored { Plain, Encrypted, Cold };

// Names the parameterised cases after the storage form, so the generated test names read Plain,
// Encrypted or Cold; the trailing return only covers a value outside the three enumerators.
std::string stored_name(const ::testing::TestParamInfo<Stored>& info) {
  switch (info.param) {
    case Stored::Plain: return "Plain";
    case Stored::Encrypted: return "Encrypted";
    case Stored::Cold: return "Cold";
  }
  return "Unknown";
}

// Each test gets a fresh temporary directory holding one database file with 4-dimensional
// embeddings; SetUp opens it in plain form, and parameterised subclasses may reopen it in another
// form.
class Detectors : public ::testing::Test {
 protected:
  // Records the chosen form so settle() knows whether to archive; calling it again after
  // db_.reset() reopens the same file, which several tests do so cached statistics see rows
  // written with raw SQL.
  void open(Stored stored = Stored::Plain) {
    stored_ = stored;
    db_ = stored == Stored::Encrypted
              ? must(QuorbinDB::new_encrypted(dir_.file("t.db"), kDim, master_key()))
              : must(QuorbinDB::open_new(dir_.file("t.db"), kDim));
  }
  void SetUp() override { open(); }

  // A memory recorded through the engine (so text and embedding take their
  // stored form), then given the chosen times; no entity links.
  std::string rec(const std::string& text, std::vector<float> embedding,
                  const std::string& type = "episodic", double importance = 0.5,
                  double valence = 0.0) {
    // Going through record() makes the engine write the text and embedding in their stored form
    // (encrypted when the fixture is), so detectors must read them back through the same path a
    // real memory takes.
    RecordInput input;
    input.text = text;
    input.memory_type = type;
    input.embedding = std::move(embedding);
    input.importance = importance;
    input.valence = valence;
    const std::string rid = must(db_->record(input));
    // The engine may link entities on record; dropping them leaves link() as the only source of
    // shared entities, which the redundancy pass reports as shared_entities.
    exec_sql(*db_, "DELETE FROM memory_entities WHERE memory_rid = '" + rid + "'");
    return rid;
  }
  // Applies a raw SQL SET clause to one memory row, bypassing the engine; used to back-date
  // created_at and last_access or force half_life and status.
  void set(const std::string& rid, const std::string& assignments) {
    exec_sql(*db_, "UPDATE memories SET " + assignments + " WHERE rid = '" + rid + "'");
  }
  // Moves every active memory to the cold tier when the fixture asks for it.
  void settle() {
    // Plain and encrypted fixtures keep their memories hot; only the cold form moves them, and it
    // must run after all set() calls so the archived copy carries the chosen times.
    if (stored_ != Stored::Cold) return;
    std::vector<std::string> rids;
    {
      // The rids are collected first and the statement finishes before any archive() call, so
      // archiving never changes rows under an open query.
      auto writer = db_->conn();
      auto stmt = must(writer->prepare("SELECT rid FROM memories WHERE storage_tier = 'hot'"));
      while (must(stmt.step())) rids.push_back(stmt.column_text(0));
    }
    // ASSERT_TRUE inside a void helper returns from settle() only, not from the calling test; a
    // failed archive still marks the test as failed.
    for (const std::string& rid : rids) ASSERT_TRUE(must(db_->archive(rid)));
  }
  // Adds one memory-to-entity link by hand; two memories sharing an entity name is what turns a
  // near-duplicate pair into a potential conflict.
  void link(const std::string& rid, const std::string& entity) {
    exec_sql(*db_, "INSERT INTO memory_entities (memory_rid, entity_name) VALUES ('" + rid +
                       "', '" + entity + "')");
  }
  // A bare memory row (no embedding, too unimportant to decay-review), for
  // the count-based detectors.
  void insert_row(const std::string& rid, const std::string& type, double created_at,
                  double valence = 0.0, const std::string& status = "active") {
    // created_at, updated_at and last_access all get the same time, and importance 0.3 stays under
    // the 0.5 importance threshold the decay tests pass, so these rows feed the count and valence
    // detectors without raising decay reviews.
    exec_sql(*db_, "INSERT INTO memories (rid, type, text, created_at, updated_at, last_access, "
                   "valence, consolidation_status, importance) VALUES ('" + rid + "', '" +
                       type + "', 'row', " + num(created_at) + ", " + num(created_at) + ", " +
                       num(created_at) + ", " + num(valence) + ", '" + status + "', 0.3)");
  }
  // Each conflict gets memory ids derived from its own id ('a' and 'b' plus id), so rows never
  // collide; only priority, status and detected_at vary between calls.
  void insert_conflict(const std::string& id, const std::string& priority, double detected_at,
                       const std::string& status = "open") {
    exec_sql(*db_, "INSERT INTO conflicts (conflict_id, conflict_type, priority, status, "
                   "memory_a, memory_b, detected_at, detected_by, detection_reason, hlc, "
                   "origin_actor) VALUES ('" + id + "', 'minor', '" + priority + "', '" +
                       status + "', 'a" + id + "', 'b" + id + "', " + num(detected_at) +
                       ", 'me', 'why', zeroblob(16), 'me')");
  }
  // Runs a single-value integer query against the fixture database; the tests use it to count rows
  // in conflicts, oplog and trigger_log.
  int64_t count(const std::string& sql) { return query_int(*db_, sql); }

  // Declared before db_, so the directory is built first and destroyed after the database closes.
  TempDir dir_;
  Stored stored_ = Stored::Plain;
  std::shared_ptr<QuorbinDB> db_;
};

// Keeps the detector's output order, so comparing against a vector checks both the kinds raised
// and their order.
std::vector<std::string> types_of(const std::vector<Trigger>& found) {
  std::vector<std::string> types;
  for (const Trigger& t : found) types.push_back(t.trigger_type);
  return types;
}

// ---- decay ----------------------------------------------------------------------------

TEST_F(Detectors, DecayReviewReportsTheDecayedImportanceAndAge) {
  const double now = time::now_secs();
  const std::string rid = rec("passport expires in may", {1, 0, 0, 0}, "semantic", 0.8, -0.2);
  // Half-life equal to the time since last access: decayed to half.
  set(rid, "half_life = " + num(10 * kDay) + ", last_access = " + num(now - 10 * kDay));

  // Arguments are the importance threshold, the decay threshold and the result limit; importance
  // 0.8 passes the first, and the decayed score 0.4 is below 0.5, so the memory is reported.
  const auto found = must(triggers::check_decay_triggers(*db_, 0.5, 0.5, 5));
  ASSERT_EQ(found.size(), 1u);
  const Trigger& t = found[0];
  EXPECT_EQ(t.trigger_type, "decay_review");
  // The reason prints the decayed score with three decimals and the age in whole days.
  EXPECT_EQ(t.reason, "Important memory (importance=0.8) has decayed to 0.400 after 10 days");
  // Urgency is the importance lost: 0.8 minus the current 0.4 gives 0.4; the next test's cases
  // (0.9 to 0 gives 0.9, 0.5 to 0 gives 0.5) follow the same rule.
  EXPECT_NEAR(t.urgency, 0.4, 1e-6);
  EXPECT_EQ(t.source_rids, std::vector<std::string>{rid});
  EXPECT_EQ(t.suggested_action, "ask_user_to_confirm_or_forget");
  EXPECT_EQ(t.context["text"], "passport expires in may");
  EXPECT_EQ(t.context["type"], "semantic");
  EXPECT_DOUBLE_EQ(t.context["original_importance"].get<double>(), 0.8);
  EXPECT_NEAR(t.context["current_score"].get<double>(), 0.4, 1e-6);
  EXPECT_NEAR(t.context["days_since_access"].get<double>(), 10.0, 1e-3);
  EXPECT_DOUBLE_EQ(t.context["valence"].get<double>(), -0.2);
}

TEST_F(Detectors, DecayKeepsTheThresholdEdgesAndOrdersByUrgency) {
  const double now = time::now_secs();
  // importance exactly at the threshold, half-life 0: current 0, urgency 0.5.
  const std::string at_threshold = rec("at threshold", {1, 0, 0, 0}, "episodic", 0.5);
  set(at_threshold, "half_life = 0");
  // Negative half-life counts as 0 too; importance 0.9 makes it the most urgent.
  const std::string negative = rec("negative half life", {1, 0, 0, 0}, "episodic", 0.9);
  set(negative, "half_life = -5");
  // Below the importance threshold: never examined.
  const std::string unimportant = rec("unimportant", {1, 0, 0, 0}, "episodic", 0.49);
  set(unimportant, "half_life = 0");
  // Fresh: no decay at all.
  const std::string fresh = rec("fresh", {1, 0, 0, 0}, "episodic", 0.9);
  set(fresh, "last_access = " + num(now));
  // Consolidated: not active.
  const std::string merged = rec("merged", {1, 0, 0, 0}, "episodic", 0.9);
  set(merged, "half_life = 0, consolidation_status = 'consolidated'");

  // Of the five memories only the two half-life cases qualify: 0.49 misses the 0.5 importance cut,
  // the fresh one keeps its full score above 0.1, and the consolidated one is not active.
  auto found = must(triggers::check_decay_triggers(*db_, 0.5, 0.1, 5));
  ASSERT_EQ(found.size(), 2u);
  // Sorted by urgency, so the 0.9 memory comes before the 0.5 one even though it was recorded
  // later.
  EXPECT_EQ(found[0].source_rids[0], negative);
  EXPECT_DOUBLE_EQ(found[0].urgency, 0.9);
  EXPECT_EQ(found[1].source_rids[0], at_threshold);
  EXPECT_DOUBLE_EQ(found[1].urgency, 0.5);

  // A limit of one keeps only the most urgent; a limit of zero, on the next line, returns nothing
  // rather than everything.
  found = must(triggers::check_decay_triggers(*db_, 0.5, 0.1, 1));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].source_rids[0], negative);
  EXPECT_TRUE(must(triggers::check_decay_triggers(*db_, 0.5, 0.1, 0)).empty());
  // A decay threshold of 0 keeps nothing: current 0 is not below it.
  EXPECT_TRUE(must(triggers::check_decay_triggers(*db_, 0.5, 0.0, 5)).empty());
}

// ---- consolidation ready ----------------------------------------------------------------

struct ConsolidationCase {
  // Rows planted per type, the minimum episodic count passed to the detector, whether a trigger is
  // expected, and its urgency.
  int episodic;
  int semantic;
  int64_t minimum;
  bool fires;
  double urgency;
};

// Reuses the fixture's helpers with one ConsolidationCase per instantiation.
class ConsolidationReady : public Detectors,
                           public ::testing::WithParamInterface<ConsolidationCase> {};

TEST_P(ConsolidationReady, CountsActiveAndEpisodicMemories) {
  const ConsolidationCase& c = GetParam();
  const double now = time::now_secs();
  // Every planted row is created now, so age plays no part; only type and status matter to this
  // detector.
  for (int i = 0; i < c.episodic; ++i) insert_row("e" + std::to_string(i), "episodic", now);
  for (int i = 0; i < c.semantic; ++i) insert_row("s" + std::to_string(i), "semantic", now);
  // A consolidated episodic row, counted neither as episodic nor as active; otherwise the nine-row
  // case would reach ten.
  insert_row("gone", "episodic", now, 0.0, "consolidated");
  // stats counts from the scoring cache; reopen so it sees the planted rows.
  db_.reset();
  open();

  // Fires once the episodic count reaches the minimum, so ten against ten fires while nine does
  // not.
  const auto found = must(triggers::check_consolidation_triggers(*db_, c.minimum));
  if (!c.fires) {
    EXPECT_TRUE(found.empty());
    return;
  }
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].trigger_type, "consolidation_ready");
  EXPECT_EQ(found[0].reason,
            std::to_string(c.episodic) + " episodic memories could be consolidated");
  // Urgency grows with the episodic count and is capped at 1.0: ten give 0.2, sixty give 1.0, and
  // zero against a minimum of -1 give 0.0.
  EXPECT_DOUBLE_EQ(found[0].urgency, c.urgency);
  EXPECT_TRUE(found[0].source_rids.empty());
  EXPECT_EQ(found[0].suggested_action, "run_consolidation");
  // total_active counts both types, so the context carries 10 and 10, or 60 and 61.
  EXPECT_EQ(found[0].context, (json::Value{{"episodic_count", c.episodic},
                                           {"total_active", c.episodic + c.semantic}}));
}

// Cases in order: below the minimum, exactly at it, far over it (capped urgency), and a negative
// minimum that fires with no memories at all.
INSTANTIATE_TEST_SUITE_P(Cases, ConsolidationReady,
                         ::testing::Values(ConsolidationCase{9, 3, 10, false, 0},
                                           ConsolidationCase{10, 0, 10, true, 0.2},
                                           ConsolidationCase{60, 1, 10, true, 1.0},
                                           ConsolidationCase{0, 0, -1, true, 0.0}));

// ---- conflict escalation ------------------------------------------------------------------

struct EscalationCase {
  // Open conflicts to plant, whether one of them is critical and four days old, whether a trigger
  // is expected, and its urgency.
  int open;
  bool aging_critical;
  bool fires;
  double urgency;
};

class ConflictEscalation : public Detectors,
                           public ::testing::WithParamInterface<EscalationCase> {};

TEST_P(ConflictEscalation, CountsOpenConflictsAndAgingCriticalOnes) {
  const EscalationCase& c = GetParam();
  const double now = time::now_secs();
  for (int i = 0; i < c.open; ++i) {
    // Only the first conflict becomes the aging critical one, so the open count stays c.open
    // either way.
    const bool critical = c.aging_critical && i == 0;
    insert_conflict("c" + std::to_string(i), critical ? "critical" : "high",
                    critical ? now - 4 * kDay : now);
  }
  // Neither closed conflicts nor a fresh critical one count towards aging.
  insert_conflict("closed", "critical", now - 9 * kDay, "resolved");
  // Both extra rows are closed (resolved, dismissed), and back-dating them nine days shows that
  // age alone does not bring a closed conflict into either count.
  insert_conflict("young", "medium", now - 9 * kDay, "dismissed");

  // Five open conflicts stay quiet, six fire; with an aging critical one, three are enough.
  const auto found = must(triggers::check_conflict_escalation(*db_));
  if (!c.fires) {
    EXPECT_TRUE(found.empty());
    return;
  }
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].trigger_type, "conflict_escalation");
  EXPECT_EQ(found[0].reason, std::to_string(c.open) + " open conflicts need attention");
  // Six open give 0.6, fourteen stop at the 1.0 cap; the aging critical cases raise urgency too,
  // three giving 0.6 and nine reaching 1.0.
  EXPECT_NEAR(found[0].urgency, c.urgency, 1e-12);
  EXPECT_EQ(found[0].suggested_action, "review_conflicts");
  EXPECT_EQ(found[0].context,
            (json::Value{{"open_count", c.open}, {"critical_aging", c.aging_critical}}));
}

// Cases: just under the open threshold, just at it, few but aging, many and aging, and many enough
// to cap.
INSTANTIATE_TEST_SUITE_P(Cases, ConflictEscalation,
                         ::testing::Values(EscalationCase{5, false, false, 0},
                                           EscalationCase{6, false, true, 0.6},
                                           EscalationCase{3, true, true, 0.6},
                                           EscalationCase{9, true, true, 1.0},
                                           EscalationCase{14, false, true, 1.0}));

// ---- valence trend --------------------------------------------------------------------------

TEST_F(Detectors, ValenceTrendComparesTheLastWeekWithTheMonthBefore) {
  // The recent window covers the last week and the baseline the month before; rows at one to three
  // days and ten to twelve days fall one set in each.
  const double now = time::now_secs();
  const double recent[] = {0.5, 0.6, 0.7};
  const double baseline[] = {0.1, 0.2, 0.3};
  for (int i = 0; i < 3; ++i) {
    // Recent averages (0.5+0.6+0.7)/3 = 0.6 and baseline (0.1+0.2+0.3)/3 = 0.2, giving the 0.4
    // shift asserted below.
    insert_row("r" + std::to_string(i), "episodic", now - (i + 1) * kDay, recent[i]);
    insert_row("b" + std::to_string(i), "episodic", now - (10 + i) * kDay, baseline[i]);
  }
  // Outside both windows, and not active: ignored.
  insert_row("old", "episodic", now - 60 * kDay, -1.0);
  insert_row("gone", "episodic", now - kDay, -1.0, "consolidated");

  // Delta is recent average minus baseline average; its sign picks the direction word and its
  // size, two decimals, goes in the reason.
  const auto found = must(triggers::check_valence_trend(*db_));
  ASSERT_EQ(found.size(), 1u);
  const Trigger& t = found[0];
  EXPECT_EQ(t.trigger_type, "valence_trend");
  // Urgency equals the size of the shift here, 0.4.
  EXPECT_EQ(t.reason, "Emotional tone has shifted positive by 0.40 over the past week");
  EXPECT_NEAR(t.urgency, 0.4, 1e-9);
  EXPECT_EQ(t.suggested_action, "acknowledge_trend");
  EXPECT_TRUE(t.source_rids.empty());
  EXPECT_EQ(t.context["direction"], "positive");
  EXPECT_NEAR(t.context["recent_avg"].get<double>(), 0.6, 1e-9);
  EXPECT_NEAR(t.context["baseline_avg"].get<double>(), 0.2, 1e-9);
  EXPECT_NEAR(t.context["delta"].get<double>(), 0.4, 1e-9);
}

// Only two recent rows at first, so the recent window lacks the three memories it needs and
// nothing fires despite a full shift of -1.0.
TEST_F(Detectors, ValenceTrendNeedsThreeMemoriesPerWindowAndMoreThanThePointThreeShift) {
  const double now = time::now_secs();
  insert_row("r0", "episodic", now - kDay, -0.5);
  insert_row("r1", "episodic", now - kDay, -0.5);
  for (int i = 0; i < 3; ++i) insert_row("b" + std::to_string(i), "episodic", now - 10 * kDay, 0.5);
  EXPECT_TRUE(must(triggers::check_valence_trend(*db_)).empty());

  // The third recent row completes the window: recent -0.5 against baseline 0.5 gives delta -1.0,
  // reported as negative with urgency 1.0.
  insert_row("r2", "episodic", now - kDay, -0.5);
  const auto found = must(triggers::check_valence_trend(*db_));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].reason, "Emotional tone has shifted negative by 1.00 over the past week");
  EXPECT_DOUBLE_EQ(found[0].urgency, 1.0);
  EXPECT_DOUBLE_EQ(found[0].context["delta"].get<double>(), -1.0);

  // A shift of exactly 0.25 (representable) stays quiet.
  exec_sql(*db_, "UPDATE memories SET valence = 0.25 WHERE rid LIKE 'r%'");
  exec_sql(*db_, "UPDATE memories SET valence = 0.0 WHERE rid LIKE 'b%'");
  EXPECT_TRUE(must(triggers::check_valence_trend(*db_)).empty());
}

// ---- entity anomaly and relationship insight --------------------------------------------------

TEST_F(Detectors, EntityAnomalyFlagsSingleValuedRelationsWithSeveralValues) {
  for (const char* company : {"acme", "globex", "initech"}) {
    must(db_->relate("alice", company, "works_at", 1.0));
  }
  for (const char* friend_ : {"bob", "carol", "dave"}) {
    must(db_->relate("alice", friend_, "knows", 1.0));
  }
  for (const char* city : {"paris", "rome", "oslo", "lima", "kyiv"}) {
    must(db_->relate("bob", city, "lives_in", 1.0));
  }

  // knows may have many targets and is not reported; works_at and lives_in, which should hold one
  // value, are.
  const auto found = must(triggers::check_entity_anomaly(*db_));
  ASSERT_EQ(found.size(), 2u);
  // Ordered by urgency: five values give 1.0, three give 0.6, matching the distinct count over
  // five.
  EXPECT_EQ(found[0].reason, "Entity 'bob' has 5 different values for 'lives_in'");
  EXPECT_DOUBLE_EQ(found[0].urgency, 1.0);
  EXPECT_EQ(found[1].trigger_type, "entity_anomaly");
  EXPECT_EQ(found[1].reason, "Entity 'alice' has 3 different values for 'works_at'");
  EXPECT_DOUBLE_EQ(found[1].urgency, 0.6);
  EXPECT_EQ(found[1].suggested_action, "review_entity");
  EXPECT_TRUE(found[1].source_rids.empty());
  EXPECT_EQ(found[1].context,
            (json::Value{{"entity", "alice"}, {"rel_type", "works_at"}, {"distinct_values", 3}}));
}

// Forty multi-valued edges across ten entities would outnumber the one anomaly if the detector
// trimmed groups before filtering; the single birthday group must still come through.
TEST_F(Detectors, EntityAnomalyIsNotCrowdedOutByBusyMultiValuedRelations) {
  // Ten multi-valued groups, each with more targets than the one anomaly.
  for (int g = 0; g < 10; ++g) {
    for (int k = 0; k < 4; ++k) {
      must(db_->relate("team" + std::to_string(g), "member" + std::to_string(k), "knows", 1.0));
    }
  }
  for (const char* day : {"may 1", "june 2", "july 3"}) {
    must(db_->relate("carol", day, "birthday", 1.0));
  }
  const auto found = must(triggers::check_entity_anomaly(*db_));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].reason, "Entity 'carol' has 3 different values for 'birthday'");
}

// Degree counts every live edge from an entity regardless of relation type: knows, works_at and
// likes together give four, still under the cutoff.
TEST_F(Detectors, RelationshipInsightCountsLiveEdgesOfEveryRelation) {
  must(db_->relate("hub", "a", "knows", 1.0));
  must(db_->relate("hub", "b", "knows", 1.0));
  must(db_->relate("hub", "c", "works_at", 1.0));
  must(db_->relate("hub", "d", "likes", 1.0));
  must(db_->relate("almost", "a", "knows", 1.0));
  // The other entity's single edge and the hub's four are both too few; nothing fires yet.
  EXPECT_TRUE(must(triggers::check_relationship_insight(*db_)).empty());

  // A fifth edge makes degree 5, which fires with urgency 0.25.
  must(db_->relate("hub", "e", "likes", 1.0));
  const auto found = must(triggers::check_relationship_insight(*db_));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].trigger_type, "relationship_insight");
  EXPECT_EQ(found[0].reason, "Entity 'hub' is a hub with 5 connections");
  EXPECT_DOUBLE_EQ(found[0].urgency, 0.25);
  EXPECT_EQ(found[0].suggested_action, "explore_entity");
  EXPECT_EQ(found[0].context, (json::Value{{"entity", "hub"}, {"degree", 5}}));

  // A tombstoned claim no longer counts, taking the hub back to four edges, so the trigger
  // disappears.
  exec_sql(*db_, "UPDATE claims SET tombstoned = 1 WHERE dst = 'e'");
  EXPECT_TRUE(must(triggers::check_relationship_insight(*db_)).empty());
}

// ---- the detectors that read memory texts and embeddings, in every stored form -----------------

class StoredForms : public Detectors, public ::testing::WithParamInterface<Stored> {
 protected:
  // Opens the database in the form under test, replacing the plain database the base SetUp makes.
  void SetUp() override { open(GetParam()); }
};

// Only semantic memories not accessed for long are reported; the one accessed 29 days ago and the
// episodic one are both left out despite being 400 days old.
TEST_P(StoredForms, TemporalDriftReportsOldUnvisitedSemanticMemories) {
  const double now = time::now_secs();
  const std::string ancient = rec("the office is on floor three", {1, 0, 0, 0}, "semantic");
  set(ancient, "created_at = " + num(now - 400 * kDay) + ", last_access = " + num(now - 40 * kDay));
  const std::string old = rec("wifi password is hunter2", {0, 1, 0, 0}, "semantic");
  set(old, "created_at = " + num(now - 100 * kDay) + ", last_access = " + num(now - 40 * kDay));
  const std::string visited = rec("visited lately", {0, 0, 1, 0}, "semantic");
  set(visited, "created_at = " + num(now - 400 * kDay) + ", last_access = " + num(now - 29 * kDay));
  const std::string episodic = rec("an old episode", {0, 0, 0, 1}, "episodic");
  set(episodic, "created_at = " + num(now - 400 * kDay) + ", last_access = " + num(now - 40 * kDay));
  // In the cold form the memories are archived only now, after their times are set, so the
  // detector must read texts from the cold tier.
  settle();

  auto found = must(triggers::check_temporal_drift(*db_));
  ASSERT_EQ(found.size(), 2u);
  // The detector's order is not asserted here; sorting by urgency gives a fixed order to check.
  std::sort(found.begin(), found.end(),
            [](const Trigger& a, const Trigger& b) { return a.urgency > b.urgency; });
  EXPECT_EQ(found[0].trigger_type, "temporal_drift");
  // Age is counted from created_at in whole days, not from last access.
  EXPECT_EQ(found[0].reason, "Semantic memory is 400 days old and may be outdated");
  EXPECT_DOUBLE_EQ(found[0].urgency, 1.0);
  EXPECT_EQ(found[0].source_rids, std::vector<std::string>{ancient});
  EXPECT_EQ(found[0].suggested_action, "verify_or_update");
  EXPECT_EQ(found[0].context["text"], "the office is on floor three");
  EXPECT_EQ(found[1].reason, "Semantic memory is 100 days old and may be outdated");
  // Urgency is age over a year, capped at 1.0: 400 days gives 1.0, 100 days gives 100/365, about
  // 0.274.
  EXPECT_NEAR(found[1].urgency, 100.0 / 365.0, 1e-6);
  EXPECT_EQ(found[1].context["text"], "wifi password is hunter2");
  EXPECT_NEAR(found[1].context["age_days"].get<double>(), 100.0, 1e-3);
}

// The decayed memory's text must come back as written in every form, not as ciphertext or an
// archived placeholder.
TEST_P(StoredForms, DecayReviewCarriesThePlainText) {
  const std::string rid = rec("call the dentist", {1, 0, 0, 0}, "episodic", 0.9);
  set(rid, "half_life = 0");
  settle();
  const auto found = must(triggers::check_decay_triggers(*db_, 0.5, 0.1, 5));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].context["text"], "call the dentist");
}

// Cosines: the duplicate pair is 1.0, the entity pair 0.9 (the second vector has unit length), the
// provider pair 0.8; pairs across groups give at most about 0.44.
TEST_P(StoredForms, RedundancyFindsDuplicatesSharedEntitiesAndSubstitutions) {
  const double now = time::now_secs();
  // Newest first in the detector's list: a pair is (newer, older).
  const std::string dup_old = rec("lunch is at noon", {0, 0, 1, 0});
  const std::string dup_new = rec("lunch is at noon", {0, 0, 1, 0});
  const std::string about_old = rec("alice likes tea", {0, 1, 0, 0});
  const std::string about_new = rec("alice loves tea", {0, 0.9f, 0.43589f, 0});
  const std::string cloud_old = rec("we deploy on aws", {1, 0, 0, 0});
  const std::string cloud_new = rec("we deploy on azure", {0.8f, 0, 0, 0.6f});
  // created_at rises one second per memory in recording order, so each later memory of a pair is
  // the newer one and the entity pair is newer than the duplicate pair.
  double at = now - 100;
  for (const std::string& rid : {dup_old, dup_new, about_old, about_new, cloud_old, cloud_new}) {
    set(rid, "created_at = " + num(at));
    at += 1;
  }
  link(about_old, "alice");
  link(about_new, "alice");
  settle();

  // The first pass handles close pairs: sharing an entity makes a potential conflict, otherwise a
  // redundancy; the 0.8 pair is left to the substitution pass.
  const auto found = must(triggers::check_redundancy(*db_));
  ASSERT_EQ(types_of(found), (std::vector<std::string>{"potential_conflict", "redundancy",
                                                       "potential_conflict"}));
  // First pass, newest pair first: the shared entity.
  EXPECT_EQ(found[0].reason, "Two memories about 'alice' are 90% similar but may contradict "
                             "each other");
  // Pairs are listed newer first, so text_a is the newer text and the percentage is the cosine
  // rounded, 90%.
  EXPECT_EQ(found[0].source_rids, (std::vector<std::string>{about_new, about_old}));
  EXPECT_EQ(found[0].suggested_action, "review_conflict");
  EXPECT_EQ(found[0].context["shared_entities"], json::Value({"alice"}));
  EXPECT_EQ(found[0].context["text_a"], "alice loves tea");
  EXPECT_EQ(found[0].context["text_b"], "alice likes tea");
  EXPECT_NEAR(found[0].urgency, 0.9, 1e-5);

  EXPECT_EQ(found[1].reason, "Two memories are 100% similar and may be redundant");
  EXPECT_EQ(found[1].suggested_action, "consolidate_or_forget");
  EXPECT_EQ(found[1].source_rids, (std::vector<std::string>{dup_new, dup_old}));
  EXPECT_NEAR(found[1].urgency, 1.0, 1e-9);

  // Second pass: the category swap below 0.85.
  EXPECT_EQ(found[2].reason, "cloud_providers substitution: 'azure' vs 'aws' (similarity=80%)");
  EXPECT_EQ(found[2].source_rids, (std::vector<std::string>{cloud_new, cloud_old}));
  EXPECT_EQ(found[2].context["category"], "cloud_providers");
  EXPECT_EQ(found[2].context["token_a"], "azure");
  EXPECT_EQ(found[2].context["token_b"], "aws");
  EXPECT_EQ(found[2].context["text_a"], "we deploy on azure");

  // The swap opened one critical identity-fact conflict, and only once.
  EXPECT_EQ(count("SELECT COUNT(*) FROM conflicts"), 1);
  EXPECT_EQ(query_text(*db_, "SELECT conflict_type || ' ' || priority || ' ' || status "
                             "FROM conflicts"),
            "identity_fact critical open");
  const auto conflicts = must(db_->get_conflicts(ConflictQuery{}));
  ASSERT_EQ(conflicts.size(), 1u);
  // The stored conflict's detection reason is the trigger's reason text.
  EXPECT_EQ(conflicts[0].detection_reason, found[2].reason);
  EXPECT_EQ(count("SELECT COUNT(*) FROM oplog WHERE op_type = 'conflict_detect'"), 1);
  // A second run reports the same triggers but finds the conflict already recorded, so no new row
  // or conflict_detect oplog entry appears.
  const auto again = must(triggers::check_redundancy(*db_));
  EXPECT_EQ(types_of(again), types_of(found));
  EXPECT_EQ(count("SELECT COUNT(*) FROM conflicts"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM oplog WHERE op_type = 'conflict_detect'"), 1);
}

// Each test above runs once per storage form, named Plain, Encrypted and Cold.
INSTANTIATE_TEST_SUITE_P(Forms, StoredForms,
                         ::testing::Values(Stored::Plain, Stored::Encrypted, Stored::Cold),
                         stored_name);

// ---- redundancy edges ---------------------------------------------------------------------------

TEST_F(Detectors, RedundancyNeedsTwoEmbeddedMemories) {
  // With a single embedded memory there is no pair to compare.
  rec("only one", {1, 0, 0, 0});
  EXPECT_TRUE(must(triggers::check_redundancy(*db_)).empty());
}

// Identical vectors would make a duplicate, but the differing tokens belong to one category, so
// the pair is reported only as a substitution.
TEST_F(Detectors, RedundancyOtherCategoriesGivePreferenceConflicts) {
  const std::string older = rec("backend in python", {1, 0, 0, 0});
  const std::string newer = rec("backend in rust", {1, 0, 0, 0});
  set(older, "created_at = created_at - 10");
  // Pushing the older memory back ten seconds decides the pair order, making the newer token
  // token_a.
  const auto found = must(triggers::check_redundancy(*db_));
  ASSERT_EQ(found.size(), 1u);
  // Identical vectors with a category swap: the substitution, not a duplicate.
  EXPECT_EQ(found[0].trigger_type, "potential_conflict");
  EXPECT_EQ(found[0].reason,
            "programming_languages substitution: 'rust' vs 'python' (similarity=100%)");
  // A programming-language swap is stored as a preference conflict of high priority, unlike the
  // critical identity_fact the provider swap produced.
  EXPECT_EQ(query_text(*db_, "SELECT conflict_type || ' ' || priority FROM conflicts"),
            "preference high");
}

// A readable case name for the test output and the SQL that weakens the newer memory's token
// before any memory is recorded.
struct MemberCase {
  const char* name;
  const char* sql;  // what makes "azure" unusable
};

class RedundancyMembers : public Detectors, public ::testing::WithParamInterface<MemberCase> {};

// Each case makes one side unusable: a member confidence of 0.59, a pending member, or a
// provisional category.
TEST_P(RedundancyMembers, WeakPendingOrProvisionalMembersNeverSubstitute) {
  exec_sql(*db_, GetParam().sql);
  const std::string older = rec("we deploy on AWS, mostly", {1, 0, 0, 0});
  const std::string newer = rec("we deploy on azure mostly", {0.8f, 0, 0, 0.6f});
  set(older, "created_at = created_at - 10");
  // The 0.8 pair is below the duplicate range, so once the swap is not recognised no trigger is
  // raised and no conflict is stored.
  EXPECT_TRUE(must(triggers::check_redundancy(*db_)).empty());
  EXPECT_EQ(count("SELECT COUNT(*) FROM conflicts"), 0);
}

// Case names come from MemberCase::name, giving LowConfidence, Pending and Provisional.
INSTANTIATE_TEST_SUITE_P(
    Cases, RedundancyMembers,
    ::testing::Values(
        MemberCase{"LowConfidence",
                   "UPDATE substitution_members SET confidence = 0.59 WHERE token_normalized = "
                   "'azure'"},
        MemberCase{"Pending",
                   "UPDATE substitution_members SET status = 'pending' WHERE token_normalized = "
                   "'azure'"},
        MemberCase{"Provisional",
                   "UPDATE substitution_categories SET status = 'provisional' WHERE name = "
                   "'cloud_providers'"}),
    [](const auto& info) { return std::string(info.param.name); });

// The older text's word keeps its capitals and a trailing comma; the substitution still matches it
// after trimming and lowercasing.
TEST_F(Detectors, RedundancyWordsCompareTrimmedAndLowercased) {
  const std::string older = rec("we deploy on AWS, mostly", {1, 0, 0, 0});
  const std::string newer = rec("we deploy on azure mostly", {0.8f, 0, 0, 0.6f});
  set(older, "created_at = created_at - 10");
  const auto found = must(triggers::check_redundancy(*db_));
  ASSERT_EQ(found.size(), 1u);
  // token_b holds the normalised form of the older memory's word.
  EXPECT_EQ(found[0].context["token_b"], "aws");
}

// Seven memories share one vector, so every pair is similar; six tokens are known category
// members, giving 6·5/2 = 15 swapping pairs, and the seventh pairs with each of them as a plain
// duplicate.
TEST_F(Detectors, RedundancyKeepsFiveTriggersButRecordsEveryConflict) {
  // Seven look-alikes, six naming a known cloud provider: 15 swapping pairs
  // (and 6 duplicates with the unknown one).
  for (const char* provider : {"aws", "gcp", "azure", "vercel", "netlify", "hetzner", "linode"}) {
    rec(std::string("we host on ") + provider, {1, 0, 0, 0});
  }
  const auto found = must(triggers::check_redundancy(*db_));
  // The returned list stops at five triggers while the conflicts table still gets all fifteen
  // swaps.
  EXPECT_EQ(found.size(), 5u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM conflicts"), 15);
}

// ---- gossip --------------------------------------------------------------------------------------

TEST_F(Detectors, GossipWaitsForAUserConfirmedMember) {
  // Seed members alone do not raise a gossip trigger.
  EXPECT_TRUE(must(db_->check_gossip_triggers()).empty());

  // A user-confirmed member makes the category eligible; the other category receives only an
  // llm-suggested member and stays quiet.
  const std::pair<std::string, double> confirmed[] = {{"linode", 0.9}};
  must(db_->learn_category_members("cloud_providers", confirmed, "user_confirmed"));
  const std::pair<std::string, double> suggested[] = {{"zed", 0.9}};
  must(db_->learn_category_members("editors_tools", suggested, "llm_suggested"));

  // The reason counts the seed members plus the one confirmed here, nine in all, and lists their
  // display texts.
  const auto found = must(db_->check_gossip_triggers());
  ASSERT_EQ(found.size(), 1u);
  const Trigger& t = found[0];
  EXPECT_EQ(t.trigger_type, "gossip_expand_category");
  EXPECT_EQ(t.reason,
            "Category 'cloud_providers' has 9 confirmed members and is ready for vocabulary "
            "expansion");
  EXPECT_DOUBLE_EQ(t.urgency, 0.3);
  EXPECT_TRUE(t.source_rids.empty());
  EXPECT_EQ(t.suggested_action,
            "Ask LLM to suggest additional members for the 'cloud_providers' category");
  EXPECT_EQ(t.context["category_name"], "cloud_providers");
  EXPECT_EQ(t.context["category_id"],
            query_text(*db_, "SELECT id FROM substitution_categories WHERE name = "
                             "'cloud_providers'"));
  // The member list order is not asserted, so it is sorted before comparing; the learned member
  // keeps the lowercase text it was given.
  std::vector<std::string> members = t.context["confirmed_members"];
  std::sort(members.begin(), members.end());
  EXPECT_EQ(members, (std::vector<std::string>{"AWS", "Azure", "Cloudflare", "DigitalOcean",
                                               "GCP", "Hetzner", "Netlify", "Vercel", "linode"}));
  // The cooldown key joins the trigger type and the category name, so each category cools down on
  // its own.
  EXPECT_EQ(triggers::build_cooldown_key(t), "gossip_expand_category:cloud_providers");
}

TEST_F(Detectors, GossipSplitsDisplayTextsAndSkipsOtherStatuses) {
  // A small category of our own: two seed members and one confirmed one
  // whose display text holds the separator.
  exec_sql(*db_,
           "INSERT INTO substitution_categories (id, name, conflict_mode, status, created_at, "
           "updated_at, hlc, origin_actor) VALUES ('k1', 'pets', 'exclusive', 'provisional', 0, "
           "0, zeroblob(16), 'me');"
           "INSERT INTO substitution_members (id, category_id, token_normalized, token_display, "
           "confidence, source, status, created_at, updated_at, hlc, origin_actor) VALUES "
           "('m1', 'k1', 'cat', 'cat', 0.9, 'seed', 'active', 0, 0, zeroblob(16), 'me'),"
           "('m2', 'k1', 'dog', 'dog', 0.9, 'seed', 'active', 0, 0, zeroblob(16), 'me'),"
           "('m3', 'k1', 'fish', 'gold, fish', 0.9, 'user_confirmed', 'active', 0, 0, "
           "zeroblob(16), 'me');");
  // Three member rows give four names because the confirmed row's display text splits at the
  // comma; a provisional category still qualifies.
  auto found = must(db_->check_gossip_triggers());
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].reason,
            "Category 'pets' has 4 confirmed members and is ready for vocabulary expansion");
  EXPECT_EQ(found[0].context["confirmed_members"].size(), 4u);

  // An archived category is no longer offered for expansion.
  exec_sql(*db_, "UPDATE substitution_categories SET status = 'archived' WHERE id = 'k1'");
  EXPECT_TRUE(must(db_->check_gossip_triggers()).empty());
}

// ---- check_all_triggers and the think pass --------------------------------------------------------

TEST_F(Detectors, CheckAllTriggersStoresNothingAndKeepsDetectorOrderOnTies) {
  // The decay review has urgency 0.6 (importance 0.6, current 0) and six open conflicts give 0.6,
  // so the two tie.
  const double now = time::now_secs();
  // Decay review with urgency 0.6 and six open conflicts: 0.6 too.
  const std::string rid = rec("renew the lease", {1, 0, 0, 0}, "episodic", 0.6);
  set(rid, "half_life = 0");
  for (int i = 0; i < 6; ++i) insert_conflict("c" + std::to_string(i), "high", now);

  // check_all_triggers runs the detectors and merges their results by urgency; on the tie the
  // detector that ran first keeps first place.
  const auto found = must(triggers::check_all_triggers(*db_, 0.5, 0.1, 5));
  EXPECT_EQ(types_of(found), (std::vector<std::string>{"decay_review", "conflict_escalation"}));
  // Nothing is written to trigger_log or the oplog, so calling it again cannot be held back by a
  // cooldown.
  EXPECT_EQ(count("SELECT COUNT(*) FROM trigger_log"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM oplog WHERE op_type LIKE 'trigger_%'"), 0);
  // No cooldown applies: the same again.
  EXPECT_EQ(types_of(must(triggers::check_all_triggers(*db_, 0.5, 0.1, 5))), types_of(found));
  // The last argument limits the merged list: one keeps the first entry, zero returns nothing.
  EXPECT_EQ(types_of(must(triggers::check_all_triggers(*db_, 0.5, 0.1, 1))),
            std::vector<std::string>{"decay_review"});
  EXPECT_TRUE(must(triggers::check_all_triggers(*db_, 0.5, 0.1, 0)).empty());
}

// The setup plants one case per trigger kind in a single database, then checks a think pass stores
// each exactly once and a second pass stores none.
TEST_F(Detectors, ThinkRaisesEveryKindOnceWithinItsCooldown) {
  const double now = time::now_secs();
  // decay_review
  const std::string decayed = rec("renew the lease", {0, 0, 0, 1}, "episodic", 0.9);
  set(decayed, "half_life = 0, created_at = " + num(now - 3 * kDay));
  // temporal_drift
  const std::string drifted =
      rec("the office is on floor three", {0, 0, 1, 0}, "semantic", 0.3);
  set(drifted, "created_at = " + num(now - 400 * kDay) + ", last_access = " + num(now - 40 * kDay));
  // redundancy and potential_conflict (substitution)
  const std::string dup_a = rec("lunch is at noon", {1, 0, 0, 0});
  const std::string dup_b = rec("lunch is at noon", {1, 0, 0, 0});
  const std::string cloud_a = rec("we deploy on aws", {0, 1, 0, 0});
  const std::string cloud_b = rec("we deploy on azure", {0, 0.8f, 0, 0.6f});
  set(dup_a, "created_at = " + num(now - 50 * kDay));
  set(cloud_a, "created_at = " + num(now - 50 * kDay));
  // valence_trend: three recent (above), three in the baseline window
  exec_sql(*db_, "UPDATE memories SET valence = 0.8 WHERE created_at > " + num(now - 7 * kDay));
  // Earlier recent memories were set to valence 0.8 above; these three rows at -0.5, ten days old,
  // fill the baseline window.
  for (int i = 0; i < 3; ++i) {
    insert_row("base" + std::to_string(i), "semantic", now - 10 * kDay, -0.5);
  }
  // consolidation_ready: ten episodic memories
  for (int i = 0; i < 10; ++i) insert_row("ep" + std::to_string(i), "episodic", now - 20 * kDay);
  // conflict_escalation: six open conflicts
  for (int i = 0; i < 6; ++i) insert_conflict("c" + std::to_string(i), "high", now);
  // relationship_insight and entity_anomaly
  for (const char* company : {"acme", "globex", "initech", "umbrella", "hooli"}) {
    must(db_->relate("alice", company, "works_at", 1.0));
  }
  // gossip: two categories, each cooling down on its own
  const std::pair<std::string, double> cloud[] = {{"linode", 0.9}};
  must(db_->learn_category_members("cloud_providers", cloud, "user_confirmed"));
  const std::pair<std::string, double> langs[] = {{"ocaml", 0.9}};
  must(db_->learn_category_members("programming_languages", langs, "user_confirmed"));
  // Reopening makes the cached statistics count the rows planted with raw SQL, which
  // consolidation_ready needs.
  db_.reset();
  open();  // the scoring cache learns of the planted rows

  ThinkConfig config;
  // A cap of 50 leaves room for all eleven expected triggers; the personality step is switched
  // off.
  config.max_triggers = 50;
  config.run_personality = false;
  const ThinkResult first = must(db_->think(config));
  std::multiset<std::string> stored;
  for (const Trigger& t : first.triggers) stored.insert(t.trigger_type);
  for (const char* kind :
       {"decay_review", "consolidation_ready", "conflict_escalation", "temporal_drift",
        "redundancy", "potential_conflict", "relationship_insight", "valence_trend",
        "entity_anomaly"}) {
    // Each kind appears once: the five works_at edges serve both relationship_insight (degree 5)
    // and entity_anomaly (five values).
    EXPECT_EQ(stored.count(kind), 1u) << kind;
  }
  // Gossip raises one trigger per category, since each has its own cooldown key.
  EXPECT_EQ(stored.count("gossip_expand_category"), 2u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM trigger_log WHERE cooldown_key IN "
                  "('gossip_expand_category:cloud_providers', "
                  "'gossip_expand_category:programming_languages')"),
            2);
  // Every stored trigger has one trigger_log row and one trigger_fire oplog entry.
  const int64_t rows = count("SELECT COUNT(*) FROM trigger_log");
  EXPECT_EQ(rows, static_cast<int64_t>(first.triggers.size()));
  EXPECT_EQ(count("SELECT COUNT(*) FROM oplog WHERE op_type = 'trigger_fire'"), rows);

  // Everything is still cooling down: nothing new is stored.
  const ThinkResult second = must(db_->think(config));
  // Every kind is still within its cooldown, so the second pass stores nothing and the log keeps
  // its row count.
  EXPECT_TRUE(second.triggers.empty()) << second.triggers.size();
  EXPECT_EQ(count("SELECT COUNT(*) FROM trigger_log"), rows);
}

// The category's seven-day wait applies even after the stored trigger is dismissed.
TEST_F(Detectors, GossipCategoryStaysQuietForSevenDaysWhateverItsStatus) {
  const std::pair<std::string, double> cloud[] = {{"linode", 0.9}};
  must(db_->learn_category_members("cloud_providers", cloud, "user_confirmed"));
  ThinkConfig config;
  config.run_personality = false;
  // The default config is enough to fire the one gossip trigger; the next assertion checks it was
  // logged.
  must(db_->think(config));
  ASSERT_EQ(count("SELECT COUNT(*) FROM trigger_log WHERE trigger_type = "
                  "'gossip_expand_category'"),
            1);
  // Dismissed, and four days old: past the store's own cooldown, still
  // inside the category's seven days.
  exec_sql(*db_, "UPDATE trigger_log SET status = 'dismissed', created_at = created_at - " +
                     num(4 * kDay));
  // At four days the store's own cooldown has passed, but the category's seven-day wait has not,
  // so nothing fires.
  EXPECT_TRUE(must(db_->check_gossip_triggers()).empty());
  exec_sql(*db_, "UPDATE trigger_log SET created_at = created_at - " + num(4 * kDay));
  // Another four days make eight in all, past seven, and the category fires again.
  EXPECT_EQ(must(db_->check_gossip_triggers()).size(), 1u);
}

}  // namespace
}  // namespace quorbindb
