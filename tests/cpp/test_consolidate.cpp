// Consolidation: the pure clustering and summary functions, and runs that
// merge clusters into summaries, all or nothing per cluster.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/base/embedding_codec.h"
#include "core/cognition/consolidate.h"
#include "core/engine/quorbindb.h"
#include "core/engine/sealing.h"
#include "core/vector/vector_math.h"
#include "tests/cpp/engine_fixture.h"

namespace quorbindb {
namespace {

using consolidate::ClusterOptions;
using consolidate::EntitySets;
using consolidate::MemoryWithEmbedding;
using testing::exec_sql;
using testing::must;
using testing::query_int;
using testing::query_text;

// Four-dimensional vectors, a fixed clock value in seconds, and one day in seconds for the
// time-window checks.
constexpr size_t kDim = 4;
constexpr double kNow = 1'765'000'000.0;
constexpr double kDay = 86400.0;

// Builds a candidate for the pure functions. Text and importance matter only to the summary tests.
MemoryWithEmbedding mem(std::string rid, std::vector<float> v, double created_at,
                        std::string text = "", double importance = 0.5) {
  MemoryWithEmbedding m;
  m.rid = std::move(rid);
  m.embedding = std::move(v);
  m.created_at = created_at;
  m.text = std::move(text);
  m.importance = importance;
  return m;
}

using Clusters = std::vector<std::vector<size_t>>;

// Returns clusters as lists of indices into ms. With no entity sets passed, the entity gate never
// refuses a pair.
Clusters cluster(const std::vector<MemoryWithEmbedding>& ms, ClusterOptions o = {},
                 const EntitySets* sets = nullptr) {
  return consolidate::find_clusters(ms, o, sets);
}

// ---- find_clusters ---------------------------------------------------------------

TEST(FindClusters, WindowAndThresholdAreInclusive) {
  // cos((1,0),(0.6,0.8)) = 0.6 exactly in double arithmetic over these floats.
  const std::vector<float> a{1, 0}, b{0.6f, 0.8f};
  // Using the exact similarity as the threshold shows that a pair scoring equal to it passes.
  const double sim = consolidate::cosine_similarity(a, b);
  ClusterOptions o;
  o.sim_threshold = sim;
  o.time_window_days = 2.0;
  EXPECT_EQ(cluster({mem("a", a, 0), mem("b", b, 2 * kDay)}, o), (Clusters{{0, 1}}));
  // One second past the two-day window drops the pair, so the window bound is inclusive.
  EXPECT_TRUE(cluster({mem("a", a, 0), mem("b", b, 2 * kDay + 1)}, o).empty());
  // The next double above the similarity refuses the pair, confirming the comparison is "at
  // least".
  o.sim_threshold = std::nextafter(sim, 2.0);
  EXPECT_TRUE(cluster({mem("a", a, 0), mem("b", b, 2 * kDay)}, o).empty());
}

TEST(FindClusters, OnlyLaterListedMemoriesJoinASeed) {
  const std::vector<float> v{1, 0};
  std::vector<MemoryWithEmbedding> ascending{mem("a", v, 0), mem("b", v, 10), mem("c", v, 20)};
  EXPECT_EQ(cluster(ascending), (Clusters{{0, 1, 2}}));
  std::vector<MemoryWithEmbedding> descending{ascending[2], ascending[1], ascending[0]};
  // Reversed, the oldest memory is listed last. Each seed can only take memories listed after it,
  // and all of those are already used, so every cluster stays below the minimum size.
  EXPECT_TRUE(cluster(descending).empty());
}

TEST(FindClusters, ADroppedSeedNeverJoinsALaterCluster) {
  // x is the oldest, so it seeds first; z is too far away and x is dropped.
  // y would take x (x sits later in the list) but x stays used.
  const std::vector<float> v{1, 0};
  std::vector<MemoryWithEmbedding> ms{mem("y", v, 10), mem("x", v, 0), mem("z", v, 100 * kDay)};
  EXPECT_TRUE(cluster(ms).empty());
  ClusterOptions o;
  o.min_cluster_size = 1;
  // With a minimum size of 1, the singletons come out in seed order by created_at: x (index 1),
  // then y (0), then z (2).
  EXPECT_EQ(cluster(ms, o), (Clusters{{1}, {0}, {2}}));
}

TEST(FindClusters, SizeBoundsAndSmallMinimum) {
  const std::vector<float> v{1, 0};
  std::vector<MemoryWithEmbedding> ms;
  for (int i = 0; i < 5; ++i) ms.push_back(mem(std::to_string(i), v, i));
  // A maximum of 0 or 1 still yields pairs, so a cap below two does not shrink clusters further.
  // The fifth memory is left alone and dropped.
  for (uint64_t max : {0u, 1u}) {
    ClusterOptions o;
    o.max_cluster_size = max;
    EXPECT_EQ(cluster(ms, o), (Clusters{{0, 1}, {2, 3}})) << max;
  }
  ClusterOptions o;
  o.max_cluster_size = 3;
  EXPECT_EQ(cluster(ms, o), (Clusters{{0, 1, 2}, {3, 4}}));
  o.min_cluster_size = 6;
  EXPECT_TRUE(cluster(ms, o).empty());
  // Empty input gives no clusters.
  EXPECT_TRUE(cluster({}, ClusterOptions{0.6, 7.0, 0, 10}).empty());
}

TEST(FindClusters, EntityGateRefusesOnlyDisjointNonEmptySets) {
  const std::vector<float> v{1, 0};
  std::vector<MemoryWithEmbedding> ms{mem("a", v, 0), mem("b", v, 1)};
  EntitySets disjoint{{"a", {"alice"}}, {"b", {"bob"}}};
  // Only two non-empty sets with no entity in common keep a pair apart. A shared entity, a missing
  // entry or an empty set all let it through.
  EXPECT_TRUE(cluster(ms, {}, &disjoint).empty());
  EntitySets shared{{"a", {"alice", "x"}}, {"b", {"bob", "x"}}};
  EXPECT_EQ(cluster(ms, {}, &shared).size(), 1u);
  EntitySets one_side{{"a", {"alice"}}};
  EXPECT_EQ(cluster(ms, {}, &one_side).size(), 1u);
  EntitySets empty_set{{"a", {"alice"}}, {"b", {}}};
  EXPECT_EQ(cluster(ms, {}, &empty_set).size(), 1u);
}

TEST(FindClusters, ZeroAndNanValuesNeitherPassNorCrash) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<MemoryWithEmbedding> zero{mem("a", {1, 0}, 0), mem("z", {0, 0}, 1)};
  // A zero vector fails the default threshold, but meets a threshold of 0.0. Its similarity is a
  // finite number rather than an error.
  EXPECT_TRUE(cluster(zero).empty());
  EXPECT_EQ(cluster(zero, ClusterOptions{0.0, 7.0, 2, 10}).size(), 1u);
  std::vector<MemoryWithEmbedding> nan_vec{mem("a", {1, 0}, 0), mem("n", {NAN, 0}, 1)};
  // A NaN component fails even a threshold of -1.0, since no comparison with NaN is true.
  EXPECT_TRUE(cluster(nan_vec, ClusterOptions{-1.0, 7.0, 2, 10}).empty());
  std::vector<MemoryWithEmbedding> nan_times;
  // Every third memory (i % 3 == 0) has a NaN created_at. The remaining memories must still
  // cluster without a crash.
  for (int i = 0; i < 40; ++i) nan_times.push_back(mem(std::to_string(i), {1, 0}, i % 3 ? i : nan));
  EXPECT_FALSE(cluster(nan_times).empty());
}

// ---- mean_embedding, extractive_summary ----------------------------------------------

TEST(MeanEmbedding, KeepsTheFirstLengthAndNeverReadsPastAVector) {
  using V = std::vector<float>;
  auto mean = [](std::vector<MemoryWithEmbedding> ms) { return consolidate::mean_embedding(ms); };
  // The result takes the first vector's length. Components a shorter vector lacks count as 0:
  // (2+4)/2 = 3, then (2+0)/2 = 1.
  EXPECT_EQ(mean({mem("a", {1, 2}, 0), mem("b", {3, 4}, 0)}), (V{2, 3}));
  EXPECT_EQ(mean({mem("a", {2, 2, 2}, 0), mem("b", {4}, 0)}), (V{3, 1, 1}));
  // Extra components of a later, longer vector are never read.
  EXPECT_EQ(mean({mem("a", {2}, 0), mem("b", {4, 100, 100}, 0)}), (V{3}));
  EXPECT_TRUE(mean({}).empty());
}

struct SummaryCase {
  // Each member is a text with its importance, and expected is the exact summary string.
  std::vector<std::pair<std::string, double>> members;  // text, importance
  std::string expected;
};

class ExtractiveSummary : public ::testing::TestWithParam<SummaryCase> {};

TEST_P(ExtractiveSummary, JoinsTrimmedTextsByImportance) {
  std::vector<MemoryWithEmbedding> ms;
  for (const auto& [text, importance] : GetParam().members)
    ms.push_back(mem("r", {}, 0, text, importance));
  EXPECT_EQ(consolidate::extractive_summary(ms), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ExtractiveSummary,
    ::testing::Values(SummaryCase{{{"A", 0.9}, {" B ", 0.5}, {"B", 0.5}}, "A | B | B"},
                      SummaryCase{{{"B", 0.5}, {"A", 0.9}, {"A", 0.5}}, "A | B"},
                      SummaryCase{{{"A", 0.9}, {"  ", 0.5}, {"\u3000\n", 0.1}}, "A"},
                      SummaryCase{{{" A ", 0.9}, {"A", 0.5}}, " A  | A"},
                      SummaryCase{{{"x", NAN}, {"y", 0.1}}, "y | x"},
                      SummaryCase{{}, ""}));

// ---- runs on an engine -----------------------------------------------------------------

std::shared_ptr<QuorbinDB> open_db(const std::string& path = ":memory:",
                                   std::optional<Key32> key = std::nullopt) {
  // The fixed clock makes consolidation_time and any age-based value repeatable. Without the
  // bundled embedder, every vector comes from the test.
  OpenOptions o;
  o.path = path;
  o.embedding_dim = kDim;
  o.master_key = key;
  o.attach_bundled_embedder = false;
  o.hooks.now_secs = [] { return kNow; };
  return must(QuorbinDB::open(o));
}

// Small wobbles keep vectors almost parallel, so memories built with them cluster together.
std::vector<float> near(float wobble) { return {1.0f, wobble, 0.0f, 0.0f}; }

std::string rec(QuorbinDB& db, const std::string& text, std::vector<float> v,
                double importance = 0.5, double valence = 0.0, double half_life = 604800.0,
                const std::string& ns = "default") {
  RecordInput in;
  in.text = text;
  in.embedding = std::move(v);
  in.importance = importance;
  in.valence = valence;
  in.half_life = half_life;
  in.namespace_ = ns;
  return must(db.record(in));
}

consolidate::ConsolidateOptions run_options(bool dry_run = false) {
  consolidate::ConsolidateOptions o;
  o.dry_run = dry_run;
  return o;
}

// Everything a run can write, in the tables and in memory.
struct Footprint {
  int64_t memories, active, members, claims, oplog;
  uint64_t cache, vectors, graph_edges;
  std::string statuses;
  bool operator==(const Footprint&) const = default;
};

// Rows are re-sorted by rid so the status string does not depend on the cache's iteration order.
// The block ends the cache view before the table queries run.
Footprint footprint(QuorbinDB& db) {
  const EngineStats s = must(db.stats(std::nullopt));
  std::string statuses;
  {
    const ScoringCacheView view = db.read_scoring_cache();
    std::map<std::string, std::string> sorted;
    for (const auto& [rid, row] : view.rows())
      sorted[rid] = row.consolidation_status + ":" + std::to_string(row.importance);
    for (const auto& [rid, st] : sorted) statuses += rid + "=" + st + ";";
  }
  return Footprint{query_int(db, "SELECT COUNT(*) FROM memories"),
                   s.active_memories,
                   query_int(db, "SELECT COUNT(*) FROM consolidation_members"),
                   query_int(db, "SELECT COUNT(*) FROM claims"),
                   query_int(db, "SELECT COUNT(*) FROM oplog"),
                   s.scoring_cache_entries,
                   s.vec_index_entries,
                   s.graph_index_edges,
                   statuses};
}

TEST(Consolidate, ACloseClusterBecomesOneRecallableSummary) {
  auto db = open_db();
  const std::string a = rec(*db, "coffee at nine", near(0.00f), 0.5, 0.25, 604800.0);
  const std::string b = rec(*db, "coffee at nine again", near(0.01f), 0.95, -0.75, 86400.0);
  rec(*db, "unrelated", {0, 0, 1, 0});
  // The memory id is used as an endpoint on both sides. The checks below show each relation copied
  // onto the summary while the original stays.
  must(db->relate(a, "Paris", "lives_in", 0.7));
  must(db->relate("Alice", a, "knows", 0.9));

  const auto results = must(consolidate::consolidate(*db, run_options()));
  ASSERT_EQ(results.size(), 1u);
  const json::Value& r = results[0];
  const std::string summary_rid = r["consolidated_rid"];
  EXPECT_EQ(r["cluster_size"], 2);
  EXPECT_EQ(r["entities_linked"], 3);  // a, Paris, Alice
  EXPECT_EQ(r["importance"], 1.0);     // 0.95 x 1.1, capped
  EXPECT_EQ(r["source_rids"], (json::Value{a, b}));
  // b (importance 0.95) comes before a (0.5), so its text leads the summary.
  EXPECT_EQ(r["summary"], "coffee at nine again | coffee at nine");

  const Memory s = *must(db->get(summary_rid));
  EXPECT_EQ(s.memory_type, "semantic");
  EXPECT_EQ(s.consolidation_status, "active");
  // 907200 is 1.5 × 604800, the longer of the two member half-lives. The valence of -0.25 is the
  // mean of 0.25 and -0.75.
  EXPECT_DOUBLE_EQ(s.half_life, 907200.0);
  EXPECT_DOUBLE_EQ(s.valence, -0.25);
  EXPECT_DOUBLE_EQ(s.certainty, 0.8);
  EXPECT_EQ(s.domain, "general");
  EXPECT_EQ(s.source, "user");
  EXPECT_FALSE(s.emotional_state);
  EXPECT_EQ(s.metadata, (json::Value{{"cluster_size", 2},
                                     {"consolidated_from", {a, b}},
                                     {"consolidation_time", kNow}}));

  for (const auto& [rid, importance] : {std::pair{a, 0.5}, std::pair{b, 0.95}}) {
    const Memory m = *must(db->get(rid));
    EXPECT_EQ(m.consolidation_status, "consolidated");
    EXPECT_EQ(m.consolidated_into, summary_rid);
    // Sources are demoted to 0.3 of their importance, both in the table and in the scoring cache.
    EXPECT_DOUBLE_EQ(m.importance, importance * 0.3);
    const ScoringCacheView view = db->read_scoring_cache();
    EXPECT_EQ(view.rows().at(rid).consolidation_status, "consolidated");
    EXPECT_DOUBLE_EQ(view.rows().at(rid).importance, importance * 0.3);
  }
  // Every membership row of one summary carries one and the same 16-byte HLC.
  EXPECT_EQ(query_int(*db, "SELECT COUNT(DISTINCT hlc) FROM consolidation_members WHERE "
                           "consolidation_rid = '" + summary_rid + "' AND length(hlc) = 16"),
            1);
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM consolidation_members"), 2);
  for (const auto& [src, dst] : {std::pair<std::string, std::string>{summary_rid, "Paris"},
                                 {"Alice", summary_rid}, {a, "Paris"}, {"Alice", a}}) {
    EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM claims WHERE src = '" + src +
                             "' AND dst = '" + dst + "'"),
              1) << src << " -> " << dst;
  }

