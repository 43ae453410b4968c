#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/engine/learning.h"
#include "core/engine/quorbindb.h"
#include "tests/cpp/engine_fixture.h"

namespace quorbindb {
namespace {

using learning::FeedbackFeatures;
using learning::FeedbackRow;
using testing::must;
using testing::query_int;
using testing::query_text;

constexpr double kInf = std::numeric_limits<double>::infinity();

void exec(QuorbinDB& db, const std::string& sql) {
  auto writer = db.conn();
  must(writer->execute_batch(sql));
}

// A cached memory whose score components do not depend on the clock: created
// at the epoch (recency 0) and either never decaying (half-life infinite, so
// decay = importance) or without half-life (decay 0).
ScoringRow cached(double importance, double valence, bool decays_to_importance) {
  ScoringRow r;
  r.created_at = 0;
  r.last_access = 0;
  r.half_life = decays_to_importance ? kInf : 0.0;
  r.importance = importance;
  r.valence = valence;
  r.consolidation_status = "active";
  r.memory_type = "episodic";
  r.namespace_ = "default";
  return r;
}

struct Judgement {
  std::optional<std::string> query;
  std::string rid;
  std::string feedback;
  std::optional<double> score;
};

void judge(QuorbinDB& db, const Judgement& j) {
  must(testing::recall_feedback(db, j.query, std::nullopt, j.rid, j.feedback, j.score, std::nullopt));
}

// Eight judged memories over three queries (one of them without text), a
// judgement that learning ignores ("Relevant", "useful") and padding rows for
// memories that are gone, 22 calls in all.
void load_fixed_set(QuorbinDB& db) {
  EngineTestAccess::cache_insert(db, "m1", cached(0.9, 0.0, true));
  EngineTestAccess::cache_insert(db, "m2", cached(0.2, 0.6, true));
  EngineTestAccess::cache_insert(db, "m3", cached(0.8, -0.2, false));
  EngineTestAccess::cache_insert(db, "m4", cached(0.9, 0.0, true));
  EngineTestAccess::cache_insert(db, "m5", cached(0.3, 0.9, false));
  EngineTestAccess::cache_insert(db, "m6", cached(0.6, 0.0, true));
  EngineTestAccess::cache_insert(db, "m7", cached(0.5, 0.0, true));
  EngineTestAccess::cache_insert(db, "m8", cached(0.4, 0.7, false));
  const std::vector<Judgement> set = {
      {"project deadline", "m1", "relevant", 0.9},
      {"project deadline", "m2", "irrelevant", 0.85},
      {"project deadline", "m3", "relevant", 0.4},
      {"weekend plans", "m4", "irrelevant", 0.7},
      {"weekend plans", "m5", "relevant", 0.6},
      {"weekend plans", "m6", "useful", 0.9},
      {std::nullopt, "m7", "relevant", std::nullopt},
      {std::nullopt, "m8", "irrelevant", std::nullopt},
      {"project deadline", "m8", "Relevant", 0.3},
  };
  for (const Judgement& j : set) judge(db, j);
  for (int i = static_cast<int>(set.size()); i < 22; ++i) {
    judge(db, {"weekend plans", "gone-" + std::to_string(i), "irrelevant", 0.5});
  }
}

void expect_weights(const LearnedWeights& w, const std::vector<double>& five) {
  EXPECT_NEAR(w.w_sim, five[0], 1e-12);
  EXPECT_NEAR(w.w_decay, five[1], 1e-12);
  EXPECT_NEAR(w.w_recency, five[2], 1e-12);
  EXPECT_NEAR(w.gate_tau, five[3], 1e-12);
  EXPECT_NEAR(w.alpha_imp, five[4], 1e-12);
}

TEST(Learning, FixedSetFromSeedWeights) {
  auto db = must(QuorbinDB::open_new(":memory:", 4));
  load_fixed_set(*db);
  const int64_t ops_before = query_int(*db, "SELECT COUNT(*) FROM oplog");
  ASSERT_TRUE(must(db->run_learning()));
  // Steps kept: w_sim -, w_decay +, w_recency +, gate_tau -, alpha_imp +.
  const LearnedWeights w = must(db->load_learned_weights());
  expect_weights(w, {0.475, 0.21, 0.315, 0.245, 0.84});
  EXPECT_EQ(w.keyword_boost, 0.31);
  EXPECT_EQ(w.generation, 1);
  EXPECT_EQ(db->feedback_count(), 22);
  EXPECT_EQ(query_text(*db, "SELECT typeof(updated_at) FROM learned_weights"), "real");
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM oplog"), ops_before);  // local bookkeeping

  // The next run starts from the saved weights, re-derives the similarities
  // under them, and on this data improves again.
  ASSERT_TRUE(must(db->run_learning()));
  const LearnedWeights again = must(db->load_learned_weights());
  expect_weights(again, {0.4501246882793017, 0.21995012468827937, 0.329925187032419, 0.24,
                         0.8820000000000001});
  EXPECT_EQ(again.generation, 2);
}

struct StoredStart {
  const char* name;
  const char* update;
  std::vector<double> expected;
  int64_t generation;
};

class LearningFromStored : public ::testing::TestWithParam<StoredStart> {};

TEST_P(LearningFromStored, RenormalisesClampsAndHoldsTrustRegion) {
  auto db = must(QuorbinDB::open_new(":memory:", 4));
  load_fixed_set(*db);
  exec(*db, GetParam().update);
  const LearnedWeights before = must(db->load_learned_weights());
  ASSERT_TRUE(must(db->run_learning()));
  const LearnedWeights w = must(db->load_learned_weights());
  expect_weights(w, GetParam().expected);
  EXPECT_EQ(w.generation, GetParam().generation);
  EXPECT_EQ(w.keyword_boost, before.keyword_boost);
  EXPECT_NEAR(w.w_sim + w.w_decay + w.w_recency, 1.0, 1e-12);
}

INSTANTIATE_TEST_SUITE_P(
    Table, LearningFromStored,
    ::testing::Values(
        // Unnormalised weights: the search lands near a third each, the trust
        // region pulls every weight back to 0.85 and the final renormalisation
        // gives a third each again.
        StoredStart{"Unnormalised",
                    "UPDATE learned_weights SET w_sim = 0.9, w_decay = 0.9, w_recency = 0.9, "
                    "keyword_boost = 0.44, generation = 7",
                    {0.33333333333333337, 0.33333333333333337, 0.33333333333333337, 0.245, 0.76},
                    8},
        // gate_tau and alpha_imp at their upper bounds: the upward steps are
        // clamped to no change and, not being strictly better, are not kept.
        StoredStart{"AtBounds",
                    "UPDATE learned_weights SET w_sim = 0.6, w_decay = 0.3, w_recency = 0.3, "
                    "gate_tau = 0.5, alpha_imp = 1.5",
                    {0.5174909529553678, 0.24125452352231608, 0.24125452352231608, 0.495, 1.45},
                    1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Learning, NineteenCallsReadNothing) {
  auto db = must(QuorbinDB::open_new(":memory:", 4));
  EngineTestAccess::cache_insert(*db, "m1", cached(0.9, 0.0, true));
  // A row whose rid is a blob cannot be read; it only matters once rows are read.
  exec(*db,
       "INSERT INTO recall_feedback (rid, feedback, created_at) VALUES (x'00', 'relevant', 1.0)");
  for (int i = 0; i < 19; ++i) judge(*db, {"q", "m1", "relevant", 0.5});
  EXPECT_FALSE(must(db->run_learning()));
  judge(*db, {"q", "m1", "relevant", 0.5});
  auto run = db->run_learning();
  ASSERT_FALSE(run.ok());
  EXPECT_EQ(run.error().kind(), QuorbinDbError::Kind::Database);
}

struct NoSave {
  const char* name;
  std::vector<Judgement> judgements;
};

class LearningWithoutPairs : public ::testing::TestWithParam<NoSave> {};

TEST_P(LearningWithoutPairs, ReturnsFalseAndWritesNothing) {
  auto db = must(QuorbinDB::open_new(":memory:", 4));
  EngineTestAccess::cache_insert(*db, "hi", cached(0.9, 0.0, true));
  EngineTestAccess::cache_insert(*db, "lo", cached(0.1, 0.0, false));
  for (int round = 0; round < 10; ++round) {
    for (const Judgement& j : GetParam().judgements) judge(*db, j);
  }
  ASSERT_GE(db->feedback_count(), 20);
  EXPECT_FALSE(must(db->run_learning()));
  const LearnedWeights w = must(db->load_learned_weights());
  EXPECT_EQ(w.generation, 0);
  EXPECT_EQ(w.w_sim, 0.5);
  EXPECT_EQ(query_text(*db, "SELECT typeof(updated_at) FROM learned_weights"), "null");
}

INSTANTIATE_TEST_SUITE_P(
    Table, LearningWithoutPairs,
    ::testing::Values(
        NoSave{"OnlyRelevant", {{"q", "hi", "relevant", 0.9}, {"q", "lo", "relevant", 0.1}}},
        NoSave{"PairsAcrossQueriesOnly",
               {{"first", "hi", "relevant", 0.1}, {"second", "lo", "irrelevant", 0.9}}},
        NoSave{"CaseMatters", {{"q", "hi", "Relevant", 0.1}, {"q", "lo", "IRRELEVANT", 0.9}}},
        // Relevant far above irrelevant: every pair clears the margin, loss 0.
        NoSave{"WellSeparated", {{"q", "hi", "relevant", 1.5}, {"q", "lo", "irrelevant", 0.0}}},
        NoSave{"MemoriesGone",
               {{"q", "gone1", "relevant", 0.1}, {"q", "gone2", "irrelevant", 0.9}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Learning, MissingWeightsRowNeverRuns) {
  auto db = must(QuorbinDB::open_new(":memory:", 4));
  load_fixed_set(*db);
  exec(*db, "DELETE FROM learned_weights");
  EXPECT_FALSE(must(db->run_learning()));
}

TEST(Learning, BrokenWeightsRowIsAnError) {
  auto db = must(QuorbinDB::open_new(":memory:", 4));
  load_fixed_set(*db);
  exec(*db, "UPDATE learned_weights SET generation = NULL");
  auto run = db->run_learning();
  ASSERT_FALSE(run.ok());
  EXPECT_EQ(run.error().kind(), QuorbinDbError::Kind::Database);
}

// ---- compute_loss ----

FeedbackFeatures sample(const char* feedback, double similarity, size_t group,
                        double valence = 0.0) {
  FeedbackFeatures f;
  f.feedback = feedback;
  f.similarity = similarity;
  f.valence = valence;
  f.query_group = group;
  return f;
}

// Similarity alone, no boost: score = similarity x (1 + 0.3 |valence|).
const LearnedWeights kSimOnly{1.0, 0.0, 0.0, 0.25, 0.0, 0.31, 0};

TEST(ComputeLoss, PairsWithinGroupsOnly) {
  const std::vector<FeedbackFeatures> samples = {
      sample("relevant", 0.5, 0),   sample("irrelevant", 0.6, 0),  // m = 0.15
      sample("irrelevant", 0.3, 0),                                // vs 0.5: m < 0, still a pair
      sample("relevant", 0.4, 0),                                  // m = 0.25 and m = -0.05
      sample("relevant", 0.1, 1),                                  // no irrelevant in group 1
      sample("irrelevant", 0.9, 2),                                // no relevant in group 2
      sample("Relevant", 0.0, 0),   sample("useful", 0.0, 0),      // in no list
  };
  EXPECT_NEAR(learning::compute_loss(kSimOnly, samples), (0.0225 + 0.0625) / 4, 1e-15);
}

TEST(ComputeLoss, NoPairIsZero) {
  EXPECT_EQ(learning::compute_loss(kSimOnly, {}), 0.0);
  const std::vector<FeedbackFeatures> samples = {sample("relevant", 0.2, 0),
                                                 sample("irrelevant", 0.9, 1)};
  EXPECT_EQ(learning::compute_loss(kSimOnly, samples), 0.0);
}

TEST(ComputeLoss, ValenceRaisesThePrediction) {
  // 0.5 x 1.3 = 0.65 for the irrelevant hit against 0.6: m = 0.1.
  const std::vector<FeedbackFeatures> samples = {sample("relevant", 0.6, 0),
                                                 sample("irrelevant", 0.5, 0, -1.0)};
  EXPECT_NEAR(learning::compute_loss(kSimOnly, samples), 0.01, 1e-15);
}

// ---- build_samples ----

TEST(BuildSamples, InvertsTheStoredScore) {
  const double now = 1'700'000'000.0;
  ScoringCache cache;
  ScoringRow fresh = cached(0.5, 0.2, false);
  fresh.created_at = now;  // recency 1, decay 0
  cache.emplace("fresh", fresh);
  ScoringRow halved = cached(0.8, 0.0, false);
  halved.created_at = now - 604800.0;
  halved.half_life = 10.0;
  halved.last_access = now - 10.0;  // decay 0.4
  cache.emplace("halved", halved);

  const std::vector<FeedbackRow> rows = {
      {std::string("a"), "fresh", "relevant", 0.9},
      {std::nullopt, "missing", "relevant", 0.9},  // skipped, but its group is numbered
      {std::string(""), "fresh", "irrelevant", std::nullopt},
      {std::string("b"), "halved", "relevant", 0.5},
      {std::string("a"), "fresh", "irrelevant", 5.0},
      {std::string("a"), "fresh", "irrelevant", -5.0},
  };
  const LearnedWeights seed{};
  const auto s = learning::build_samples(rows, cache, seed, now);
  ASSERT_EQ(s.size(), 5u);
  // x = 0.9 / (0.8 x 0.5 + 1); (x - 0.3) / 0.5.
  EXPECT_NEAR(s[0].similarity, (0.9 / 1.4 - 0.3) / 0.5, 1e-15);
  EXPECT_EQ(s[0].recency, 1.0);
  EXPECT_EQ(s[0].decay, 0.0);
  EXPECT_EQ(s[0].valence, 0.2);
  EXPECT_EQ(s[0].query_group, 0u);
  EXPECT_EQ(s[1].similarity, 0.5);  // no score
  EXPECT_EQ(s[1].query_group, 1u);  // the empty text shares the group of no text
  EXPECT_NEAR(s[2].decay, 0.4, 1e-15);
  EXPECT_NEAR(s[2].recency, std::exp(-1.0), 1e-15);
  EXPECT_NEAR(s[2].similarity,
              (0.5 / (0.8 * 0.8 + 1) - 0.2 * 0.4 - 0.3 * std::exp(-1.0)) / 0.5, 1e-15);
  EXPECT_EQ(s[2].query_group, 2u);
  EXPECT_EQ(s[3].similarity, 1.0);   // clamped
  EXPECT_EQ(s[4].similarity, -1.0);  // clamped
  EXPECT_EQ(s[4].query_group, 0u);

  LearnedWeights no_sim = seed;
  no_sim.w_sim = 0.0;
  EXPECT_EQ(learning::build_samples(rows, cache, no_sim, now)[0].similarity, 0.5);
}

}  // namespace
}  // namespace quorbindb
