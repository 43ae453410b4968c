// Procedural memory: recording, reinforcement by outcome, surfacing and the
// per-domain summary.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <shared_mutex>

#include "core/engine/quorbindb.h"
#include "tests/cpp/engine_fixture.h"

namespace quorbindb {
namespace {

using testing::must;
using testing::query_int;
using testing::query_text;
using testing::TempDir;

// Exercises the procedural-memory calls of QuorbinDB on a fresh eight-dimensional database for
// each test: recording through the fixture's record_procedural helper, reinforce_procedural,
// surface_procedural and procedural_stats. The ProceduralDb fixture opens the file in SetUp. Its
// helpers record procedural or episodic rows, read a memory back, copy a row out of the engine's
// scoring cache under its shared lock, and count or read oplog entries. Together these let each
// test compare the stored row, the cached scoring row and the replication log. Parameterised
// tables pin the clamping of effectiveness and the reinforcement arithmetic, and the other tests
// cover refusals, filters and the per-domain summary.
constexpr size_t kDim = 8;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Only the seed varies between test vectors, because the other sine_vector arguments are fixed; a
// memory recorded with a seed and a query built from the same seed use the same call.
std::vector<float> vec(float seed) { return testing::sine_vector(kDim, seed, 1.7f, 1.0f); }

class ProceduralDb : public ::testing::Test {
 protected:
  // Each test gets its own database file with dimension kDim inside a fresh temporary directory,
  // so rows left by one test never reach another.
  void SetUp() override { db_ = must(QuorbinDB::open_new(dir_.file("proc.db"), kDim)); }
  QuorbinDB& db() { return *db_; }

  // Every procedural memory shares the task context "ctx". The seed picks its embedding, so tests
  // give each memory a distinct seed to keep otherwise similar memories apart in vector search.
  std::string proc(const std::string& text, double effectiveness,
                   const std::string& domain = "general", const std::string& ns = "default",
                   float seed = 1.0f) {
    return must(testing::record_procedural(db(), text, vec(seed), domain, "ctx", effectiveness, ns));
  }
  // Records an episodic memory with importance 0.5 and certainty 0.8. Tests use it to show that
  // the procedural calls pass over other memory types even when they share a domain or the query's
  // seed.
  std::string episodic(const std::string& text, float seed = 1.0f,
                       const std::string& domain = "general") {
    return must(testing::record(db(), text, "episodic", 0.5, 0.0, 604800.0, json::Value::object(), vec(seed),
                            "default", 0.8, domain, "user", std::nullopt));
  }
  // A missing row fails the current test, but the method still returns a default Memory, so the
  // caller's later expectations run instead of dereferencing an empty optional.
  Memory memory(const std::string& rid) {
    std::optional<Memory> m = must(db().get(rid));
    EXPECT_TRUE(m.has_value()) << rid;
    return m.value_or(Memory{});
  }
  // Returns a copy rather than a reference, so the shared lock is released before the caller
  // inspects the row; the result is nullopt when the rid is not cached.
  std::optional<ScoringRow> cached(const std::string& rid) {
    std::shared_lock lock(EngineTestAccess::scoring_cache_lock(db()));
    auto it = EngineTestAccess::scoring_cache(db()).find(rid);
    if (it == EngineTestAccess::scoring_cache(db()).end()) return std::nullopt;
    return it->second;
  }
  // The op type is pasted into the SQL text, so callers pass only fixed literals.
  int64_t ops(const std::string& op_type) {
    return query_int(db(), "SELECT COUNT(*) FROM oplog WHERE op_type = '" + op_type + "'");
  }
  // The newest row is chosen by its hlc column; the result is null when no row of that type
  // exists, and JSON that does not parse fails the test through must.
  json::Value last_payload(const std::string& op_type) {
    auto w = db().conn();
    auto stmt = must(w->prepare(
        "SELECT payload FROM oplog WHERE op_type = ?1 ORDER BY hlc DESC LIMIT 1"));
    must(stmt.bind(1, op_type));
    if (!must(stmt.step())) return nullptr;
    return must(json::parse(stmt.column_text(0)));
  }