  // The mean of near(0.00) and near(0.01). The hash stored in the oplog must match the summary's
  // embedding.
  const std::vector<float> mean{1.0f, 0.005f, 0.0f, 0.0f};
  {
    auto writer = db->conn();
    auto stmt = must(writer->prepare(
        "SELECT embedding_hash FROM oplog WHERE op_type = 'consolidate' AND target_rid = ?1"));
    must(stmt.bind_all(summary_rid));
    ASSERT_TRUE(must(stmt.step()));
    EXPECT_EQ(must(stmt.get_blob(0)), engine::embedding_hash(mean));
  }
  const json::Value payload = must(json::parse(query_text(
      *db, "SELECT payload FROM oplog WHERE op_type = 'consolidate'")));
  EXPECT_EQ(payload["text"], "coffee at nine again | coffee at nine");
  EXPECT_EQ(payload["summary_preview"], payload["text"]);
  EXPECT_EQ(payload["source_rids"], (json::Value{a, b}));

  RecallOptions ro;
  // Reinforcement is skipped so recall changes nothing. The summary's vector equals the query, so
  // it ranks first.
  ro.skip_reinforce = true;
  const auto hits = must(db->recall(mean, ro));
  ASSERT_FALSE(hits.empty());
  EXPECT_EQ(hits[0].rid, summary_rid);
}

