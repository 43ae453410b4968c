// The pattern miners on fixtures made for each, and the mining run: the cap
// in miner order, re-confirmation on a second run, stale marking.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "core/cognition/patterns.h"
#include "core/engine/quorbindb.h"
#include "core/platform/number_text.h"
#include "core/time.h"
#include "tests/cpp/engine_fixture.h"

namespace quorbindb {
namespace {

using testing::exec_sql;
using testing::must;
using testing::query_int;

// Seconds per day; the tests place memories at whole-day offsets from a base time.
constexpr double kDay = 86400.0;

// Each test gets its own in-memory database with four-dimensional embeddings, so the four-element
// vectors below match it and no state carries over between tests.
struct Fixture {
  std::shared_ptr<QuorbinDB> db = must(QuorbinDB::open_new(":memory:", 4));

  // Records one memory, with fixed values for everything the miners here do not read; domain,
  // importance, valence, type and text are the parts the tests vary. Returns the new rid and fails
  // the test on error.
  std::string add(const std::vector<float>& v, const std::string& domain = "general",
                  double importance = 0.5, double valence = 0.0,
                  const std::string& type = "episodic", const std::string& text = "a note") {
    return must(testing::record(*db, text, type, importance, valence, 604800.0,
                                json::Value::object(), v, "default", 0.8, domain, "user",
                                std::nullopt));
  }
  // Writes created_at straight into the table, because the temporal, trend and topic miners read
  // that column and the tests need memories at chosen times rather than at the moment of
  // recording.
  void set_created(const std::string& rid, double created_at) {
    exec_sql(*db, "UPDATE memories SET created_at = " + number_text::shortest_fixed(created_at) +
                      " WHERE rid = '" + rid + "'");
  }
};

// Unit vectors on separate axes: any two of them have cosine 0, so memories built from different
// ones never look alike.
const std::vector<float> kE1 = {1, 0, 0, 0};
const std::vector<float> kE3 = {0, 0, 1, 0};
const std::vector<float> kE4 = {0, 0, 0, 1};

// ---- graph miners ----

TEST(GraphMiners, CoOccurrenceAndHubsScoreBySharedTargetsAndDegree) {
  Fixture f;
  // Eight targets: ada and bob share all eight, and cy shares only t1..t6 with each, which gives
  // pair counts of 8, 6 and 6 and degrees of 8, 8 and 6.
  for (int i = 1; i <= 8; ++i) {
    const std::string t = "t" + std::to_string(i);
    must(f.db->relate("ada", t, "knows", 1.0));
    must(f.db->relate("bob", t, "knows", 1.0));
    if (i <= 6) must(f.db->relate("cy", t, "knows", 1.0));
  }
  // Pairs come by shared count, with ties broken by name, and each key lists its two names in name
  // order; eight shared targets give confidence 0.8 and six give 0.6.
  const auto pairs = must(patterns::mine_co_occurrence(*f.db, 3));
  ASSERT_EQ(pairs.size(), 3u);
  EXPECT_EQ(pairs[0].dedup_key, "co_occurrence:ada,bob");
  EXPECT_DOUBLE_EQ(pairs[0].confidence, 0.8);
  EXPECT_EQ(pairs[0].description, "'ada' and 'bob' frequently appear together (8 shared connections)");
  EXPECT_EQ(pairs[1].dedup_key, "co_occurrence:ada,cy");
  EXPECT_EQ(pairs[2].dedup_key, "co_occurrence:bob,cy");
  EXPECT_DOUBLE_EQ(pairs[2].confidence, 0.6);
  EXPECT_EQ(pairs[0].context, json::Value({{"shared_count", 8}}));

  // Hub confidence is 1.0 for the two entities of degree 8 and 0.75 for cy, whose degree is 6.
  const auto hubs = must(patterns::mine_entity_hubs(*f.db, 5));
  ASSERT_EQ(hubs.size(), 3u);
  EXPECT_EQ(hubs[0].entity_names, std::vector<std::string>{"ada"});
  EXPECT_DOUBLE_EQ(hubs[0].confidence, 1.0);
  EXPECT_DOUBLE_EQ(hubs[1].confidence, 1.0);
  EXPECT_DOUBLE_EQ(hubs[2].confidence, 0.75);
  EXPECT_EQ(hubs[2].description, "'cy' is a central entity with 6 connections");
  EXPECT_EQ(hubs[2].dedup_key, "entity_hub:cy");

  // A minimum of nine shared targets is above every pair's count of 8 or 6, so no pair is
  // reported.
  EXPECT_TRUE(must(patterns::mine_co_occurrence(*f.db, 9)).empty());
}

TEST(GraphMiners, ManySharedTargetsCapTheConfidenceAtOne) {
  Fixture f;
  for (int i = 0; i < 25; ++i) {
    must(f.db->relate("ada", "t" + std::to_string(i), "knows", 1.0));
    must(f.db->relate("bob", "t" + std::to_string(i), "knows", 1.0));
  }
  // With twenty-five shared targets the confidence is held at 1.0 rather than growing past it.
  const auto pairs = must(patterns::mine_co_occurrence(*f.db, 3));
  ASSERT_EQ(pairs.size(), 1u);
  EXPECT_DOUBLE_EQ(pairs[0].confidence, 1.0);
}

// ---- memory miners ----

// 2026-01-01 00:30 UTC is a Thursday: hour-of-week bucket 0.
constexpr double kThursday0030 = 1'767'227'400.0;

TEST(TemporalMiner, TenThursdayMemoriesMakeBucketZero) {
  Fixture f;
  for (int i = 0; i < 10; ++i) {
    const std::string rid = f.add(kE1, "general", 0.5, 0.31);
    // Each memory is one week after the last plus i seconds, so all ten fall in the same
    // hour-of-week bucket while their timestamps stay distinct; valence 0.31 gives the positive
    // tone in the description.
    f.set_created(rid, kThursday0030 + 7 * kDay * i + i);
  }
  const auto found = must(patterns::mine_temporal_clusters(*f.db, 3));
  ASSERT_EQ(found.size(), 1u);
  const RawPattern& p = found[0];
  EXPECT_EQ(p.dedup_key, "temporal_cluster:0");
  EXPECT_EQ(p.context["label"], "Thursday 0:00");
  EXPECT_EQ(p.context["hour_of_week"], 0);
  EXPECT_EQ(p.context["event_count"], 10);
  // The confidence subtracts the count expected if ten events were spread evenly over 168
  // hour-of-week buckets: (10 − 10/168) / 10 ≈ 0.994.
  EXPECT_DOUBLE_EQ(p.confidence, (10.0 - 10.0 / 168.0) / 10.0);
  EXPECT_EQ(p.description, "Memories cluster around Thursday 0:00 (10 events) with positive "
                           "emotional tone");
  EXPECT_EQ(p.evidence_rids.size(), 10u);
}

TEST(TemporalMiner, FewerThanThreeTimesTheMinimumShowNothing) {
  Fixture f;
  // Eight memories in one bucket fall short of three times the minimum of 3, that is 9, so no
  // cluster is found.
  for (int i = 0; i < 8; ++i) f.set_created(f.add(kE1), kThursday0030 + i);
  EXPECT_TRUE(must(patterns::mine_temporal_clusters(*f.db, 3)).empty());
}

TEST(ValenceTrendMiner, ARecentDropAgainstTheBaselineIsNegative) {
  Fixture f;
  const double now = time::now_secs();
  // Three recent memories, one to three days old, each at valence −0.5.
  for (int i = 0; i < 3; ++i) f.set_created(f.add(kE1, "general", 0.5, -0.5), now - (i + 1) * kDay);
  std::vector<std::string> old;
  for (int i = 0; i < 3; ++i) {
    old.push_back(f.add(kE1, "general", 0.5, 0.0));
    // The baseline memories are 16, 22 and 28 days old; their mean of 0.0 against the recent −0.5
    // gives a delta of −0.5, reported as a negative trend with confidence 0.5.
    f.set_created(old.back(), now - (16 + 6 * i) * kDay);
  }
  auto found = must(patterns::mine_valence_trend(*f.db));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].dedup_key, "valence_trend:negative");
  EXPECT_EQ(found[0].description, "Emotional tone has shifted negative by 0.50 over recent weeks");
  EXPECT_DOUBLE_EQ(found[0].confidence, 0.5);
  EXPECT_DOUBLE_EQ(found[0].context["delta"].get<double>(), -0.5);