  TempDir dir_;
  std::shared_ptr<QuorbinDB> db_;
};

// ---- record_procedural ----

TEST_F(ProceduralDb, RecordStoresAProceduralMemoryWithItsFields) {
  // The domain "ops" and namespace "team" differ from the fixture defaults, which shows that both
  // are stored as given.
  const std::string rid = must(testing::record_procedural(db(), "restart the worker, then drain",
                                                      vec(2.0f), "ops", "deploy incident", 0.7,
                                                      "team"));
  const Memory m = memory(rid);
  EXPECT_EQ(m.memory_type, "procedural");
  EXPECT_EQ(m.text, "restart the worker, then drain");
  EXPECT_EQ(m.source, "inference");
  EXPECT_EQ(m.domain, "ops");
  EXPECT_EQ(m.namespace_, "team");
  // Procedural memories get a neutral valence and a fixed half-life, whatever the effectiveness.
  EXPECT_EQ(m.valence, 0.0);
  EXPECT_EQ(m.half_life, 2419200.0);
  // An effectiveness of 0.7 lies inside [0, 1], so it becomes both importance and certainty
  // unchanged.
  EXPECT_EQ(m.importance, 0.7);
  EXPECT_EQ(m.certainty, 0.7);
  EXPECT_FALSE(m.emotional_state.has_value());
  EXPECT_EQ(m.metadata, (json::Value{{"effectiveness", 0.7},
                                     {"source_type", "procedural"},
                                     {"task_context", "deploy incident"}}));
  // Stored as record stores any memory: the metadata text keeps sorted keys.
  EXPECT_EQ(query_text(db(), "SELECT metadata FROM memories WHERE rid = '" + rid + "'"),
            R"({"effectiveness":0.7,"source_type":"procedural","task_context":"deploy incident"})");
  // ... and it is visible to scoring and replication like any recorded memory.
  const std::optional<ScoringRow> row = cached(rid);
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->memory_type, "procedural");
  EXPECT_EQ(row->importance, 0.7);
  EXPECT_EQ(row->certainty, 0.7);
  EXPECT_EQ(row->half_life, 2419200.0);
  EXPECT_EQ(query_int(db(), "SELECT COUNT(*) FROM oplog WHERE op_type = 'record' AND target_rid = '" +
                                rid + "'"),
            1);
  EXPECT_EQ(ops("materialize_record_post"), 1);
}

// One row of the clamping table holds the effectiveness passed in, the value expected in
// importance and certainty, and the value expected under "effectiveness" in the metadata.
struct EffectivenessCase {
  const char* name;
  double effectiveness;
  double stored;                // importance and certainty
  // Finite values outside [0, 1] are kept here as given. An infinity shows up as null, because
  // JSON has no number for it.
  json::Value metadata_value;   // "effectiveness" in the metadata
};

class RecordEffectiveness : public ProceduralDb,
                            public ::testing::WithParamInterface<EffectivenessCase> {};

TEST_P(RecordEffectiveness, ClampsScoringFieldsButKeepsTheGivenValue) {
  const EffectivenessCase& c = GetParam();
  const Memory m = memory(proc("a procedure", c.effectiveness));
  EXPECT_EQ(m.importance, c.stored);
  EXPECT_EQ(m.certainty, c.stored);
  EXPECT_EQ(m.metadata.at("effectiveness"), c.metadata_value);
}

// The rows cover both sides of the clamp, an in-range value, the upper boundary and both
// infinities. The infinities clamp like large finite values but leave null in the metadata.
INSTANTIATE_TEST_SUITE_P(
    Procedural, RecordEffectiveness,
    ::testing::Values(EffectivenessCase{"Above", 1.4, 1.0, 1.4},
                      EffectivenessCase{"Below", -0.2, 0.0, -0.2},
                      EffectivenessCase{"Inside", 0.25, 0.25, 0.25},
                      EffectivenessCase{"One", 1.0, 1.0, 1.0},
                      EffectivenessCase{"PlusInfinity", kInf, 1.0, nullptr},
                      EffectivenessCase{"MinusInfinity", -kInf, 0.0, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// NaN has no side to clamp to, so it is rejected with an input error. The zero counts in the
// memories table and the oplog show that no partial record is left behind.
TEST_F(ProceduralDb, NaNEffectivenessIsRefusedAndLeavesNothing) {
  Result<std::string> rid = testing::record_procedural(db(), "x", vec(1.0f), "general", "", kNaN, "default");
  ASSERT_FALSE(rid.ok());
  EXPECT_EQ(rid.error().display(), "invalid input: effectiveness is not a number");
  EXPECT_EQ(query_int(db(), "SELECT COUNT(*) FROM memories"), 0);
  EXPECT_EQ(ops("record"), 0);
}

// An embedding one longer than kDim fails inside the shared record path, and its dimension error
// reaches the caller unchanged.
TEST_F(ProceduralDb, RecordErrorsPassThrough) {
  Result<std::string> rid =
      testing::record_procedural(db(), "x", std::vector<float>(kDim + 1, 0.1f), "general", "", 0.5, "default");
  ASSERT_FALSE(rid.ok());
  EXPECT_NE(rid.error().display().find("dimension"), std::string::npos) << rid.error().display();
  EXPECT_EQ(query_int(db(), "SELECT COUNT(*) FROM memories"), 0);
}

// ---- reinforce_procedural ----

struct ReinforceCase {
  // Each case gives the starting effectiveness, the outcomes applied in order, and the importance
  // expected after the last one.
  const char* name;
  double effectiveness;
  std::vector<double> outcomes;
  double expected;
};

class Reinforce : public ProceduralDb, public ::testing::WithParamInterface<ReinforceCase> {};

TEST_P(Reinforce, MovesImportanceAndCertaintyTowardsTheOutcome) {
  const ReinforceCase& c = GetParam();
  const std::string rid = proc("a procedure", c.effectiveness);
  const Memory before = memory(rid);
  double old_importance = before.importance;
  for (double outcome : c.outcomes) {
    ASSERT_TRUE(must(db().reinforce_procedural(rid, outcome)));
    const Memory now = memory(rid);
    // Importance and certainty stay equal after every step.
    EXPECT_EQ(now.importance, now.certainty);
    // old_importance is carried over from the previous step, so the logged payload also proves
    // that each update starts from the value stored by the one before.
    const json::Value payload = last_payload("reinforce_procedural");
    EXPECT_EQ(payload, (json::Value{{"new_importance", now.importance},
                                    {"old_importance", old_importance},
                                    {"outcome", outcome},
                                    {"rid", rid}}));
    old_importance = now.importance;
  }
  const Memory after = memory(rid);
  EXPECT_NEAR(after.importance, c.expected, 1e-12);
  EXPECT_NEAR(after.certainty, c.expected, 1e-12);
  // This is only a non-decreasing check; ReinforceUpdatesLastAccess backdates the row to see a
  // strict increase.
  EXPECT_GE(after.last_access, before.last_access);
  // Only importance, certainty and last access move.
  EXPECT_EQ(after.access_count, before.access_count);
  EXPECT_EQ(after.half_life, before.half_life);
  EXPECT_EQ(after.metadata, before.metadata);
  EXPECT_EQ(ops("reinforce_procedural"), static_cast<int64_t>(c.outcomes.size()));
  EXPECT_EQ(query_text(db(), "SELECT target_rid FROM oplog WHERE op_type = 'reinforce_procedural' "
                             "LIMIT 1"),
            rid);

  // The cached scoring row must follow the stored row, or recall would keep scoring with the old
  // importance.
  const std::optional<ScoringRow> row = cached(rid);
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->importance, after.importance);
  EXPECT_EQ(row->certainty, after.certainty);
  EXPECT_EQ(row->last_access, after.last_access);
}

INSTANTIATE_TEST_SUITE_P(
    Procedural, Reinforce,
    ::testing::Values(ReinforceCase{"Success", 0.5, {1.0}, 0.65},
                      ReinforceCase{"TwoSuccesses", 0.5, {1.0, 1.0}, 0.755},
                      ReinforceCase{"Failure", 0.5, {0.0}, 0.35},
                      ReinforceCase{"ClampedAbove", 0.9, {5.0}, 1.0},
                      ReinforceCase{"ClampedBelow", 0.2, {-3.0}, 0.0},
                      ReinforceCase{"MixedOutcomes", 1.0, {0.0, 1.0, 0.5}, 0.703}),
    [](const auto& info) { return std::string(info.param.name); });

// Effectiveness 1.4 was stored as importance 1.0, so outcome 0 gives 1.0 + 0.3 × (0 − 1) = 0.7,
// and the payload reports 1.0 as the old importance.
TEST_F(ProceduralDb, ReinforceStartsFromTheClampedImportanceNotTheGivenEffectiveness) {
  const std::string rid = proc("a procedure", 1.4);
  ASSERT_TRUE(must(db().reinforce_procedural(rid, 0.0)));
  EXPECT_NEAR(memory(rid).importance, 0.7, 1e-12);
  EXPECT_EQ(last_payload("reinforce_procedural").at("old_importance"), 1.0);
}

TEST_F(ProceduralDb, ReinforceUpdatesLastAccess) {
  const std::string rid = proc("a procedure", 0.5);
  // Backdating last_access to 1000 s makes the update show as a strict increase, whatever the
  // clock's resolution.
  must(db().conn()->execute("UPDATE memories SET last_access = 1000.0 WHERE rid = ?1", rid));
  ASSERT_TRUE(must(db().reinforce_procedural(rid, 1.0)));
  EXPECT_GT(memory(rid).last_access, 1000.0);
}

// An unknown rid, an episodic memory, a forgotten memory and a consolidated memory each return
// false. The oplog count and a concatenated snapshot of every row's importance, certainty and last
// access show that nothing was written for any of them.
TEST_F(ProceduralDb, ReinforceAnswersFalseAndWritesNothingForNoActiveProceduralMemory) {
  const std::string other_type = episodic("an episode");
  const std::string forgotten = proc("forgotten", 0.5, "general", "default", 2.0f);
  ASSERT_TRUE(must(db().forget(forgotten)));
  const std::string consolidated = proc("merged", 0.5, "general", "default", 3.0f);
  must(db().conn()->execute(
      "UPDATE memories SET consolidation_status = 'consolidated' WHERE rid = ?1", consolidated));
  const int64_t oplog_rows = query_int(db(), "SELECT COUNT(*) FROM oplog");
  const std::string snapshot_sql =
      "SELECT group_concat(rid || importance || certainty || last_access, ',') FROM memories";
  const std::string snapshot = query_text(db(), snapshot_sql);

  for (const std::string& rid :
       {std::string("no-such-rid"), other_type, forgotten, consolidated}) {
    EXPECT_FALSE(must(db().reinforce_procedural(rid, 1.0))) << rid;
  }
  EXPECT_EQ(query_int(db(), "SELECT COUNT(*) FROM oplog"), oplog_rows);
  EXPECT_EQ(query_text(db(), snapshot_sql), snapshot);
  // The episodic memory's cached importance is still the 0.5 it was recorded with.
  EXPECT_EQ(cached(other_type)->importance, 0.5);
}

// A NaN outcome is rejected before the stored row, the cache or the oplog are touched.
TEST_F(ProceduralDb, NaNOutcomeIsRefusedWithNothingWritten) {
  const std::string rid = proc("a procedure", 0.5);
  Result<bool> done = db().reinforce_procedural(rid, kNaN);
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.error().display(), "invalid input: outcome is not a number");
  EXPECT_EQ(memory(rid).importance, 0.5);
  EXPECT_EQ(cached(rid)->importance, 0.5);
  EXPECT_EQ(ops("reinforce_procedural"), 0);
}

// The trigger aborts only the reinforce_procedural oplog insert. The row update and its log entry
// must then fail together: the stored row and the cache keep 0.5 instead of the 0.65 that a
// success would give.
TEST_F(ProceduralDb, LogFailureLeavesTheRowAndCacheAsTheyWere) {
  const std::string rid = proc("a procedure", 0.5);
  must(db().conn()->execute_batch(
      "CREATE TRIGGER refuse_reinforce BEFORE INSERT ON oplog "
      "WHEN NEW.op_type = 'reinforce_procedural' BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  Result<bool> done = db().reinforce_procedural(rid, 1.0);
  ASSERT_FALSE(done.ok());
  EXPECT_NE(done.error().display().find("refused"), std::string::npos) << done.error().display();
  EXPECT_NEAR(memory(rid).importance, 0.5, 1e-12);
  EXPECT_NEAR(cached(rid)->importance, 0.5, 1e-12);
  EXPECT_NEAR(cached(rid)->certainty, 0.5, 1e-12);
}

// ---- surface_procedural ----

TEST_F(ProceduralDb, SurfaceReturnsOnlyActiveProceduralMemoriesOfTheFilters) {
  // The forgotten memory and the episodic ones, one of them recorded with the query's own seed,
  // show that surfacing filters by type and status, not only by closeness.
  const std::string ops_a = proc("rotate keys with the vault script", 0.9, "ops", "default", 1.0f);
  const std::string ops_b = proc("restart the queue consumer", 0.6, "ops", "default", 1.1f);
  const std::string cooking = proc("rest the dough overnight", 0.8, "cooking", "default", 1.2f);
  const std::string elsewhere = proc("other namespace procedure", 0.8, "ops", "team", 1.05f);
  const std::string gone = proc("forgotten procedure", 0.8, "ops", "default", 1.02f);
  ASSERT_TRUE(must(db().forget(gone)));
  episodic("an episode right on the query", 1.0f, "ops");
  episodic("another episode", 1.1f, "ops");

  auto rids_of = [](const std::vector<RecallResult>& results) {
    std::vector<std::string> rids;
    for (const RecallResult& r : results) rids.push_back(r.rid);
    std::sort(rids.begin(), rids.end());
    return rids;
  };
  auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };

  // With neither domain nor namespace set, memories of every domain and of both namespaces come
  // back.
  const auto all = must(testing::surface_procedural(db(), vec(1.0f), std::nullopt, std::nullopt, 10,
                                                 std::nullopt));
  EXPECT_EQ(rids_of(all), sorted({ops_a, ops_b, cooking, elsewhere}));
  for (const RecallResult& r : all) {
    EXPECT_EQ(r.memory_type, "procedural");
    EXPECT_EQ(r.source, "inference");
    EXPECT_FALSE(r.text.empty());
  }

  const auto ops_only =
      must(testing::surface_procedural(db(), vec(1.0f), std::nullopt, "ops", 10, "default"));
  EXPECT_EQ(rids_of(ops_only), sorted({ops_a, ops_b}));
  // ops_a shares the query's seed and has the higher effectiveness, so it ranks first.
  EXPECT_EQ(ops_only.front().rid, ops_a);  // nearest the query and most effective

  // top_k 1 caps the count even though four memories qualify.
  const auto top1 = must(testing::surface_procedural(db(), vec(1.0f), std::nullopt, std::nullopt, 1,
                                                  std::nullopt));
  EXPECT_EQ(top1.size(), 1u);
}

TEST_F(ProceduralDb, SurfaceChangesNothing) {
  const std::string a = proc("first procedure", 0.9, "ops", "default", 1.0f);
  const std::string b = proc("second procedure", 0.4, "ops", "default", 1.3f);
  // The snapshot covers every column that reinforcement could move. With the oplog count and the
  // cache, it shows that surfacing writes nothing.
  const std::string snapshot_sql =
      "SELECT group_concat(rid || importance || certainty || half_life || last_access || "
      "access_count, ',') FROM memories";
  const std::string snapshot = query_text(db(), snapshot_sql);
  const int64_t oplog_rows = query_int(db(), "SELECT COUNT(*) FROM oplog");

  const auto results =
      must(testing::surface_procedural(db(), vec(1.0f), "first procedure", "ops", 5, "default"));
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(query_text(db(), snapshot_sql), snapshot);
  EXPECT_EQ(query_int(db(), "SELECT COUNT(*) FROM oplog"), oplog_rows);
  EXPECT_EQ(cached(a)->access_count, 0u);
  EXPECT_EQ(cached(b)->half_life, 2419200.0);
}

TEST_F(ProceduralDb, SurfaceExpandsTheGraphOnlyForAQueryText) {
  // Only the call that carries query text gets a positive graph proximity and a reason starting
  // with "graph-connected via ". The same vector without text scores proximity 0.
  const std::string rid = proc("Alice deploys with a blue-green rollout", 0.8, "ops");
  must(db().relate("Alice", "Kubernetes", "uses", 1.0));

  auto graph_connected = [](const RecallResult& r) {
    for (const std::string& why : r.why_retrieved) {
      if (why.rfind("graph-connected via ", 0) == 0) return true;
    }
    return false;
  };

  const auto with_text =
      must(testing::surface_procedural(db(), vec(1.0f), "how does Alice deploy", std::nullopt, 5, std::nullopt));
  ASSERT_EQ(with_text.size(), 1u);
  EXPECT_EQ(with_text[0].rid, rid);
  EXPECT_GT(with_text[0].scores.graph_proximity, 0.0);
  EXPECT_TRUE(graph_connected(with_text[0]));

  const auto without_text =
      must(testing::surface_procedural(db(), vec(1.0f), std::nullopt, std::nullopt, 5, std::nullopt));
  ASSERT_EQ(without_text.size(), 1u);
  EXPECT_EQ(without_text[0].scores.graph_proximity, 0.0);
  EXPECT_FALSE(graph_connected(without_text[0]));
}

TEST_F(ProceduralDb, SurfaceOfAQueryOfTheWrongLengthFails) {
  proc("a procedure", 0.5);
  // A query two longer than kDim is refused rather than cut or padded.
  EXPECT_FALSE(testing::surface_procedural(db(), std::vector<float>(kDim + 2, 0.1f), std::nullopt,
                                       std::nullopt, 5, std::nullopt)
                   .ok());
}

// ---- procedural_stats ----

TEST_F(ProceduralDb, StatsCountActiveProceduralMemoriesPerDomainMostNumerousFirst) {
  // Expected summary: alpha has three active memories averaging (0.2 + 0.4 + 0.9) / 3 = 0.5. Beta
  // keeps only b1 (0.5), because b2 is forgotten, b3 is consolidated and the episodic rows are
  // another type.
  proc("a1", 0.2, "alpha", "default", 1.0f);
  proc("a2", 0.4, "alpha", "default", 1.1f);
  proc("a3", 0.9, "alpha", "team", 1.2f);
  proc("b1", 0.5, "beta", "default", 1.3f);
  const std::string gone = proc("b2", 1.0, "beta", "default", 1.4f);
  ASSERT_TRUE(must(db().forget(gone)));
  const std::string merged = proc("b3", 1.0, "beta", "default", 1.5f);
  must(db().conn()->execute(
      "UPDATE memories SET consolidation_status = 'consolidated' WHERE rid = ?1", merged));
  episodic("not procedural", 1.6f, "beta");
  episodic("not procedural either", 1.7f, "beta");

  const auto all = must(db().procedural_stats(std::nullopt));
  // Domains come out by count, descending, so alpha (3) comes before beta (1).
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].domain, "alpha");
  EXPECT_EQ(all[0].count, 3);
  EXPECT_NEAR(all[0].avg_importance, 0.5, 1e-12);
  EXPECT_EQ(all[1].domain, "beta");
  EXPECT_EQ(all[1].count, 1);
  EXPECT_NEAR(all[1].avg_importance, 0.5, 1e-12);

  // The namespace filter leaves only a3 in "team", so the count is 1 and the average is 0.9.
  const auto team = must(db().procedural_stats(std::string("team")));
  ASSERT_EQ(team.size(), 1u);
  EXPECT_EQ(team[0].domain, "alpha");
  EXPECT_EQ(team[0].count, 1);
  EXPECT_NEAR(team[0].avg_importance, 0.9, 1e-12);

  // An unknown namespace gives an empty list, not an error.
  EXPECT_TRUE(must(db().procedural_stats(std::string("nobody"))).empty());
}

TEST_F(ProceduralDb, StatsFollowReinforcement) {
  // The stats read the current importance, so 0.5 reinforced with outcome 1 averages 0.65.
  const std::string rid = proc("a procedure", 0.5, "ops");
  ASSERT_TRUE(must(db().reinforce_procedural(rid, 1.0)));
  const auto stats = must(db().procedural_stats(std::nullopt));
  ASSERT_EQ(stats.size(), 1u);
  EXPECT_NEAR(stats[0].avg_importance, 0.65, 1e-12);
}

TEST_F(ProceduralDb, StatsOfAnEmptyDatabaseAreEmpty) {
  EXPECT_TRUE(must(db().procedural_stats(std::nullopt)).empty());
}

}  // namespace
}  // namespace quorbindb
