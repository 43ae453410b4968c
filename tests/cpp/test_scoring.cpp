/*
 * Tests the scoring helpers by feeding tables of inputs through each one and comparing with
 * expected outputs. It covers sentiment_stem's suffix stripping, detect_query_sentiment's cue-word
 * count, build_why's reason strings, the plain and graph composite scores with their building
 * blocks, and recall::simple_stem. Each parameterised suite pairs a small case struct with one
 * TEST_P that passes GetParam() to a single function, so a new case is just a new row in its
 * Values list. Composite expectations are fixed doubles checked within 1e-15, so reordering the
 * scorer's floating-point steps can break them even when the formula is unchanged.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/base/scoring.h"

namespace quorbindb {
namespace {

using scoring::adaptive_composite_score;
using scoring::adaptive_graph_composite_score;
using scoring::build_why;
using scoring::detect_query_sentiment;
using scoring::sentiment_stem;

// Shared by the NaN cases, which expect NaN to fail every threshold and fall back to defaults.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Default-constructed weights; the graph cases show their three shares rescale to 0.35, 0.14 and
// 0.21 once proximity is in play.
const LearnedWeights kSeed{};

// ---- sentiment_stem ----

struct StemCase {
  const char* word;
  const char* stem;
};

class SentimentStem : public ::testing::TestWithParam<StemCase> {};

// The word is streamed into the failure message so a failing row can be told apart from the
// others.
TEST_P(SentimentStem, StripsByGroup) {
  EXPECT_EQ(sentiment_stem(GetParam().word), GetParam().stem) << GetParam().word;
}

// Besides the marked length gates, four-byte "cats" and "goes" lose their final s while three-byte
// "was" keeps it, and the empty string maps to itself.
INSTANTIATE_TEST_SUITE_P(
    Table, SentimentStem,
    ::testing::Values(StemCase{"sadness", "sad"}, StemCase{"happiest", "happ"},
                      StemCase{"lowest", "low"},       // 6 bytes: group 1 skipped, group 2 applies
                      StemCase{"lower", "low"}, StemCase{"stress", "stres"},
                      StemCase{"bad", "bad"}, StemCase{"joy", "joy"}, StemCase{"goes", "goe"},
                      StemCase{"payment", "pay"},      // group 1 at exactly 7 bytes
                      StemCase{"lament", "lament"},    // 6 bytes: too short for "ment"
                      StemCase{"struggling", "struggl"}, StemCase{"worries", "worri"},
                      StemCase{"cats", "cat"}, StemCase{"was", "was"}, StemCase{"", ""}));

// The stem is a string_view into the caller's buffer, so the word must outlive every use of the
// stem.
TEST(SentimentStemView, ReturnsPrefixOfInput) {
  const std::string word = "wonderful";
  const std::string_view stem = sentiment_stem(word);
  EXPECT_EQ(stem, "wonder");
  // Equal data pointers prove the result aliases the input rather than a copy.
  EXPECT_EQ(stem.data(), word.data());
}

// ---- detect_query_sentiment ----

struct SentimentCase {
  const char* query;
  double expected;
};

class QuerySentiment : public ::testing::TestWithParam<SentimentCase> {};

// Exact double comparison works because every expected value is a whole number.
TEST_P(QuerySentiment, CountsCueWords) {
  EXPECT_EQ(detect_query_sentiment(GetParam().query), GetParam().expected) << GetParam().query;
}

// The expected values are only -1, 0 or 1, so the net count is reduced to its sign. "not bad at
// all, great" cancels to 0 because negation is not handled, and three "love" against one "sad"
// still gives 1.0.
INSTANTIATE_TEST_SUITE_P(
    Table, QuerySentiment,
    ::testing::Values(
        SentimentCase{"SAD", -1.0}, SentimentCase{"", 0.0}, SentimentCase{"   ,;!", 0.0},
        SentimentCase{"not bad at all, great", 0.0},
        SentimentCase{"a difficult week but a great weekend and a good party", 1.0},
        // Prefix rules, both directions.
        SentimentCase{"badge", -1.0}, SentimentCase{"hardware", -1.0},
        SentimentCase{"highway", 1.0}, SentimentCase{"bestseller", 1.0},
        SentimentCase{"happiest", 1.0}, SentimentCase{"struggling", -1.0},
        SentimentCase{"worries", -1.0},
        // Short words match only exactly ("lo" is not "low", "goo" is not "good").
        SentimentCase{"lo goo", 0.0},
        // Digits and non-ASCII letters are word characters.
        SentimentCase{"bad2", -1.0}, SentimentCase{"café joy", 1.0},
        SentimentCase{"joy_bad", 0.0},  // '_' separates: one of each
        // Uppercase beyond ASCII is lowered before matching.
        SentimentCase{"HAPPY Ünïcode", 1.0},
        // A word counts once per table even when it matches several cues.
        SentimentCase{"stressing happy", 0.0}, SentimentCase{"lows good", 0.0},
        SentimentCase{"failure failed", -1.0}, SentimentCase{"love love love sad", 1.0}));

// ---- build_why ----

struct WhyCase {
  // Passed to build_why in this order.
  double similarity, recency, decay, valence;
  std::vector<std::string> expected;
};

class BuildWhy : public ::testing::TestWithParam<WhyCase> {};

// The whole vector is compared, so both the wording and the order of the reasons matter:
// similarity, then recent, important and emotionally weighted.
TEST_P(BuildWhy, Texts) {
  const WhyCase& c = GetParam();
  EXPECT_EQ(build_why(c.similarity, c.recency, c.decay, c.valence), c.expected);
}

// The first row sits on every threshold: 0.5 similarity, 0.5 recency, 0.3 decay and a valence of
// size 0.5. "matched query" appears only when no reason applies. Valence counts by size, since
// -0.7 qualifies, and similarity is not clamped before printing (1.5, inf).
INSTANTIATE_TEST_SUITE_P(
    Table, BuildWhy,
    ::testing::Values(
        // Thresholds are strict.
        WhyCase{0.5, 0.5, 0.3, 0.5, {"matched query"}},
        WhyCase{0.8123, 0.9, 0.05, -0.7,
                {"semantically similar (0.81)", "recent", "emotionally weighted (-0.70)"}},
        WhyCase{0.999, 0.51, 0.456, 0.6,
                {"semantically similar (1.00)", "recent", "important (decay=0.46)",
                 "emotionally weighted (0.60)"}},
        // Exact binary ties round to even: 0.625 -> 0.62, 0.875 -> 0.88.
        WhyCase{0.625, 0.0, 0.875, 0.0,
                {"semantically similar (0.62)", "important (decay=0.88)"}},
        WhyCase{1.5, 0.0, 0.0, -1.0, {"semantically similar (1.50)", "emotionally weighted (-1.00)"}},
        // NaN passes no test.
        WhyCase{kNaN, kNaN, kNaN, kNaN, {"matched query"}},
        WhyCase{kNaN, 0.9, kNaN, kNaN, {"recent"}},
        WhyCase{std::numeric_limits<double>::infinity(), 0.0, 0.0, 0.0,
                {"semantically similar (inf)"}}));

// ---- composite scores ----

TEST(CompositeScore, SeedWeightsExample) {
  // 0.8 x (1 + 0.5 x 0.8 x gate), gate = 1 / (1 + e^-9).
  EXPECT_NEAR(adaptive_composite_score(kSeed, 1.0, 0.0, 1.0, 0.5, 0.0, 0.0), 1.1199605137356845,
              1e-15);
}

TEST(CompositeScore, ValenceMultiplier) {
  EXPECT_DOUBLE_EQ(scoring::valence_multiplier(0.5, 1.0), 1.15 * 1.2);
  EXPECT_DOUBLE_EQ(scoring::valence_multiplier(0.5, -1.0), 1.15 * 0.8);
  EXPECT_DOUBLE_EQ(scoring::valence_multiplier(0.5, 0.0), 1.15);
  EXPECT_DOUBLE_EQ(scoring::valence_multiplier(-0.5, -1.0), 1.15 * 1.2);
  // Zero valence of either sign gives exactly 1 whatever the mood.
  EXPECT_EQ(scoring::valence_multiplier(0.0, 1.0), 1.0);
  EXPECT_EQ(scoring::valence_multiplier(-0.0, -1.0), 1.0);
  // A valence of 5e-11 still adds its 0.3 share but gets no mood factor, so near-zero valence is
  // treated as having no sign.
  EXPECT_EQ(scoring::valence_multiplier(5e-11, 1.0), 1.0 + 0.3 * 5e-11);
}

// Importance is clamped: NaN and 3.0 both score exactly like 1.0.
TEST(CompositeScore, NaNImportanceCountsAsOne) {
  EXPECT_EQ(adaptive_composite_score(kSeed, 0.7, 0.2, 0.4, kNaN, 0.0, 0.0),
            adaptive_composite_score(kSeed, 0.7, 0.2, 0.4, 1.0, 0.0, 0.0));
  EXPECT_EQ(adaptive_composite_score(kSeed, 0.7, 0.2, 0.4, 3.0, 0.0, 0.0),
            adaptive_composite_score(kSeed, 0.7, 0.2, 0.4, 1.0, 0.0, 0.0));
}

// Worked case: 100 seconds elapsed with a half-life of 100 halves 0.8 to 0.4. A last access after
// now doubles it instead, because nothing clamps the exponent.
TEST(CompositeScore, DecayAndRecency) {
  EXPECT_EQ(scoring::decayed_importance(0.8, 0.0, 0.0, 1000.0), 0.0);   // no division by 0
  EXPECT_EQ(scoring::decayed_importance(0.8, -5.0, 0.0, 1000.0), 0.0);
  EXPECT_DOUBLE_EQ(scoring::decayed_importance(0.8, 100.0, 900.0, 1000.0), 0.4);
  EXPECT_DOUBLE_EQ(scoring::decayed_importance(0.8, 100.0, 1100.0, 1000.0), 1.6);  // future access
  // Recency decays as exp(-elapsed / 604800), so one week, 604800 seconds, gives e^-1.
  EXPECT_DOUBLE_EQ(scoring::recency(1000.0, 1000.0 + 604800.0), std::exp(-1.0));
  EXPECT_EQ(scoring::recency(1000.0, 1000.0), 1.0);
}

// Fields are in the argument order of adaptive_graph_composite_score.
struct GraphCase {
  LearnedWeights w;
  double sim, decay, recency, importance, valence, proximity, sentiment;
  double expected;
};

class GraphScore : public ::testing::TestWithParam<GraphCase> {};

TEST_P(GraphScore, MatchesReference) {
  const GraphCase& c = GetParam();
  EXPECT_NEAR(adaptive_graph_composite_score(c.w, c.sim, c.decay, c.recency, c.importance,
                                             c.valence, c.proximity, c.sentiment),
              c.expected, 1e-15);
}

// The rescaled shares sum to 0.70, leaving the 0.3 proximity share that graph_composite_parts
// reports.
INSTANTIATE_TEST_SUITE_P(
    Table, GraphScore,
    ::testing::Values(
        // Seed weights rescale to 0.35, 0.14, 0.21.
        GraphCase{kSeed, 0.8, 0.4, 0.6, 0.7, 0.0, 0.5, 0.0, 0.8686908060319417},
        // All three weights 0: 0.35, 0.15, 0.20.
        GraphCase{LearnedWeights{0, 0, 0, 0.25, 0.8, 0.31, 0}, 0.8, 0.4, 0.6, 0.7, 0.0, 0.5, 0.0,
                  0.8658519471887001},
        // No proximity: the plain composite score.
        GraphCase{kSeed, 0.8, 0.4, 0.6, 0.7, 0.0, 0.0, 0.0, 1.0290978910263213},
        GraphCase{kSeed, 0.3, 0.1, 0.9, kNaN, -0.6, 0.2, -1.0, 0.7229542519791523},
        GraphCase{kSeed, 0.9, 0.5, 0.2, 2.0, 0.8, 1.0, 1.0, 1.730575764042318},
        GraphCase{LearnedWeights{0.6, 0.25, 0.15, 0.3, 1.1, 0.31, 0}, 0.65, 0.2, 0.4, 0.9, -0.3,
                  0.35, 1.0, 0.6870019544751425}));

TEST(GraphScoreConstant, IsTheDoubleBelowThreeQuarters) {
  EXPECT_EQ(scoring::kGraphBoostFactor, std::nextafter(0.75, 0.0));
  // On these inputs the boost with 0.75 itself lands one ulp higher.
  EXPECT_EQ(adaptive_graph_composite_score(kSeed, 0.71, 0.94, 0.42, 0.83, 0.0, 0.69, 0.0),
            1.0102576107443122);
}

// Zero, negative and NaN proximity must give a score bit-identical to the plain composite, not
// just a close one.
TEST(GraphScoreProximityZero, EqualsPlainScore) {
  for (double proximity : {0.0, -0.4, kNaN}) {
    EXPECT_EQ(adaptive_graph_composite_score(kSeed, 0.62, 0.3, 0.7, 0.9, -0.8, proximity, -1.0),
              adaptive_composite_score(kSeed, 0.62, 0.3, 0.7, 0.9, -0.8, -1.0));
  }
}

// Valence 0.8 with mood 1 scales the neutral score by 1.2, and -0.8 with the same mood by 0.8.
// Zero valence ignores the mood. The neutral score is 1.24 times the flat one, because 1 + 0.3 ×
// 0.8 = 1.24.
TEST(GraphScoreSentiment, ScalesByMood) {
  const double neutral = adaptive_graph_composite_score(kSeed, 0.7, 0.3, 0.5, 0.6, 0.8, 0.4, 0.0);
  EXPECT_NEAR(adaptive_graph_composite_score(kSeed, 0.7, 0.3, 0.5, 0.6, 0.8, 0.4, 1.0),
              neutral * 1.2, 1e-14);
  EXPECT_NEAR(adaptive_graph_composite_score(kSeed, 0.7, 0.3, 0.5, 0.6, -0.8, 0.4, 1.0),
              neutral * 0.8, 1e-14);
  const double flat = adaptive_graph_composite_score(kSeed, 0.7, 0.3, 0.5, 0.6, 0.0, 0.4, 0.0);
  EXPECT_EQ(adaptive_graph_composite_score(kSeed, 0.7, 0.3, 0.5, 0.6, 0.0, 0.4, 1.0), flat);
  EXPECT_NEAR(neutral, flat * 1.24, 1e-14);
}

TEST(GraphScoreParts, ContributionsAddUpToTheScore) {
  // Arguments: similarity 0.8, decay 0.4, recency 0.6, importance 0.7, valence 0.5, proximity 0.5,
  // mood 1.0.
  const auto p = scoring::graph_composite_parts(kSeed, 0.8, 0.4, 0.6, 0.7, 0.5, 0.5, 1.0);
  EXPECT_NEAR(p.similarity, 0.35 * 0.8, 1e-15);
  EXPECT_NEAR(p.decay, 0.14 * 0.4, 1e-15);
  EXPECT_NEAR(p.recency, 0.21 * 0.6, 1e-15);
  EXPECT_EQ(p.graph_proximity, 0.3 * 0.5);
  EXPECT_NEAR(p.valence_multiplier, 1.15 * 1.2, 1e-15);
  // The score is the four weighted parts summed, then scaled by one plus importance and by the
  // valence multiplier.
  EXPECT_NEAR(p.score,
              (p.decay + p.similarity + p.recency + p.graph_proximity) * (1 + p.importance) *
                  p.valence_multiplier,
              1e-15);
}

// ---- simple_stem ----

struct SimpleStemCase {
  const char* word;
  // nullopt means no suffix was stripped.
  std::optional<std::string> stem;
};

class SimpleStem : public ::testing::TestWithParam<SimpleStemCase> {};

TEST_P(SimpleStem, FirstFittingSuffix) {
  EXPECT_EQ(recall::simple_stem(GetParam().word), GetParam().stem) << GetParam().word;
}

// The first suffix in the list that fits wins. The allowed stem length depends on the suffix:
// "notes" may leave three-letter "not" through "es", yet "cats" yields nullopt.
INSTANTIATE_TEST_SUITE_P(
    Table, SimpleStem,
    ::testing::Values(SimpleStemCase{"running", "runn"}, SimpleStemCase{"meetings", "meeting"},
                      SimpleStemCase{"notes", "not"},  // "es" before "s"
                      SimpleStemCase{"plan", std::nullopt}, SimpleStemCase{"cats", std::nullopt},
                      SimpleStemCase{"walks", "walk"},
                      // "ations" and "tions" would leave too short a stem.
                      SimpleStemCase{"nations", "nation"},
                      SimpleStemCase{"agreements", "agree"},
                      SimpleStemCase{"organizational", "organization"},
                      SimpleStemCase{"glass", "glas"}, SimpleStemCase{"happy", std::nullopt},
                      SimpleStemCase{"ation", std::nullopt}, SimpleStemCase{"", std::nullopt}));

}  // namespace
}  // namespace quorbindb