  // Outside the 35-day window the baseline has only two values.
  f.set_created(old.back(), now - 35 * kDay - 1);
  EXPECT_TRUE(must(patterns::mine_valence_trend(*f.db)).empty());
}

TEST(TopicMiner, TwelveSimilarMemoriesOverTwentyDaysMakeOneCluster) {
  Fixture f;
  const double start = time::now_secs() - 40 * kDay;
  std::vector<std::string> rids;
  for (int i = 0; i < 12; ++i) {
    // The vectors drift from (1, 0) to (1, 0.55); the farthest pair still has cosine 1/√1.3025 ≈
    // 0.88, above the 0.55 threshold, so all twelve join one cluster.
    const std::vector<float> v = {1.0f, 0.05f * static_cast<float>(i), 0, 0};
    // Memory 5 is the most important, and its text becomes the cluster summary.
    const double importance = i == 5 ? 0.9 : 0.5;
    rids.push_back(f.add(v, "general", importance, 0.0, "episodic", "topic " + std::to_string(i)));
    // Creation times are spread evenly over 20 days from 40 days back: memory i sits 20·i/11 days
    // after the first.
    f.set_created(rids.back(), start + 20 * kDay * i / 11.0);
  }
  // Cold memories are compared by their decompressed vector.
  ASSERT_TRUE(must(f.db->archive(rids[3])));
  auto found = must(patterns::mine_topic_clusters(*f.db, 0.55, 30.0));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].evidence_rids.size(), 12u);
  EXPECT_EQ(found[0].evidence_rids.front(), rids.front());  // seeded by the oldest
  EXPECT_DOUBLE_EQ(found[0].confidence, 1.0);
  EXPECT_EQ(found[0].description, "Recurring topic (12 memories over 20 days): topic 5");
  EXPECT_EQ(found[0].context["summary"], "topic 5");

  // The same members squeezed into 6.9 days still cluster but show no topic.
  for (int i = 0; i < 12; ++i) f.set_created(rids[i], start + 6.9 * kDay * i / 11.0);
  // Similarity is unchanged, but a 6.9-day span is too short, so no topic is reported.
  EXPECT_TRUE(must(patterns::mine_topic_clusters(*f.db, 0.55, 30.0)).empty());
}