TEST(Consolidate, DryRunWritesNothingAndPreviewsTheRun) {
  auto db = open_db();
  const std::string a = rec(*db, "tea", near(0.0f));
  const std::string b = rec(*db, " tea ", near(0.02f));
  const Footprint before = footprint(*db);
  const auto preview = must(consolidate::consolidate(*db, run_options(true)));
  // A dry run leaves every table, cache and index count unchanged. The preview lists the raw texts
  // alongside the summary it would write.
  EXPECT_EQ(footprint(*db), before);
  ASSERT_EQ(preview.size(), 1u);
  EXPECT_EQ(preview[0], (json::Value{{"cluster_size", 2},
                                     {"preview_summary", "tea"},
                                     {"source_rids", {a, b}},
                                     {"texts", {"tea", " tea "}}}));
}

TEST(Consolidate, ASecondRunCreatesNothing) {
  auto db = open_db();
  for (int i = 0; i < 4; ++i) rec(*db, "walk " + std::to_string(i), near(0.01f * i));
  EXPECT_EQ(must(consolidate::consolidate(*db, run_options())).size(), 1u);
  const Footprint after_first = footprint(*db);
  // Both sources are already consolidated, so the second run finds no cluster and changes nothing.
  EXPECT_TRUE(must(consolidate::consolidate(*db, run_options())).empty());
  EXPECT_EQ(footprint(*db), after_first);
}

