// Bounds of 2^x, e^y and the composite score: they must hold the standard
// library's values (the ones recall ranks by) for every input, and stay
// tight enough that few candidates need their exact score.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <iterator>
#include <limits>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "core/base/score_bounds.h"
#include "core/base/scoring.h"

namespace quorbindb {
namespace {

using scoring::exp_bounds;
using scoring::InputMaxima;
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

// Batches, by every path this CPU runs: the bound of each row, +infinity
// exactly where operator() gives nothing.
using BatchPath = ScoreUpperBound::BatchPath;

struct Rows {
  std::vector<double> sim, importance, half_life, last_access, created_at, valence;

  void add(double s, double imp, double hl, double la, double ca, double val) {
    sim.push_back(s);
    importance.push_back(imp);
    half_life.push_back(hl);
    last_access.push_back(la);
    created_at.push_back(ca);
    valence.push_back(val);
  }
  size_t size() const { return sim.size(); }
};

// Rows [from, from + n) of `rows` by `path`.
std::vector<double> batch_bounds(ScoreUpperBound& bound, BatchPath path, const Rows& rows,
                                 size_t from, size_t n) {
  std::vector<double> out(n, kNaN);
  const auto part = [&](const std::vector<double>& column) {
    return std::span<const double>(column).subspan(from, n);
  };
  bound.bounds(path, part(rows.sim), part(rows.importance), part(rows.half_life),
               part(rows.last_access), part(rows.created_at), part(rows.valence), out);
  return out;
}

class ScoreBatch : public ::testing::TestWithParam<BatchPath> {
 protected:
  // Row i of a batch's result against operator() and the exact score:
  // +infinity exactly where operator() has nothing, at least the exact
  // score everywhere else, and within `slack` of it where it is not
  // vanishing. Returns the bound's ratio to the exact score (1 if untested).
  static double check_row(ScoreUpperBound& single, const Inputs& in, double out,
                          double slack, const std::string& where) {
    const std::optional<double> one =
        single(in.sim, in.importance, in.half_life, in.last_access, in.created_at, in.valence);
    if (!one) {
      EXPECT_EQ(out, kInf) << where;
      return 1.0;
    }
    EXPECT_FALSE(std::isnan(out)) << where;
    const double exact = exact_score(in);
    if (std::isnan(exact)) return 1.0;
    EXPECT_GE(out, exact) << std::hexfloat << where << " exact " << exact;
    if (!(exact > 1e-250) || !std::isfinite(exact)) return 1.0;
    EXPECT_LE(out, exact * slack) << std::hexfloat << where << " exact " << exact;
    return out / exact;
  }
};

INSTANTIATE_TEST_SUITE_P(Paths, ScoreBatch,
                         ::testing::ValuesIn(ScoreUpperBound::available_batch_paths()),
                         [](const ::testing::TestParamInfo<BatchPath>& info) {
                           return std::string(ScoreUpperBound::batch_path_name(info.param));
                         });

// 150,000 rows over wide ranges, in batches of 1 to 64 rows.
TEST_P(ScoreBatch, AtLeastTheExactScoreAndTightOverRandomRows) {
  std::mt19937_64 rng(4);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::uniform_int_distribution<int> pick(0, 19);
  std::uniform_int_distribution<size_t> batch_len(1, 64);
  const double sentiments[] = {-1.0, 0.0, 1.0};
  const double valences[] = {0.0, -0.0, 1.0, -1.0, 1e-11, -1e-11, 1e-10, -1e-10};
  double worst = 1.0;
  for (int call = 0; call < 300; ++call) {
    Inputs in;
    if (call % 4 != 0) {
      in.w.w_sim = call % 7 == 1 ? 0.0 : unit(rng);
      in.w.w_decay = call % 7 == 2 ? 0.0 : unit(rng);
      in.w.w_recency = call % 7 == 3 ? 0.0 : unit(rng);
      in.w.alpha_imp = call % 7 == 4 ? 0.0 : 2 * unit(rng);
      in.w.gate_tau = 4 * unit(rng) - 2;
    }
    in.sentiment = sentiments[call % 3];
    ScoreUpperBound batch(in.w, in.sentiment, kNow);
    ScoreUpperBound single(in.w, in.sentiment, kNow);
    Rows rows;
    for (int i = 0; i < 500; ++i) {
      const double s = unit(rng);
      const int k = pick(rng);
      const double sim = k == 0 ? 0.0 : k == 1 ? std::round(s * 1024) / 1024 : k == 2 ? 1 + s : s;
      const double imp = k == 3 ? 1 + 1e3 * unit(rng) : k == 4 ? 0.0 : unit(rng);
      // Half-lives from a millisecond to millennia, tiny and huge ones.
      const double hl = k == 5 ? 1e-300 : k == 6 ? 1e300 : std::exp(-7 + 30 * unit(rng));
      // Ages of 0 up to centuries.
      const double la = k == 7 ? kNow : kNow - std::exp(-5 + 27 * unit(rng));
      const double ca = k == 8 ? kNow : k == 9 ? kNow - 3.2e9 * unit(rng)
                                              : kNow - std::exp(-5 + 27 * unit(rng));
      const double val = k == 10 ? valences[i % std::size(valences)] : 2 * unit(rng) - 1;
      rows.add(sim, imp, hl, la, ca, val);
    }
    for (size_t from = 0; from < rows.size();) {
      const size_t n = std::min(batch_len(rng), rows.size() - from);
      const std::vector<double> out = batch_bounds(batch, GetParam(), rows, from, n);
      for (size_t i = 0; i < n; ++i) {
        const size_t r = from + i;
        in.sim = rows.sim[r];
        in.importance = rows.importance[r];
        in.half_life = rows.half_life[r];
        in.last_access = rows.last_access[r];
        in.created_at = rows.created_at[r];
        in.valence = rows.valence[r];
        worst = std::max(worst, check_row(single, in, out[i], 1.01,
                                          "call " + std::to_string(call) + " row " +
                                              std::to_string(r)));
      }
      if (HasFailure()) return;
      from += n;
    }
  }
  EXPECT_LT(worst, 1.01);
}

// Rows at every edge the bound has: inputs it cannot prove, ages on the
// 2^x tables' steps, vanishing and future times, similarities on the gate
// table's steps and past 1, valences at the multiplier's threshold; under
// weights that single out each term, weights it cannot use, and moods that
// damp a row's multiplier to 0 or below. The table runs at each of the
// eight lane offsets.
TEST_P(ScoreBatch, EdgeRowsMatchOperatorAndBoundTheExactScore) {
  constexpr double kMax = std::numeric_limits<double>::max();
  constexpr double kWeek = scoring::kRecencyTimeConstantSecs;
  Rows rows;
  const double ok_sim = 0.6, ok_imp = 0.7, ok_hl = 86400.0, ok_la = kNow - 5e4, ok_ca = kNow - 2e5,
               ok_val = 0.4;
  const double specials[] = {kNaN, kInf, -kInf};
  for (double v : specials) {
    rows.add(v, ok_imp, ok_hl, ok_la, ok_ca, ok_val);
    rows.add(ok_sim, v, ok_hl, ok_la, ok_ca, ok_val);
    rows.add(ok_sim, ok_imp, v, ok_la, ok_ca, ok_val);
    rows.add(ok_sim, ok_imp, ok_hl, v, ok_ca, ok_val);
    rows.add(ok_sim, ok_imp, ok_hl, ok_la, v, ok_val);
    rows.add(ok_sim, ok_imp, ok_hl, ok_la, ok_ca, v);
  }
  for (double s : {0.0, -0.0, -1e-300, 5e-324, 1.0, std::nextafter(1.0, 2.0), 1.5, 1e300, kMax})
    rows.add(s, ok_imp, ok_hl, ok_la, ok_ca, ok_val);
  for (double k : {1.0, 255.0, 256.0, 300.0, 512.0, 1023.0}) {  // gate steps and their neighbours
    rows.add(k / 1024, ok_imp, ok_hl, ok_la, ok_ca, ok_val);
    rows.add(std::nextafter(k / 1024, 0.0), ok_imp, ok_hl, ok_la, ok_ca, ok_val);
    rows.add(std::nextafter(k / 1024, 1.0), ok_imp, ok_hl, ok_la, ok_ca, ok_val);
  }
  for (double imp : {0.0, -0.0, 5e-324, 1.0, 1e3, 1e300, -1e-300})
    rows.add(ok_sim, imp, ok_hl, ok_la, ok_ca, ok_val);
  for (double hl : {0.0, -0.0, -1.0, 5e-324, 1e-300, 1e300, kMax})
    rows.add(ok_sim, ok_imp, hl, ok_la, ok_ca, ok_val);
  // Decay arguments -k/256 and -k/16 exactly (both tables' steps), beside
  // them, and far past the clamp at -1000.
  for (double k : {0.0, 1.0, 15.0, 16.0, 17.0, 31.0, 256.0, 4097.0, 15999.0, 16000.0, 16001.0,
                   1e6}) {
    rows.add(ok_sim, ok_imp, 256.0, kNow - k, ok_ca, ok_val);
    rows.add(ok_sim, ok_imp, 16.0, kNow - k, ok_ca, ok_val);
    rows.add(ok_sim, ok_imp, 16.0, std::nextafter(kNow - k, 0.0), ok_ca, ok_val);
  }
  for (double la : {kNow, std::nextafter(kNow, kInf), kNow + 1, -1e300, -kMax})
    rows.add(ok_sim, ok_imp, ok_hl, la, ok_ca, ok_val);
  // Recency at whole weeks, a century and beyond every clamp.
  for (double weeks : {0.0, 1.0, 7.0, 100.0, 480.0, 520.0, 5200.0})
    rows.add(ok_sim, ok_imp, ok_hl, ok_la, kNow - weeks * kWeek, ok_val);
  for (double ca : {std::nextafter(kNow, kInf), kNow + 1, kNow - 3.2e9, -1e300, -kMax})
    rows.add(ok_sim, ok_imp, ok_hl, ok_la, ca, ok_val);
  for (double val : {0.0, -0.0, 1.0, -1.0, 1e-11, -1e-11, 1e-10, -1e-10,
                     std::nextafter(1e-10, 0.0), -std::nextafter(1e-10, 0.0), 1e300, -kMax})
    rows.add(ok_sim, ok_imp, ok_hl, ok_la, ok_ca, val);
  rows.add(kMax, 1e300, 5e-324, kNow, kNow, 1.0);  // overflow to infinity
  rows.add(0.0, 0.0, 1e-300, -kMax, -kMax, 0.0);   // everything vanishes

  std::vector<LearnedWeights> weights(8);
  weights[1] = {0.0, 1.0, 0.0, 0.25, 0.0};  // decay alone
  weights[2] = {0.0, 0.0, 1.0, 0.25, 0.0};  // recency alone
  weights[3] = {1.0, 0.0, 0.0, 0.9, 2.0};   // similarity and gate
  weights[4] = {0.0, 0.0, 0.0, 0.0, 0.0};   // all zero
  weights[5] = {0.5, 0.2, 0.3, -3.0, 0.8};  // the gate saturated
  weights[6] = {0.5, 0.2, 0.3, kNaN, 0.8};  // unusable weights
  weights[7] = {-0.5, 0.2, 0.3, 0.25, 0.8};
  for (const LearnedWeights& w : weights) {
    for (double sentiment : {-1.0, 0.0, 1.0, -5.0, -6.0, kInf}) {
      for (size_t offset = 0; offset < 8; ++offset) {
        Rows shifted;  // `offset` plain rows first
        for (size_t i = 0; i < offset; ++i) shifted.add(ok_sim, ok_imp, ok_hl, ok_la, ok_ca, ok_val);
        for (size_t i = 0; i < rows.size(); ++i) {
          shifted.add(rows.sim[i], rows.importance[i], rows.half_life[i], rows.last_access[i],
                      rows.created_at[i], rows.valence[i]);
        }
        ScoreUpperBound batch(w, sentiment, kNow);
        ScoreUpperBound single(w, sentiment, kNow);
        const std::vector<double> out = batch_bounds(batch, GetParam(), shifted, 0, shifted.size());
        for (size_t i = 0; i < shifted.size(); ++i) {
          const Inputs in{w,
                          shifted.sim[i],
                          shifted.importance[i],
                          shifted.half_life[i],
                          shifted.last_access[i],
                          shifted.created_at[i],
                          shifted.valence[i],
                          sentiment};
          check_row(single, in, out[i], 1.01,
                    "weights " + std::to_string(&w - weights.data()) + " sentiment " +
                        std::to_string(sentiment) + " offset " + std::to_string(offset) +
                        " row " + std::to_string(i));
        }
        if (HasFailure()) return;
      }
    }
  }
}

// Recency alone makes these scores, far out (e^-140 to e^-690) where the
// library's quotient and the bound's product for its exponent part most,
// with the bound's exponent, (now - created_at) x (1 / week) x log2(e), on
// a step of the 2^x tables: nothing but the margins keeps the bound above.
TEST_P(ScoreBatch, FarRecencyOnTableStepsStaysAbove) {
  constexpr double kWeek = scoring::kRecencyTimeConstantSecs;
  constexpr double kInverseWeek = 1.0 / kWeek;
  constexpr double kLog2e = 1.4426950408889634;
  const LearnedWeights recency_only{0.0, 0.0, 1.0, 0.25, 0.0};
  ScoreUpperBound batch(recency_only, 0.0, 0.0);
  ScoreUpperBound single(recency_only, 0.0, 0.0);
  Rows rows;
  for (int k = 16 * 200; k <= 16 * 995; k += 3) {
    const double step = -k / 16.0;
    double y = step / kLog2e;
    for (int i = 0; i < 4 && y * kLog2e != step; ++i) y = std::nextafter(y, y * kLog2e < step ? 0.0 : -kInf);
    if (y * kLog2e != step) continue;
    double ca = y * kWeek;  // now = 0
    for (int i = 0; i < 8 && ca * kInverseWeek != y; ++i) {
      ca = std::nextafter(ca, ca * kInverseWeek < y ? 0.0 : -kInf);
    }
    if (ca * kInverseWeek == y) rows.add(0.5, 0.5, 3600.0, 0.0, ca, 0.0);
  }
  ASSERT_GT(rows.size(), 1000u);
  const std::vector<double> out = batch_bounds(batch, GetParam(), rows, 0, rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    const Inputs in{recency_only, rows.sim[i], rows.importance[i], rows.half_life[i],
                    rows.last_access[i], rows.created_at[i], rows.valence[i], 0.0};
    const std::optional<double> one =
        single(in.sim, in.importance, in.half_life, in.last_access, in.created_at, in.valence);
    ASSERT_TRUE(one);
    const double exact =
        scoring::composite_parts(
            in.w, in.sim, scoring::decayed_importance(in.importance, in.half_life, 0.0, 0.0),
            scoring::recency(in.created_at, 0.0), in.importance, in.valence, 0.0)
            .score;
    ASSERT_GE(out[i], exact) << std::hexfloat << "created_at " << in.created_at;
  }
}

// A row's bound does not depend on its batch: each length up to 70 rows
// gives every row the bound it has alone, and writes nothing past the end.
TEST_P(ScoreBatch, AnyLengthGivesEachRowItsOwnBound) {
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  Rows rows;
  for (int i = 0; i < 70; ++i) {
    rows.add(unit(rng) * 1.001, 2 * unit(rng), 1e5 * unit(rng), kNow - 1e6 * unit(rng),
             kNow - 1e7 * unit(rng), i % 10 == 0 ? kNaN : 2 * unit(rng) - 1);
  }
  const LearnedWeights w{0.4, 0.3, 0.3, 0.5, 0.9};
  ScoreUpperBound bound(w, 1.0, kNow);
  std::vector<double> alone(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) alone[i] = batch_bounds(bound, GetParam(), rows, i, 1)[0];
  for (size_t n = 0; n <= rows.size(); ++n) {
    std::vector<double> out(n + 3, -7.0);
    const auto col = [&](const std::vector<double>& c) { return std::span<const double>(c).first(n); };
    bound.bounds(GetParam(), col(rows.sim), col(rows.importance), col(rows.half_life),
                 col(rows.last_access), col(rows.created_at), col(rows.valence),
                 std::span<double>(out).first(n));
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(out[i], alone[i]) << "length " << n << " row " << i;
    for (size_t i = n; i < out.size(); ++i) ASSERT_EQ(out[i], -7.0) << "length " << n;
  }
}

// One bound for the rows of a mask, over runs of 1 to 64 rows: rows alike
// (one workload's importance, half-life and times, a spread of similarities)
// or spread wide, valences of every kind, moods that turn a multiplier
// negative, and now and then an input the bound cannot prove, in the mask or
// outside it. The joint bound must be at least every masked row's own bound
// and exact score, equal to the row's own bound when the run holds one row,
// and nothing whenever a masked row has none.
TEST_P(ScoreBatch, JointBoundCoversEveryRowOfItsMask) {
  std::mt19937_64 rng(6);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::uniform_int_distribution<int> pick(0, 99);
  const double sentiments[] = {0.0, 1.0, -1.0, 0.35, -6.0};
  const double valences[] = {0.0, -0.0, 1e-11, -1e-11, 1e-10, -1e-10, 1.0, -1.0};
  const std::function<void(Rows&, size_t)> breaks[] = {
      [](Rows& r, size_t i) { r.sim[i] = kNaN; },
      [](Rows& r, size_t i) { r.sim[i] = -0.01; },
      [](Rows& r, size_t i) { r.importance[i] = kInf; },
      [](Rows& r, size_t i) { r.half_life[i] = 0.0; },
      [](Rows& r, size_t i) { r.last_access[i] = kNow + 1; },
      [](Rows& r, size_t i) { r.created_at[i] = -kInf; },
      [](Rows& r, size_t i) { r.valence[i] = kNaN; },
  };
  int bounded = 0;
  for (int call = 0; call < 3000; ++call) {
    Inputs in;
    if (call % 3 != 0) {
      in.w.w_sim = unit(rng);
      in.w.w_decay = unit(rng);
      in.w.w_recency = unit(rng);
      in.w.alpha_imp = 2 * unit(rng);
      in.w.gate_tau = 4 * unit(rng) - 2;
    }
    in.sentiment = sentiments[call % std::size(sentiments)];
    ScoreUpperBound joint(in.w, in.sentiment, kNow);
    ScoreUpperBound single(in.w, in.sentiment, kNow);
    const size_t n = 1 + static_cast<size_t>(rng() % 64);
    const bool alike = call % 2 == 0;
    const double imp0 = unit(rng), hl0 = std::exp(5 + 10 * unit(rng));
    const double la0 = kNow - std::exp(10 * unit(rng)), ca0 = kNow - std::exp(15 * unit(rng));
    Rows rows;
    for (size_t i = 0; i < n; ++i) {
      const int k = pick(rng);
      const double sim = k < 5 ? 1 + unit(rng) * 1e-3 : k < 10 ? std::round(unit(rng) * 1024) / 1024
                                                               : unit(rng);
      const double val = k < 30 ? valences[rng() % std::size(valences)] : 2 * unit(rng) - 1;
      if (alike) {
        rows.add(sim, imp0, hl0, la0 - (k < 50 ? 0.0 : unit(rng)), ca0 - unit(rng), val);
      } else {
        rows.add(sim, 2 * unit(rng), std::exp(-3 + 25 * unit(rng)),
                 kNow - std::exp(-3 + 25 * unit(rng)), kNow - std::exp(-3 + 25 * unit(rng)), val);
      }
    }
    uint64_t mask = (rng() | rng()) & (n == 64 ? ~uint64_t{0} : (uint64_t{1} << n) - 1);
    mask |= uint64_t{1} << (rng() % n);
    if (call % 5 == 0) mask = uint64_t{1} << (rng() % n);
    if (call % 4 == 1) breaks[rng() % std::size(breaks)](rows, static_cast<size_t>(rng() % n));

    const std::optional<double> b =
        joint.joint_bound(GetParam(), rows.sim, rows.importance, rows.half_life,
                          rows.last_access, rows.created_at, rows.valence, mask);
    bool all_bounded = true;
    for (uint64_t m = mask; m != 0; m &= m - 1) {
      const auto i = static_cast<size_t>(std::countr_zero(m));
      in.sim = rows.sim[i];
      in.importance = rows.importance[i];
      in.half_life = rows.half_life[i];
      in.last_access = rows.last_access[i];
      in.created_at = rows.created_at[i];
      in.valence = rows.valence[i];
      const std::optional<double> one = single(in.sim, in.importance, in.half_life,
                                               in.last_access, in.created_at, in.valence);
      const std::string where = "call " + std::to_string(call) + " row " + std::to_string(i);
      if (!one) {
        all_bounded = false;
        continue;
      }
      if (!b) continue;
      ASSERT_GE(*b, *one) << std::hexfloat << where;
      const double exact = exact_score(in);
      if (!std::isnan(exact)) {
        ASSERT_GE(*b, exact) << std::hexfloat << where;
      }
      if (std::popcount(mask) == 1) {
        ASSERT_EQ(*b, *one) << where;
      }
    }
    if (!all_bounded) {
      ASSERT_FALSE(b) << "call " << call;
    }
    bounded += b.has_value();

    // Maxima gathered ahead over every row of the run, masked or not: at
    // least the mask's joint bound, nothing where it has none, and the very
    // same bound when the mask holds every row.
    InputMaxima maxima;
    double top_sim = 0.0;
    for (size_t i = 0; i < n; ++i) {
      maxima.add(rows.importance[i], rows.half_life[i], rows.last_access[i], rows.created_at[i],
                 rows.valence[i]);
      top_sim = rows.sim[i] >= 0.0 ? std::max(top_sim, rows.sim[i]) : kNaN;
      if (std::isnan(top_sim)) break;
    }
    const std::optional<double> ahead = joint.maxima_bound(top_sim, maxima);
    if (!b) {
      ASSERT_FALSE(ahead) << "call " << call;
    } else if (ahead) {
      ASSERT_GE(*ahead, *b) << std::hexfloat << "call " << call;
    }
    if (std::popcount(mask) == static_cast<int>(n)) {
      ASSERT_EQ(ahead, b) << "call " << call;
    }
  }
  // Most runs are bounded: the checks above ran on them.
  EXPECT_GT(bounded, 1500);
}

// joint_bound() without a path takes the widest one.
TEST(ScoreBatchDefault, JointTakesTheWidestPath) {
  Rows rows;
  for (int i = 0; i < 40; ++i) rows.add(i / 40.0, 0.5, 3600.0 * (i + 1), kNow - 100.0 * i, kNow - 1e4 * i, 0.05 * i - 1);
  ScoreUpperBound bound(LearnedWeights{}, -1.0, kNow);
  const uint64_t mask = 0xF0F0F0F0F0ull;
  EXPECT_EQ(bound.joint_bound(rows.sim, rows.importance, rows.half_life, rows.last_access,
                              rows.created_at, rows.valence, mask),
            bound.joint_bound(ScoreUpperBound::available_batch_paths().back(), rows.sim,
                              rows.importance, rows.half_life, rows.last_access,
                              rows.created_at, rows.valence, mask));
}

// bounds() without a path takes the widest one.
TEST(ScoreBatchDefault, TakesTheWidestPath) {
  Rows rows;
  for (int i = 0; i < 20; ++i) rows.add(i / 20.0, 0.5, 3600.0 * (i + 1), kNow - 100.0 * i, kNow - 1e4 * i, 0.1 * i - 1);
  ScoreUpperBound bound(LearnedWeights{}, -1.0, kNow);
  const std::vector<double> widest =
      batch_bounds(bound, ScoreUpperBound::available_batch_paths().back(), rows, 0, rows.size());
  std::vector<double> out(rows.size());
  bound.bounds(rows.sim, rows.importance, rows.half_life, rows.last_access, rows.created_at,
               rows.valence, out);
  EXPECT_EQ(out, widest);
}

}  // namespace
}  // namespace quorbindb