// ---- domain miners ----

// Work w (e1) and health h (0.8 e1 + 0.6 e2, cosine 0.8 with w), each the
// most important of ten in its domain; the others and twenty general
// memories point elsewhere.
struct DomainFixture : Fixture {
  std::string w, h;
  DomainFixture() {
    w = add(kE1, "work", 0.9);
    h = add({0.8f, 0.6f, 0, 0}, "health", 0.9);
    // The fillers point along e3, e4 or −e1, away from both w and h, so the only close pair across
    // domains is w with h.
    for (int i = 0; i < 9; ++i) add(kE3, "work");
    for (int i = 0; i < 9; ++i) add(kE4, "health");
    for (int i = 0; i < 20; ++i) add({-1, 0, 0, 0}, "general");
  }
};

TEST(CrossDomainMiner, ScoresSimilarityBySurpriseAndFindsTheLinkFromBothEnds) {
  DomainFixture f;
  auto found = must(patterns::mine_cross_domain_patterns(*f.db, patterns::PatternMiningConfig{}));
  // The same link is found once from each domain's sample; both results share one key built from
  // the two rids in string order, so it does not depend on which end found the link.
  ASSERT_EQ(found.size(), 2u);
  const std::string key = "cross_domain:" + std::min(f.w, f.h) + ":" + std::max(f.w, f.h);
  for (const RawPattern& p : found) {
    EXPECT_EQ(p.dedup_key, key);
    EXPECT_NEAR(p.context["domain_surprise"].get<double>(), 0.9375, 1e-12);
    // Confidence 0.75 is the 0.8 similarity times the 0.9375 surprise.
    EXPECT_NEAR(p.confidence, 0.75, 1e-6);
  }
  // Domains come in name order, so health's sample speaks first.
  EXPECT_EQ(found[0].evidence_rids, (std::vector<std::string>{f.h, f.w}));
  // The description rounds the similarity and surprise to two places: 0.80 and 0.94.
  EXPECT_EQ(found[0].description,
            "Cross-domain connection between health and work (sim=0.80, surprise=0.94)");

  // Linking w and h to the same two entities raises the score to 1.5, and the confidence stops at
  // 1.0.
  must(f.db->link_memory_entity(f.w, "ada"));
  must(f.db->link_memory_entity(f.h, "ada"));
  must(f.db->link_memory_entity(f.w, "bob"));
  must(f.db->link_memory_entity(f.h, "bob"));
  found = must(patterns::mine_cross_domain_patterns(*f.db, patterns::PatternMiningConfig{}));
  ASSERT_FALSE(found.empty());
  EXPECT_DOUBLE_EQ(found[0].confidence, 1.0);
  EXPECT_NEAR(found[0].context["score"].get<double>(), 1.5, 1e-6);

  // Allowing one result per domain pair cuts the two-sided finding down to one.
  patterns::PatternMiningConfig one_per_pair;
  one_per_pair.cross_domain_max_per_pair = 1;
  EXPECT_EQ(must(patterns::mine_cross_domain_patterns(*f.db, one_per_pair)).size(), 1u);
}