TEST(Consolidate, NamespacesAndCandidateRulesKeepMemoriesApart) {
  auto db = open_db();
  rec(*db, "x1", near(0.0f), 0.5, 0, 604800.0, "work");
  rec(*db, "x2", near(0.0f), 0.5, 0, 604800.0, "home");
  const std::string cold = rec(*db, "x3", near(0.0f));
  const std::string proc = rec(*db, "x4", near(0.0f));
  ASSERT_TRUE(must(db->archive(cold)));
  exec_sql(*db, "UPDATE memories SET type = 'procedural' WHERE rid = '" + proc + "'");
  // x1 and x2 sit in different namespaces, x3 is archived and x4 is procedural. No two candidates
  // remain together.
  EXPECT_TRUE(must(consolidate::consolidate(*db, run_options())).empty());
}

TEST(Consolidate, AFailurePartWayThroughAClusterLeavesNothingOfIt) {
  auto db = open_db();
  const std::string a = rec(*db, "run in the park", near(0.0f));
  const std::string b = rec(*db, "run in the park today", near(0.01f));
  const std::string c = rec(*db, "run in the park again", near(0.02f));
  must(db->relate(a, "Park", "visited", 0.5));
  // The last member's demotion aborts: everything before it in the cluster
  // (summary, moved relation, first links and demotions) must go too.
  exec_sql(*db, "CREATE TRIGGER fail_demote BEFORE UPDATE OF consolidation_status ON memories "
                "WHEN NEW.rid = '" + c + "' BEGIN SELECT RAISE(ABORT, 'injected'); END;");
  const Footprint before = footprint(*db);
  const auto failed = consolidate::consolidate(*db, run_options());
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().display().find("injected"), std::string::npos);
  EXPECT_EQ(footprint(*db), before);
  // No record or consolidate entry exists for any id outside a, b and c, so no summary was logged.
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM oplog WHERE op_type IN ('consolidate', 'record') "
                           "AND target_rid NOT IN ('" + a + "','" + b + "','" + c + "')"),
            0);

  exec_sql(*db, "DROP TRIGGER fail_demote");
  // With the trigger gone, the same cluster consolidates in full, with all three sources.
  const auto results = must(consolidate::consolidate(*db, run_options()));
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM memories WHERE type = 'semantic'"), 1);
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM oplog WHERE op_type = 'consolidate'"), 1);
  EXPECT_EQ(must(json::parse(query_text(*db, "SELECT payload FROM oplog WHERE op_type = "
                                             "'consolidate'")))["source_rids"],
            (json::Value{a, b, c}));
}

