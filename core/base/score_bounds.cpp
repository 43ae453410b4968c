#include "core/base/score_bounds.h"

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

namespace quorbindb::scoring {

namespace {

constexpr int kSteps = 256;             // table entries per octave
static_assert(kSteps == 256, "step_value splits steps with shifts and masks of 8 bits");
constexpr double kMaxExponent = 1000.0;  // 2^n stays a normal double within it
constexpr double kLog2e = 1.4426950408889634;
constexpr double kInverseRecencyConstant = 1.0 / kRecencyTimeConstantSecs;

// e^a by its series in long double, for 0 <= a < 1: off by far less than
// the table's margin below.
constexpr long double exp_series(long double a) {
  long double term = 1.0L;
  long double sum = 1.0L;
  for (int i = 1; i < 40; ++i) {
    term *= a / i;
    sum += term;
  }
  return sum;
}

// 2^(k/256) for k in [0, 256), 2^-44 (relative) below and above the true
// value: far more than the series' and the roundings' error.
struct Pow2Table {
  std::array<double, kSteps> lo{};
  std::array<double, kSteps> hi{};
};

constexpr Pow2Table make_pow2_table() {
  constexpr long double kLn2 = 0.693147180559945309417232121458176568L;
  constexpr long double kMargin = 0x1p-44L;
  Pow2Table t;
  for (int k = 0; k < kSteps; ++k) {
    const long double v = exp_series(kLn2 * k / kSteps);
    t.lo[static_cast<size_t>(k)] = static_cast<double>(v * (1.0L - kMargin));
    t.hi[static_cast<size_t>(k)] = static_cast<double>(v * (1.0L + kMargin));
  }
  return t;
}

constexpr Pow2Table kPow2Table = make_pow2_table();

// 2^n from the exponent bits; n within [-1022, 1023].
double power_of_two(int64_t n) {
  return std::bit_cast<double>(static_cast<uint64_t>(n + 1023) << 52);
}

// floor(x * 256) for |x| <= kMaxExponent, where x * 256 is exact.
int64_t step_below(double x) {
  const double t = x * kSteps;
  auto j = static_cast<int64_t>(t);
  if (t < static_cast<double>(j)) --j;
  return j;
}

// The table entry of step j: 2^(j/256) = 2^n 2^(k/256) with n = floor(j / 256)
// and k in [0, 256). Scaling by a power of two is exact while the result
// stays normal.
double step_value(int64_t j, const std::array<double, kSteps>& column) {
  return column[static_cast<size_t>(j & (kSteps - 1))] * power_of_two(j >> 8);
}

// 2^x <= pow2_upper(x) for every x <= x_hi <= kMaxExponent (or -inf):
// x < (floor(256 x_hi) + 1) / 256.
double pow2_upper(double x_hi) {
  if (x_hi < -kMaxExponent) return power_of_two(-1000);
  return step_value(step_below(x_hi) + 1, kPow2Table.hi);
}

// pow2_lower(x_lo) <= 2^x for every x >= x_lo: floor(256 x_lo) / 256 <= x.
double pow2_lower(double x_lo) {
  if (x_lo < -kMaxExponent) return 0.0;
  return step_value(step_below(x_lo), kPow2Table.lo);
}

// z differs from y log2(e) by at most |z| 2^-51.9 (the constant's rounding
// and the product's) plus a subnormal's last unit; callers that compute y
// in a slightly different way than the library's caller (a product for a
// quotient) add a few units more. The margin covers all of these with room
// for rounding z -/+ margin itself.
double exp_margin(double z) { return std::fabs(z) * 0x1p-45 + 0x1p-900; }

// e^y <= exp_upper(y) for a y that is not NaN, where y log2(e) <= kMaxExponent.
double exp_upper(double y) {
  const double z = y * kLog2e;
  if (z < -2 * kMaxExponent) return power_of_two(-1000);  // also y = -inf
  return pow2_upper(z + exp_margin(z));
}

// exp_lower(y) <= e^y for any y that is not NaN (0 when nothing better holds).
double exp_lower(double y) {
  const double z = y * kLog2e;
  if (!(z <= kMaxExponent - 1) || z < -2 * kMaxExponent) return 0.0;
  return pow2_lower(z - exp_margin(z));
}

}  // namespace

std::optional<Interval> pow2_bounds(double x) {
  if (std::isnan(x) || !(x <= kMaxExponent)) return std::nullopt;
  return Interval{pow2_lower(x), pow2_upper(x)};
}

std::optional<Interval> exp_bounds(double y) {
  if (std::isnan(y) || !(y * kLog2e <= kMaxExponent - 1)) return std::nullopt;
  return Interval{exp_lower(y), exp_upper(y)};
}

ScoreUpperBound::ScoreUpperBound(const LearnedWeights& w, double query_sentiment, double now)
    : w_(w), sentiment_(query_sentiment), now_(now) {
  const auto finite_non_negative = [](double v) { return std::isfinite(v) && v >= 0.0; };
  usable_ = finite_non_negative(w.w_sim) && finite_non_negative(w.w_decay) &&
            finite_non_negative(w.w_recency) && finite_non_negative(w.alpha_imp) &&
            std::isfinite(w.gate_tau) && std::isfinite(query_sentiment) && std::isfinite(now);
  if (usable_) gate_hi_.assign(kGateSteps + 1, std::numeric_limits<double>::quiet_NaN());
}

double ScoreUpperBound::gate_upper(double similarity) const {
  // The gate falls as e^(-12 (sim - tau)) grows: its upper bound takes the
  // exponential's lower bound (0 when there is none) at the library's argument.
  return 1.0 / (1.0 + exp_lower(-12.0 * (similarity - w_.gate_tau)));
}

std::optional<double> ScoreUpperBound::operator()(double similarity, double importance,
                                                  double half_life, double last_access,
                                                  double created_at, double valence) {
  if (!usable_ || !(similarity >= 0.0) || !std::isfinite(similarity) || !(importance >= 0.0) ||
      !std::isfinite(importance) || !(half_life > 0.0) || !std::isfinite(half_life) ||
      !(last_access <= now_) || !std::isfinite(last_access) || !(created_at <= now_) ||
      !std::isfinite(created_at) || !std::isfinite(valence)) {
    return std::nullopt;
  }
  const double vm = valence_multiplier(valence, sentiment_);
  if (!(vm >= 0.0) || !std::isfinite(vm)) return std::nullopt;
  // The decay's argument exactly as decayed_importance computes it, in
  // [-inf, 0] here; recency's as a product, which the margin of exp_upper
  // covers.
  const double decay_hi = importance * pow2_upper(-(now_ - last_access) / half_life);
  const double recency_hi = exp_upper(-(now_ - created_at) * kInverseRecencyConstant);
  // The computed gate grows with the similarity (each rounding is monotone,
  // and the library's exp lies on the right side of the true value's bound),
  // so the bound at the next table step above holds for the whole step.
  const double scaled = similarity * kGateSteps;  // exact: a power of two
  double gate_hi = 1.0;
  if (scaled <= kGateSteps) {
    auto step = static_cast<size_t>(scaled);
    if (static_cast<double>(step) < scaled) ++step;
    double& entry = gate_hi_[step];
    if (std::isnan(entry)) entry = gate_upper(static_cast<double>(step) / kGateSteps);
    gate_hi = entry;
  } else {
    gate_hi = gate_upper(similarity);
  }
  const double imp = std::fmin(importance, 1.0);
  const double score =
      ((w_.w_sim * similarity + w_.w_decay * decay_hi) + w_.w_recency * recency_hi) *
      (1.0 + imp * (w_.alpha_imp * gate_hi)) * vm;
  if (std::isnan(score)) return std::nullopt;
  return score;
}

}  // namespace quorbindb::scoring