// Twenty work memories on their own axes, each with a health twin at cosine
// 0.9: every work sample yields one link, so the links name the samples.
// The seven most important and the four newest work memories are distinct.
TEST(CrossDomainMiner, AllFifteenSamplesOfADomainAreDistinct) {
  // 48 dimensions leave room for twenty work axes (0–19) and twenty separate offset axes (20–39)
  // for the health twins.
  constexpr size_t kDim = 48;
  auto db = must(QuorbinDB::open_new(":memory:", kDim));
  // Builds a vector with along at index i and, when off is non-zero, off at index other.
  auto axis = [&](size_t i, float along, size_t other, float off) {
    std::vector<float> v(kDim, 0.0f);
    v[i] = along;
    if (off != 0.0f) v[other] = off;
    return v;
  };
  for (size_t i = 0; i < 20; ++i) {
    // The first seven work memories are the most important ones.
    const double importance = i < 7 ? 0.9 : 0.3;
    const std::string rid =
        must(testing::record(*db, "a note", "episodic", importance, 0.0, 604800.0,
                             json::Value::object(), axis(i, 1.0f, 0, 0.0f), "default", 0.8,
                             "work", "user", std::nullopt));
    // The newest are the last four, the least important.
    exec_sql(*db, "UPDATE memories SET created_at = " + std::to_string(1000 + i) +
                      " WHERE rid = '" + rid + "'");
    // Each health twin has 0.9 on its work memory's axis and √0.19 on an axis of its own: unit
    // length, cosine 0.9 with that work memory and 0 with every other.
    must(testing::record(*db, "a note", "episodic", 0.5, 0.0, 604800.0, json::Value::object(),
                         axis(i, 0.9f, 20 + i, std::sqrt(1.0f - 0.81f)), "default", 0.8,
                         "health", "user", std::nullopt));
  }
  patterns::PatternMiningConfig config;
  // Both caps are raised to 100 so that neither limit trims links and every work sample shows up.
  config.cross_domain_max_per_pair = 100;
  config.max_candidates = 100;
  const auto found = must(patterns::mine_cross_domain_patterns(*db, config));
  std::set<std::string> work_samples;
  for (const RawPattern& p : found) {
    // Collects the work-side rid of each link seen from work; with exactly one twin per work
    // memory, each distinct sample adds one rid.
    if (p.context["domain_a"] == "work") work_samples.insert(p.evidence_rids.front());
  }
  EXPECT_EQ(work_samples.size(), 15u);
}

