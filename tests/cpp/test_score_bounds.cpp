// Bounds of 2^x, e^y and the composite score: they must hold the standard
// library's values (the ones recall ranks by) for every input, and stay
// tight enough that few candidates need their exact score.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <iterator>
#include <limits>
#include <optional>
#include <random>

#include "core/base/score_bounds.h"
#include "core/base/scoring.h"

namespace quorbindb {
namespace {

using scoring::exp_bounds;
using scoring::Interval;
using scoring::pow2_bounds;
using scoring::ScoreUpperBound;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kNow = 1.75e9;
// One table step, with room for the rounding of its entries.
const double kStep = std::exp2(1.0 / 256) * (1 + 1e-12);

::testing::AssertionResult holds(const std::optional<Interval>& b, double value, double arg) {
  if (!b) return ::testing::AssertionFailure() << "no bound at " << arg;
  if (b->lo <= value && value <= b->hi) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << std::hexfloat << "at " << arg << ": " << b->lo
                                       << " <= " << value << " <= " << b->hi << " fails";
}

// Tight wherever the value is a normal double well inside the range.
void expect_tight(const Interval& b, double slack, double arg) {
  if (b.lo < 0x1p-990) return;
  EXPECT_LE(b.hi, b.lo * slack) << std::hexfloat << "at " << arg;
}

TEST(Pow2Bounds, HoldTheLibraryValueAtEdges) {
  const double edges[] = {0.0,   -0.0,     0x1p-1074, -0x1p-1074, 1e-300,  -1e-300, 1.0 / 256,
                          -1.0 / 256, 1.0, -1.0,    2.0,     -2.0,       -37.0,   -999.0,
                          -1000.0, 1000.0,   -1000.5,  -1022.0,   -1074.5, -1e6,    -kInf,
                          std::nextafter(-1000.0, 0.0), std::nextafter(-1000.0, -2000.0),
                          std::nextafter(1000.0, 0.0)};
  for (double x : edges) EXPECT_TRUE(holds(pow2_bounds(x), std::pow(2.0, x), x));
  for (double k = -256 * 3; k <= 256 * 3; ++k) {  // every step boundary near 0
    const double x = k / 256;
    EXPECT_TRUE(holds(pow2_bounds(x), std::pow(2.0, x), x));
    EXPECT_TRUE(holds(pow2_bounds(std::nextafter(x, -kInf)), std::pow(2.0, std::nextafter(x, -kInf)), x));
  }
}

TEST(Pow2Bounds, NothingForNaNOrLargeExponents) {
  EXPECT_FALSE(pow2_bounds(kNaN));
  EXPECT_FALSE(pow2_bounds(kInf));
  EXPECT_FALSE(pow2_bounds(std::nextafter(1000.0, kInf)));
}

TEST(Pow2Bounds, HoldAndStayTightOverRandomExponents) {
  std::mt19937_64 rng(1);
  std::uniform_real_distribution<double> wide(-1100.0, 1000.0);
  std::uniform_real_distribution<double> near_zero(-4.0, 0.0);
  for (int i = 0; i < 2'000'000; ++i) {
    const double x = i % 2 ? wide(rng) : near_zero(rng);
    const auto b = pow2_bounds(x);
    ASSERT_TRUE(holds(b, std::pow(2.0, x), x));
    expect_tight(*b, kStep, x);
  }
}

TEST(ExpBounds, HoldTheLibraryValueAtEdges) {
  const double edges[] = {0.0,   -0.0,  0x1p-1074, -0x1p-1074, 1e-300, -1.0,   1.0,
                          -690.0, -700.0, -745.2,   -746.0,     -1e5,   -kInf,  680.0,
                          std::log(2.0), -std::log(2.0), 12.0 * -0.75, 12.0 * 0.25};
  for (double y : edges) EXPECT_TRUE(holds(exp_bounds(y), std::exp(y), y));
  EXPECT_FALSE(exp_bounds(kNaN));
  EXPECT_FALSE(exp_bounds(kInf));
  EXPECT_FALSE(exp_bounds(800.0));
}

// The two forms the scorer calls: recency's e^(-(now - created_at) / week)
// and the gate's e^(-12 (sim - tau)), with the arguments computed the same way.
TEST(ExpBounds, HoldForTheScorersCallsOverRandomInputs) {
  std::mt19937_64 rng(2);
  std::uniform_real_distribution<double> age(0.0, 4e8);
  std::uniform_real_distribution<double> small_age(0.0, 1e4);
  std::uniform_real_distribution<double> sim(0.0, 1.0);
  std::uniform_real_distribution<double> tau(-2.0, 3.0);
  std::uniform_real_distribution<double> any(-745.0, 690.0);
  for (int i = 0; i < 1'000'000; ++i) {
    const double created_at = kNow - (i % 2 ? age(rng) : small_age(rng));
    const double y = -(kNow - created_at) / scoring::kRecencyTimeConstantSecs;
    const auto r = exp_bounds(y);
    ASSERT_TRUE(holds(r, std::exp(y), y));
    expect_tight(*r, kStep * kStep, y);

    const double g = -12.0 * (sim(rng) - tau(rng));
    ASSERT_TRUE(holds(exp_bounds(g), std::exp(g), g));

    const double z = any(rng);
    ASSERT_TRUE(holds(exp_bounds(z), std::exp(z), z));
  }
}

struct Inputs {
  LearnedWeights w;
  double sim, importance, half_life, last_access, created_at, valence, sentiment;
};

double exact_score(const Inputs& in) {
  const double decay =
      scoring::decayed_importance(in.importance, in.half_life, in.last_access, kNow);
  const double recency = scoring::recency(in.created_at, kNow);
  return scoring::composite_parts(in.w, in.sim, decay, recency, in.importance, in.valence,
                                  in.sentiment)
      .score;
}

std::optional<double> bound_of(const Inputs& in) {
  return ScoreUpperBound(in.w, in.sentiment, kNow)(in.sim, in.importance, in.half_life,
                                                   in.last_access, in.created_at, in.valence);
}

TEST(ScoreUpperBound, AtLeastTheExactScoreAndTightOverRandomInputs) {
  std::mt19937_64 rng(3);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::uniform_real_distribution<double> log_half_life(0.0, 18.0);
  std::uniform_real_distribution<double> log_age(-3.0, 18.0);
  const double sentiments[] = {-1.0, 0.0, 1.0};
  double worst = 1.0;
  for (int call = 0; call < 400; ++call) {
    Inputs in;
    if (call % 4 != 0) {  // learned weights of any size, the defaults otherwise
      in.w.w_sim = unit(rng);
      in.w.w_decay = unit(rng);
      in.w.w_recency = unit(rng);
      in.w.alpha_imp = 2 * unit(rng);
      in.w.gate_tau = 4 * unit(rng) - 2;
    }
    in.sentiment = sentiments[call % 3];
    ScoreUpperBound bound(in.w, in.sentiment, kNow);
    for (int i = 0; i < 5000; ++i) {
      // Similarities on the gate table's steps, between them and past 1.
      const double s = unit(rng);
      in.sim = i % 50 == 0 ? 0.0 : i % 13 == 0 ? std::round(s * 1024) / 1024 : i % 17 == 0 ? 1 + s * 1e-3 : s;
      in.importance = i % 7 == 0 ? 1.0 + 3 * unit(rng) : unit(rng);
      in.half_life = std::exp(log_half_life(rng));
      in.last_access = i % 9 == 0 ? kNow : kNow - std::exp(log_age(rng));
      in.created_at = i % 11 == 0 ? kNow : kNow - std::exp(log_age(rng));
      in.valence = 2 * unit(rng) - 1;
      const std::optional<double> b =
          bound(in.sim, in.importance, in.half_life, in.last_access, in.created_at, in.valence);
      ASSERT_TRUE(b) << call << " " << i;
      const double exact = exact_score(in);
      ASSERT_GE(*b, exact) << std::hexfloat << call << " " << i << " exact " << exact;
      if (exact > 1e-3) worst = std::max(worst, *b / exact);
    }
  }
  EXPECT_LT(worst, 1.01);
}

// One input outside what the bound can prove: no bound, and recall scores
// the candidate at once.
TEST(ScoreUpperBound, NothingForInputsItCannotProve) {
  const Inputs valid{LearnedWeights{}, 0.5, 0.8, 604800.0, kNow - 1000, kNow - 5000, 0.3, 1.0};
  ASSERT_TRUE(bound_of(valid));
  const std::function<void(Inputs&)> breaks[] = {
      [](Inputs& in) { in.w.w_sim = -0.1; },
      [](Inputs& in) { in.w.w_decay = kNaN; },
      [](Inputs& in) { in.w.w_recency = kInf; },
      [](Inputs& in) { in.w.alpha_imp = -1.0; },
      [](Inputs& in) { in.w.gate_tau = kNaN; },
      [](Inputs& in) { in.sim = -0.01; },
      [](Inputs& in) { in.sim = kNaN; },
      [](Inputs& in) { in.importance = -0.5; },
      [](Inputs& in) { in.importance = kInf; },
      [](Inputs& in) { in.importance = kNaN; },
      [](Inputs& in) { in.half_life = 0.0; },
      [](Inputs& in) { in.half_life = kInf; },
      [](Inputs& in) { in.last_access = kNow + 1; },
      [](Inputs& in) { in.last_access = kNaN; },
      [](Inputs& in) { in.created_at = kNow + 1; },
      [](Inputs& in) { in.created_at = -kInf; },
      [](Inputs& in) { in.valence = kNaN; },
      [](Inputs& in) { in.sentiment = kNaN; },
  };
  for (size_t i = 0; i < std::size(breaks); ++i) {
    Inputs in = valid;
    breaks[i](in);
    EXPECT_FALSE(bound_of(in)) << "case " << i;
  }
}

// Ages and half-lives far beyond the table's range still bound: the decay
// and recency vanish, and the bound with them.
TEST(ScoreUpperBound, HoldsForVanishingDecayAndRecency) {
  Inputs in{LearnedWeights{}, 0.3, 0.9, 1e-300, 0.0, -1e300, -0.0, -1.0};
  const auto bound = bound_of(in);
  ASSERT_TRUE(bound);
  EXPECT_GE(*bound, exact_score(in));
  EXPECT_LE(*bound, exact_score(in) * 1.01);
}

}  // namespace
}  // namespace quorbindb