TEST(Consolidate, UnderAKeyTheOperationLogHoldsNoPlainSummary) {
  testing::TempDir dir;
  Key32 key;
  key.fill(0x33);
  auto db = open_db(dir.file("enc.db"), key);
  // Importance 0.9 puts "alpha" first in the summary.
  rec(*db, "secret plan alpha", near(0.0f), 0.9);
  rec(*db, "secret plan beta", near(0.01f));
  const auto results = must(consolidate::consolidate(*db, run_options()));
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]["summary"], "secret plan alpha | secret plan beta");
  const Memory s = *must(db->get(results[0]["consolidated_rid"].get<std::string>()));
  EXPECT_EQ(s.text, "secret plan alpha | secret plan beta");
  const json::Value payload = must(json::parse(
      query_text(*db, "SELECT payload FROM oplog WHERE op_type = 'consolidate'")));
  // Neither the summary text nor its preview appears in plain form anywhere in the payload.
  EXPECT_EQ(payload.dump().find("secret"), std::string::npos);
  const json::Value opened = must(sealing::open_payload(*db, "consolidate", payload));
  for (const char* key_name : {"text", "summary_preview"}) {
    EXPECT_TRUE(sealing::is_sealed_field(payload[key_name])) << key_name;
    EXPECT_EQ(opened[key_name], "secret plan alpha | secret plan beta") << key_name;
  }
}