TEST(CrossDomainMiner, OneDomainBesidesGeneralGivesNothing) {
  Fixture f;
  // "general" never counts as a domain, so work is the only one and there is nothing to pair.
  f.add(kE1, "work");
  f.add(kE1, "general");
  EXPECT_TRUE(must(patterns::mine_cross_domain_patterns(*f.db, patterns::PatternMiningConfig{}))
                  .empty());
}

TEST(EntityBridgeMiner, SpreadAndRarityGiveTheScore) {
  Fixture f;
  for (const char* domain : {"work", "family"}) {
    // ada is linked to three work memories and three family memories, giving two domains with
    // three links each.
    for (int i = 0; i < 3; ++i) must(f.db->link_memory_entity(f.add(kE1, domain), "ada"));
  }
  // Three links in one domain and two in another: one qualifying domain only.
  for (int i = 0; i < 3; ++i) must(f.db->link_memory_entity(f.add(kE1, "work"), "bob"));
  for (int i = 0; i < 2; ++i) must(f.db->link_memory_entity(f.add(kE1, "family"), "bob"));
  // "general" and inactive memories never count.
  for (int i = 0; i < 3; ++i) must(f.db->link_memory_entity(f.add(kE1, "general"), "bob"));
  // Replaces the entity table with ada at mention count 9 plus 99 fillers, so the rarity input of
  // the score is fixed by the test rather than by the links just made.
  exec_sql(*f.db, "DELETE FROM entities");
  exec_sql(*f.db, "INSERT INTO entities (name, first_seen, last_seen, mention_count) VALUES "
                  "('ada', 0, 0, 9)");
  for (int i = 0; i < 99; ++i) {
    exec_sql(*f.db, "INSERT INTO entities (name, first_seen, last_seen) VALUES ('e" +
                        std::to_string(i) + "', 0, 0)");
  }
  // bob qualifies only in work, so ada is the only bridge.
  const auto found = must(patterns::mine_entity_bridges(*f.db, 2, 3));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].dedup_key, "entity_bridge:ada");
  EXPECT_NEAR(found[0].context["bridge_score"].get<double>(), 1.1063, 1e-4);
  EXPECT_NEAR(found[0].confidence, 0.2213, 1e-4);
  // The six mentions are ada's three work links plus three family links, not the mention count of
  // 9 in the entity table.
  EXPECT_EQ(found[0].description, "'ada' bridges 2 domains (6 total mentions)");
  // Domains are listed in name order, family before work, each with its link count.
  EXPECT_EQ(found[0].context["domains"][0], json::Value({{"count", 3}, {"domain", "family"}}));
}

// ---- the run ----

// A database on a clock the test moves, with one entity hub and one
// co-occurring pair.
struct RunFixture {
  // Start time read through the now_secs hook; tests age patterns by moving this value.
  double now = 1'800'000'000.0;
  std::shared_ptr<QuorbinDB> db;
  RunFixture() {
    OpenOptions options;
    options.path = ":memory:";
    options.embedding_dim = 4;
    // The hook captures this, so the fixture must not be copied or moved once db is open.
    options.hooks.now_secs = [this] { return now; };
    db = must(QuorbinDB::open(options));
    // Five shared targets give one co-occurring pair and two hubs of degree 5.
    for (int i = 0; i < 5; ++i) {
      must(db->relate("ada", "t" + std::to_string(i), "knows", 1.0));
      must(db->relate("bob", "t" + std::to_string(i), "knows", 1.0));
    }
  }
};

TEST(MiningRun, ASecondRunReconfirmsAndAMonthLaterItIsStale) {
  RunFixture f;
  patterns::PatternMiningConfig config;
  // Cross-domain mining is off, so the counts cover only the graph patterns.
  config.cross_domain_enabled = false;
  auto first = must(patterns::mine_patterns(*f.db, config));
  EXPECT_EQ(first.new_patterns, 3u);  // the pair and two hubs
  EXPECT_EQ(first.updated_patterns, 0u);
  auto second = must(patterns::mine_patterns(*f.db, config));
  EXPECT_EQ(second.new_patterns, 0u);
  // The second run finds the same dedup keys, so all three are reconfirmed and their occurrence
  // count rises to 2.
  EXPECT_EQ(second.updated_patterns, 3u);
  for (const Pattern& p : must(f.db->get_patterns(std::nullopt, std::nullopt, 50))) {
    EXPECT_EQ(p.occurrence_count, 2);
  }
  // Only the three first sightings wrote an operation; reconfirmation wrote none.
  EXPECT_EQ(query_int(*f.db, "SELECT COUNT(*) FROM oplog WHERE op_type = 'pattern_upsert'"), 3);

  // Thirty days and a second later, with the relations gone, all three are stale.
  exec_sql(*f.db, "UPDATE claims SET tombstoned = 1");
  // Without the tombstoning the third run would reconfirm all three at the new time; one second
  // past kStaleAfterSecs puts their last confirmation beyond the limit.
  f.now += patterns::kStaleAfterSecs + 1;
  auto later = must(patterns::mine_patterns(*f.db, config));
  EXPECT_EQ(later.stale_patterns, 3u);
  EXPECT_TRUE(must(f.db->get_patterns(std::nullopt, "active", 50)).empty());
}

TEST(MiningRun, TheCapCutsInMinerOrderAndStaleMarkingStillRuns) {
  RunFixture f;
  patterns::PatternMiningConfig config;
  config.cross_domain_enabled = false;
  // A cap of one keeps only the first candidate in miner order.
  config.max_candidates = 1;
  EXPECT_EQ(must(patterns::mine_patterns(*f.db, config)).new_patterns, 1u);
  // Co-occurrence is the first miner: its pair is the one kept.
  EXPECT_EQ(must(f.db->get_patterns(std::nullopt, std::nullopt, 50))[0].pattern_type,
            "co_occurrence");

  // A cap of zero lets nothing be inserted or reconfirmed, so the one stored pattern ages past the
  // limit even though its relations still exist.
  config.max_candidates = 0;
  f.now += patterns::kStaleAfterSecs + 1;
  auto run = must(patterns::mine_patterns(*f.db, config));
  EXPECT_EQ(run.new_patterns + run.updated_patterns, 0u);
  EXPECT_EQ(run.stale_patterns, 1u);
}

}  // namespace
}  // namespace quorbindb

namespace quorbindb {
namespace {

// ---- the think pass ----

TEST(ThinkPatternTriggers, NewPatternsRaiseTriggersNamingTheActiveSessions) {
  RunFixture f;
  // Two sessions are started, the trigger has to list both.
  const std::string s1 = must(f.db->session_start("zeta", "cli", json::Value::object()));
  const std::string s2 = must(f.db->session_start("alpha", "cli", json::Value::object()));
  ThinkConfig config;
  // Only pattern mining runs in this pass.
  config.run_pattern_mining = true;
  config.run_consolidation = false;
  const ThinkResult result = must(f.db->think(config));
  EXPECT_EQ(result.patterns_new, 3u);

  // The trigger lists the session ids sorted, whatever order they were started in.
  std::vector<std::string> sessions = {s1, s2};
  std::sort(sessions.begin(), sessions.end());
  size_t seen = 0;
  for (const Trigger& t : result.triggers) {
    if (t.trigger_type != "pattern_discovered") continue;
    ++seen;
    EXPECT_EQ(t.suggested_action, "explore_pattern");
    // Urgency is half of the pattern's confidence.
    EXPECT_DOUBLE_EQ(t.urgency, t.context["confidence"].get<double>() * 0.5);
    EXPECT_EQ(t.reason, "New pattern discovered: " + t.context["description"].get<std::string>());
    EXPECT_EQ(t.context["active_sessions"], json::Value(sessions));
  }
  // Patterns without evidence share one cooldown key, so only the first of
  // them is stored (and returned) in this pass.
  EXPECT_EQ(seen, 1u);

  // Nothing new on the second pass: no pattern triggers at all.
  const ThinkResult again = must(f.db->think(config));
  // The second pass only reconfirms, and only new patterns raise triggers.
  EXPECT_EQ(again.patterns_updated, 3u);
  for (const Trigger& t : again.triggers) EXPECT_NE(t.trigger_type, "pattern_discovered");
}

}  // namespace
}  // namespace quorbindb