TEST(Consolidate, PreviewStopsBeforeASplitCharacter) {
  auto db = open_db();
  // é takes two bytes in UTF-8. The preview stops before it rather than cutting it in half,
  // leaving 199 a's, while text keeps the whole string.
  const std::string top = std::string(199, 'a') + "\u00e9" + std::string(100, 'b');
  rec(*db, top, near(0.0f), 0.9);
  rec(*db, top, near(0.01f));
  must(consolidate::consolidate(*db, run_options()));
  const json::Value payload = must(json::parse(
      query_text(*db, "SELECT payload FROM oplog WHERE op_type = 'consolidate'")));
  EXPECT_EQ(payload["summary_preview"], std::string(199, 'a'));
  EXPECT_EQ(payload["text"], top);
}

TEST(Consolidate, TheThinkPassConsolidatesOnceEnoughMemoriesAreActive) {
  auto db = open_db();
  // Each think pass sees the active count; nine memories is below the count the pass needs.
  for (int i = 0; i < 9; ++i) rec(*db, "same " + std::to_string(i), near(0.001f * i));
  ThinkConfig config;
  config.run_personality = false;
  EXPECT_EQ(must(db->think(config)).consolidation_count, 0u);  // 9 < 10 active
  rec(*db, "same 9", near(0.009f));
  EXPECT_EQ(must(db->think(config)).consolidation_count, 1u);
  // The pass reads at most consolidation_limit (5) candidates.
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM consolidation_members"), 5);
}

}  // namespace
}  // namespace quorbindb
