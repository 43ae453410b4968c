#include "core/base/score_bounds.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cassert>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define QDB_X86_KERNELS 1
#endif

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

double ScoreUpperBound::gate_entry(double similarity) {
  // The computed gate grows with the similarity (each rounding is monotone,
  // and the library's exp lies on the right side of the true value's bound),
  // so the bound at the next table step above holds for the whole step.
  const double scaled = similarity * kGateSteps;  // exact: a power of two
  auto step = static_cast<size_t>(scaled);
  if (static_cast<double>(step) < scaled) ++step;
  double& entry = gate_hi_[step];
  if (std::isnan(entry)) entry = gate_upper(static_cast<double>(step) / kGateSteps);
  return entry;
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
  return bound_at(similarity, importance, half_life, last_access, created_at, vm);
}

std::optional<double> ScoreUpperBound::bound_at(double similarity, double importance,
                                                double half_life, double last_access,
                                                double created_at, double vm) {
  // The decay's argument exactly as decayed_importance computes it, in
  // [-inf, 0] here; recency's as a product, which the margin of exp_upper
  // covers.
  const double decay_hi = importance * pow2_upper(-(now_ - last_access) / half_life);
  const double recency_hi = exp_upper(-(now_ - created_at) * kInverseRecencyConstant);
  const double gate_hi = similarity <= 1.0 ? gate_entry(similarity) : gate_upper(similarity);
  const double imp = std::fmin(importance, 1.0);
  const double score =
      ((w_.w_sim * similarity + w_.w_decay * decay_hi) + w_.w_recency * recency_hi) *
      (1.0 + imp * (w_.alpha_imp * gate_hi)) * vm;
  if (std::isnan(score)) return std::nullopt;
  return score;
}

// ---------------------------------------------------------------------------
// Batches. The AVX-512 path computes the very bound operator() proves, with
// two changes, both still upper bounds:
// - 2^x for the decay and recency comes from a 16-entry table of 2^(r/16)
//   (the same entries, margin included, as the 256-step table's every
//   sixteenth) and the chord of the convex 2^(g/16) on [0, 1] between table
//   points, 2^(g/16) <= 1 + g (2^(1/16) - 1), instead of the next of 256
//   steps: at most 2.4e-4 above 2^x (the next step: up to 2.7e-3);
// - the pieces of those bounds are rounded upward (embedded rounding), the
//   score itself to nearest as scoring.cpp does, so the monotone-rounding
//   argument above holds term by term. Every operation names its rounding,
//   which also keeps the compiler from fusing a product into a sum.
// Rows the kernel cannot finish it leaves NaN: at a gate step the table has
// not filled yet, the step is filled and the batch bound again; above a
// similarity of 1, operator() bounds the row.

namespace {

// 2^(1/16) - 1 rounded up: the chord's slope.
constexpr double make_chord_slope() {
  constexpr long double kLn2 = 0.693147180559945309417232121458176568L;
  return static_cast<double>((exp_series(kLn2 / 16) - 1.0L) * (1.0L + 0x1p-44L));
}
constexpr double kChordSlope = make_chord_slope();

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// 2^(r/16) for r in [0, 16), 2^-44 above the true value.
constexpr std::array<double, 16> make_batch_pow2() {
  std::array<double, 16> t{};
  for (size_t r = 0; r < t.size(); ++r) t[r] = kPow2Table.hi[r * (kSteps / 16)];
  return t;
}
constexpr std::array<double, 16> kBatchPow2 = make_batch_pow2();

struct BatchConstants {
  double w_sim, w_decay, w_recency, alpha, now;
  double gate_steps;                   // gate_hi[i] bounds the gate at i / gate_steps
  bool no_sentiment;                   // valence_multiplier's base alone
  double mood_agrees, mood_opposes;   // its factor for a valence >= 0 and < 0
  const double* gate_hi;               // kGateSteps + 1 entries, NaN: not yet
};

// The columns of a run of rows, and the largest of each input over the rows
// a joint bound covers (the valence by its magnitude).
struct RunColumns {
  const double *sim, *imp, *hl, *la, *ca, *val;
};
// The largest similarity over the rows a joint bound covers, and the
// largest of each of their other inputs.
struct JointInputs {
  double sim = 0.0;
  InputMaxima maxima;
};
// valence_multiplier takes a valence below 1e-10 in magnitude as none.
constexpr double kNoValence = 1e-10;

// False when some row of `rows` lies outside operator()'s domain.
bool joint_inputs_portable(const RunColumns& c, uint64_t rows, double now, JointInputs& out) {
  for (uint64_t m = rows; m != 0; m &= m - 1) {
    const auto i = static_cast<size_t>(std::countr_zero(m));
    const double s = c.sim[i];
    if (!(s >= 0.0 && s < kInf && c.la[i] <= now && c.ca[i] <= now)) return false;
    out.maxima.add(c.imp[i], c.hl[i], c.la[i], c.ca[i], c.val[i]);
    if (!out.maxima.in_domain) return false;
    out.sim = std::max(out.sim, s);
  }
  return true;
}

#ifdef QDB_X86_KERNELS
__attribute__((target("avx2"))) inline __m256d magnitude_x4() {
  return _mm256_castsi256_pd(_mm256_set1_epi64x(0x7fffffffffffffff));
}

__attribute__((target("avx2"))) inline __m256d finite_x4(__m256d v) {
  return _mm256_cmp_pd(_mm256_and_pd(v, magnitude_x4()), _mm256_set1_pd(kInf), _CMP_LT_OQ);
}

// The running maximum over the lanes whose mask's top bit is set; masked
// lanes load as zeros and keep the maximum's start value.
__attribute__((target("avx2"))) inline __m256d take_x4(__m256d max, __m256d v, __m256d lanes) {
  return _mm256_blendv_pd(max, _mm256_max_pd(max, v), lanes);
}

__attribute__((target("avx2"))) inline double max_of_x4(__m256d v) {
  const __m128d half = _mm_max_pd(_mm256_castpd256_pd128(v), _mm256_extractf128_pd(v, 1));
  return std::max(_mm_cvtsd_f64(half), _mm_cvtsd_f64(_mm_unpackhi_pd(half, half)));
}

// joint_inputs_portable four rows at a time.
__attribute__((target("avx2"))) bool joint_inputs_avx2(const RunColumns& c, uint64_t rows,
                                                       double now_value, JointInputs& out) {
  const __m256d zero = _mm256_setzero_pd();
  const __m256d inf = _mm256_set1_pd(kInf);
  const __m256d now = _mm256_set1_pd(now_value);
  const __m256d none = _mm256_set1_pd(-1.0);
  const __m256d small_valence = _mm256_set1_pd(kNoValence);
  const __m256d magnitude = magnitude_x4();
  const __m256i lane_bits = _mm256_setr_epi64x(1, 2, 4, 8);
  __m256d sim_max = zero, imp_max = zero, hl_max = zero;
  __m256d none_max = none, positive_max = none, negative_max = none;
  __m256d la_max = _mm256_set1_pd(-kInf), ca_max = la_max;
  for (size_t i = 0; i < 64 && rows >> i != 0; i += 4) {
    const auto live = static_cast<int>(rows >> i & 0xF);
    if (live == 0) continue;
    const __m256i lanes_int = _mm256_cmpeq_epi64(
        _mm256_and_si256(_mm256_set1_epi64x(live), lane_bits), lane_bits);
    const __m256d lanes = _mm256_castsi256_pd(lanes_int);
    const __m256d sim = _mm256_maskload_pd(c.sim + i, lanes_int);
    const __m256d imp = _mm256_maskload_pd(c.imp + i, lanes_int);
    const __m256d hl = _mm256_maskload_pd(c.hl + i, lanes_int);
    const __m256d la = _mm256_maskload_pd(c.la + i, lanes_int);
    const __m256d ca = _mm256_maskload_pd(c.ca + i, lanes_int);
    const __m256d signed_val = _mm256_maskload_pd(c.val + i, lanes_int);
    __m256d valid = _mm256_and_pd(_mm256_cmp_pd(sim, zero, _CMP_GE_OQ),
                                  _mm256_cmp_pd(sim, inf, _CMP_LT_OQ));
    valid = _mm256_and_pd(valid, _mm256_cmp_pd(imp, zero, _CMP_GE_OQ));
    valid = _mm256_and_pd(valid, _mm256_cmp_pd(imp, inf, _CMP_LT_OQ));
    valid = _mm256_and_pd(valid, _mm256_cmp_pd(hl, zero, _CMP_GT_OQ));
    valid = _mm256_and_pd(valid, _mm256_cmp_pd(hl, inf, _CMP_LT_OQ));
    valid = _mm256_and_pd(valid, _mm256_and_pd(_mm256_cmp_pd(la, now, _CMP_LE_OQ), finite_x4(la)));
    valid = _mm256_and_pd(valid, _mm256_and_pd(_mm256_cmp_pd(ca, now, _CMP_LE_OQ), finite_x4(ca)));
    valid = _mm256_and_pd(valid, finite_x4(signed_val));
    if ((_mm256_movemask_pd(valid) & live) != live) return false;
    const __m256d val = _mm256_and_pd(signed_val, magnitude);
    sim_max = take_x4(sim_max, sim, lanes);
    imp_max = take_x4(imp_max, imp, lanes);
    hl_max = take_x4(hl_max, hl, lanes);
    la_max = take_x4(la_max, la, lanes);
    ca_max = take_x4(ca_max, ca, lanes);
    const __m256d small = _mm256_cmp_pd(val, small_valence, _CMP_LT_OQ);
    // The sign bit as a lane mask: blendv reads only each lane's top bit.
    const __m256d sign = signed_val;
    const __m256d kind_none = _mm256_and_pd(lanes, small);
    const __m256d sized = _mm256_andnot_pd(small, lanes);
    none_max = take_x4(none_max, val, kind_none);
    positive_max = take_x4(positive_max, val, _mm256_andnot_pd(sign, sized));
    negative_max = take_x4(negative_max, val, _mm256_and_pd(sign, sized));
  }
  out.sim = max_of_x4(sim_max);
  out.maxima.importance = max_of_x4(imp_max);
  out.maxima.half_life = max_of_x4(hl_max);
  out.maxima.last_access = max_of_x4(la_max);
  out.maxima.created_at = max_of_x4(ca_max);
  out.maxima.none = max_of_x4(none_max);
  out.maxima.positive = max_of_x4(positive_max);
  out.maxima.negative = max_of_x4(negative_max);
  return true;
}
#endif  // QDB_X86_KERNELS

#ifdef QDB_X86_KERNELS
#pragma GCC diagnostic push
#ifndef __clang__
#pragma GCC diagnostic ignored "-Wpsabi"
// The intrinsics' own _mm512_undefined_pd() trips these.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

constexpr int kNearest = _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC;
constexpr int kUpward = _MM_FROUND_TO_POS_INF | _MM_FROUND_NO_EXC;

// pow2_upper(x) in every lane, for x in [-kMaxExponent, 1]: >= 2^x (1 + 2^-44),
// so >= the library's 2^x within an ulp, while the result stays normal.
// t = 16 x is exact; N = floor(t) = 16 q + r with r in [0, 16); g >= t - N
// (rounded up; inexact only for -1 < t < 0) and g <= 1. Then
// 2^x <= 2^q 2^(r/16) 2^(g/16) <= 2^q T[r] (1 + g c) / (1 + 2^-44), with
// T[r] the table entry and c >= 2^(1/16) - 1; the products round upward and
// the scaling by 2^q is exact.
__attribute__((target("avx512f"))) inline __m512d pow2_upper_x8(__m512d x, __m512d table_lo,
                                                               __m512d table_hi) {
  const __m512d t = _mm512_mul_round_pd(x, _mm512_set1_pd(16.0), kNearest);
  const __m512d n = _mm512_roundscale_pd(t, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
  const __m512d g = _mm512_sub_round_pd(t, n, kUpward);
  // With 1.5 x 2^52 added, the mantissa's low bits hold n mod 16 (n being
  // an integer of at most 2^51); the permute reads the low four.
  const __m512i r = _mm512_castpd_si512(_mm512_add_round_pd(n, _mm512_set1_pd(0x1.8p52), kNearest));
  const __m512d entry = _mm512_permutex2var_pd(table_lo, r, table_hi);
  const __m512d chord =
      _mm512_fmadd_round_pd(g, _mm512_set1_pd(kChordSlope), _mm512_set1_pd(1.0), kUpward);
  const __m512d mantissa = _mm512_mul_round_pd(entry, chord, kUpward);
  // scalef multiplies by 2^floor(n / 16) = 2^q; n / 16 is exact.
  return _mm512_scalef_pd(mantissa, _mm512_mul_round_pd(n, _mm512_set1_pd(1.0 / 16), kNearest));
}

__attribute__((target("avx512f"))) inline __mmask8 finite_x8(__m512d v) {
  return _mm512_cmp_pd_mask(_mm512_abs_pd(v), _mm512_set1_pd(kInf), _CMP_LT_OQ);
}

// operator()'s conditions on a row's inputs, lane by lane of `live`.
__attribute__((target("avx512f"), always_inline)) inline __mmask8 in_domain_x8(
    __mmask8 live, __m512d sim, __m512d imp, __m512d hl, __m512d la, __m512d ca, __m512d val,
    __m512d now) {
  const __m512d zero = _mm512_setzero_pd();
  const __m512d inf = _mm512_set1_pd(kInf);
  __mmask8 valid = live;
  valid &= _mm512_cmp_pd_mask(sim, zero, _CMP_GE_OQ) & _mm512_cmp_pd_mask(sim, inf, _CMP_LT_OQ);
  valid &= _mm512_cmp_pd_mask(imp, zero, _CMP_GE_OQ) & _mm512_cmp_pd_mask(imp, inf, _CMP_LT_OQ);
  valid &= _mm512_cmp_pd_mask(hl, zero, _CMP_GT_OQ) & _mm512_cmp_pd_mask(hl, inf, _CMP_LT_OQ);
  valid &= _mm512_cmp_pd_mask(la, now, _CMP_LE_OQ) & finite_x8(la);
  valid &= _mm512_cmp_pd_mask(ca, now, _CMP_LE_OQ) & finite_x8(ca);
  valid &= finite_x8(val);
  return valid;
}

// The eight rows at p + i (masked to `live`) into out; returns the rows left
// NaN for operator(). Inlined whole into both of its calls, so that the
// full eight rows go without masks and the constants stay in registers.
__attribute__((target("avx512f"), always_inline)) inline __mmask8 bounds_x8(
    const BatchConstants& k, __mmask8 live, const double* sim_p, const double* imp_p,
    const double* hl_p, const double* la_p, const double* ca_p, const double* val_p,
    double* out_p, __m512d table_lo, __m512d table_hi) {
  const __m512d zero = _mm512_setzero_pd();
  const __m512d one = _mm512_set1_pd(1.0);
  const __m512d inf = _mm512_set1_pd(kInf);
  const __m512d now = _mm512_set1_pd(k.now);
  const __m512d sim = _mm512_maskz_loadu_pd(live, sim_p);
  const __m512d imp = _mm512_maskz_loadu_pd(live, imp_p);
  const __m512d hl = _mm512_maskz_loadu_pd(live, hl_p);
  const __m512d la = _mm512_maskz_loadu_pd(live, la_p);
  const __m512d ca = _mm512_maskz_loadu_pd(live, ca_p);
  const __m512d val = _mm512_maskz_loadu_pd(live, val_p);

  __mmask8 valid = in_domain_x8(live, sim, imp, hl, la, ca, val, now);

  // valence_multiplier's operations, each rounded to nearest as there.
  const __m512d abs_val = _mm512_abs_pd(val);
  const __m512d base =
      _mm512_add_round_pd(one, _mm512_mul_round_pd(_mm512_set1_pd(0.3), abs_val, kNearest), kNearest);
  __m512d vm = base;
  if (!k.no_sentiment) {
    const __mmask8 negative = _mm512_cmplt_epi64_mask(_mm512_castpd_si512(val), _mm512_setzero_si512());
    __m512d mood = _mm512_mask_blend_pd(negative, _mm512_set1_pd(k.mood_agrees),
                                        _mm512_set1_pd(k.mood_opposes));
    mood = _mm512_mask_mov_pd(mood, _mm512_cmp_pd_mask(abs_val, _mm512_set1_pd(1e-10), _CMP_LT_OQ), one);
    vm = _mm512_mul_round_pd(base, mood, kNearest);  // base x 1 is base
  }
  valid &= _mm512_cmp_pd_mask(vm, zero, _CMP_GE_OQ) & _mm512_cmp_pd_mask(vm, inf, _CMP_LT_OQ);

  // The decay's argument exactly as decayed_importance computes it (la - now
  // is -(now - la) to the bit: rounding to nearest is symmetric), in
  // [-inf, 0] on valid rows; below -1000 the bound at -1000 still holds.
  const __m512d limit = _mm512_set1_pd(-kMaxExponent);
  const __m512d decay_x =
      _mm512_div_round_pd(_mm512_sub_round_pd(la, now, kNearest), hl, kNearest);
  const __m512d decay_hi =
      _mm512_mul_round_pd(imp, pow2_upper_x8(_mm512_max_pd(decay_x, limit), table_lo, table_hi),
                          kNearest);
  // Recency as exp_upper bounds it: the argument as a product, z = y log2(e),
  // z raised by exp_margin (rounded upward here); below -2000 the margin
  // of -2000 covers z, and the clamp at -1000 follows.
  const __m512d y = _mm512_mul_round_pd(_mm512_sub_round_pd(ca, now, kNearest),
                                        _mm512_set1_pd(kInverseRecencyConstant), kNearest);
  const __m512d z = _mm512_max_pd(_mm512_mul_round_pd(y, _mm512_set1_pd(kLog2e), kNearest),
                                  _mm512_set1_pd(-2 * kMaxExponent));
  const __m512d margin = _mm512_fmadd_round_pd(_mm512_abs_pd(z), _mm512_set1_pd(0x1p-45),
                                               _mm512_set1_pd(0x1p-900), kUpward);
  const __m512d recency_x = _mm512_max_pd(_mm512_add_round_pd(z, margin, kUpward), limit);
  const __m512d recency_hi = pow2_upper_x8(recency_x, table_lo, table_hi);

  // The gate at the next table step above, as operator() takes it; rows
  // above 1 or at a step not filled yet go to operator().
  const __mmask8 in_table =
      valid & _mm512_cmp_pd_mask(sim, one, _CMP_LE_OQ);
  const __m256i step = _mm512_cvt_roundpd_epi32(
      _mm512_mul_round_pd(sim, _mm512_set1_pd(k.gate_steps), kNearest),
      kUpward);
  const __m512d gate_hi = _mm512_mask_i32gather_pd(one, in_table, step, k.gate_hi, 8);
  const __mmask8 row_by_row =
      valid & ~(in_table & _mm512_cmp_pd_mask(gate_hi, gate_hi, _CMP_ORD_Q));

  const __m512d imp_capped = _mm512_min_pd(imp, one);
  const __m512d sum = _mm512_add_round_pd(
      _mm512_add_round_pd(_mm512_mul_round_pd(_mm512_set1_pd(k.w_sim), sim, kNearest),
                          _mm512_mul_round_pd(_mm512_set1_pd(k.w_decay), decay_hi, kNearest),
                          kNearest),
      _mm512_mul_round_pd(_mm512_set1_pd(k.w_recency), recency_hi, kNearest), kNearest);
  const __m512d boost = _mm512_add_round_pd(
      one,
      _mm512_mul_round_pd(imp_capped,
                          _mm512_mul_round_pd(_mm512_set1_pd(k.alpha), gate_hi, kNearest),
                          kNearest),
      kNearest);
  const __m512d score =
      _mm512_mul_round_pd(_mm512_mul_round_pd(sum, boost, kNearest), vm, kNearest);
  const __mmask8 proven = valid & _mm512_cmp_pd_mask(score, score, _CMP_ORD_Q);
  __m512d result = _mm512_mask_mov_pd(inf, proven, score);
  result = _mm512_mask_mov_pd(result, row_by_row, _mm512_set1_pd(kNaN));
  // A full group is stored whole: a masked store cannot hand its values on
  // to the caller's loads of single lanes, which then wait for it to retire.
  if (live == 0xFF) {
    _mm512_storeu_pd(out_p, result);
  } else {
    _mm512_mask_storeu_pd(out_p, live, result);
  }
  return row_by_row;
}

// Every row of the batch; true when some were left to operator().
__attribute__((target("avx512f"))) bool bounds_avx512(const BatchConstants& k, const double* sim,
                                                      const double* imp, const double* hl,
                                                      const double* la, const double* ca,
                                                      const double* val, double* out, size_t n) {
  const BatchConstants c = k;  // a local copy: the stores to out cannot change it
  const __m512d table_lo = _mm512_loadu_pd(kBatchPow2.data());
  const __m512d table_hi = _mm512_loadu_pd(kBatchPow2.data() + 8);
  __mmask8 left = 0;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    left |= bounds_x8(c, 0xFF, sim + i, imp + i, hl + i, la + i, ca + i, val + i, out + i,
                      table_lo, table_hi);
  }
  if (i < n) {
    const auto live = static_cast<__mmask8>((1u << (n - i)) - 1u);
    left |= bounds_x8(c, live, sim + i, imp + i, hl + i, la + i, ca + i, val + i, out + i,
                      table_lo, table_hi);
  }
  return left != 0;
}

// joint_inputs_portable eight rows at a time.
__attribute__((target("avx512f"))) bool joint_inputs_avx512(const RunColumns& c, uint64_t rows,
                                                           double now_value, JointInputs& out) {
  const __m512d zero = _mm512_setzero_pd();
  const __m512d now = _mm512_set1_pd(now_value);
  const __m512d none = _mm512_set1_pd(-1.0);
  __m512d sim_max = zero, imp_max = zero, hl_max = zero;
  __m512d none_max = none, positive_max = none, negative_max = none;
  __m512d la_max = _mm512_set1_pd(-kInf), ca_max = la_max;
  for (size_t i = 0; i < 64 && rows >> i != 0; i += 8) {
    const auto live = static_cast<__mmask8>(rows >> i);
    if (live == 0) continue;
    const __m512d sim = _mm512_maskz_loadu_pd(live, c.sim + i);
    const __m512d imp = _mm512_maskz_loadu_pd(live, c.imp + i);
    const __m512d hl = _mm512_maskz_loadu_pd(live, c.hl + i);
    const __m512d la = _mm512_maskz_loadu_pd(live, c.la + i);
    const __m512d ca = _mm512_maskz_loadu_pd(live, c.ca + i);
    const __m512d signed_val = _mm512_maskz_loadu_pd(live, c.val + i);
    if (in_domain_x8(live, sim, imp, hl, la, ca, signed_val, now) != live) return false;
    const __m512d val = _mm512_abs_pd(signed_val);
    sim_max = _mm512_mask_max_pd(sim_max, live, sim_max, sim);
    imp_max = _mm512_mask_max_pd(imp_max, live, imp_max, imp);
    hl_max = _mm512_mask_max_pd(hl_max, live, hl_max, hl);
    la_max = _mm512_mask_max_pd(la_max, live, la_max, la);
    ca_max = _mm512_mask_max_pd(ca_max, live, ca_max, ca);
    const __mmask8 small = _mm512_cmp_pd_mask(val, _mm512_set1_pd(kNoValence), _CMP_LT_OQ);
    const __mmask8 sign =
        _mm512_cmplt_epi64_mask(_mm512_castpd_si512(signed_val), _mm512_setzero_si512());
    none_max = _mm512_mask_max_pd(none_max, live & small, none_max, val);
    positive_max = _mm512_mask_max_pd(positive_max, live & ~small & ~sign, positive_max, val);
    negative_max = _mm512_mask_max_pd(negative_max, live & ~small & sign, negative_max, val);
  }
  out.sim = _mm512_reduce_max_pd(sim_max);
  out.maxima.importance = _mm512_reduce_max_pd(imp_max);
  out.maxima.half_life = _mm512_reduce_max_pd(hl_max);
  out.maxima.last_access = _mm512_reduce_max_pd(la_max);
  out.maxima.created_at = _mm512_reduce_max_pd(ca_max);
  out.maxima.none = _mm512_reduce_max_pd(none_max);
  out.maxima.positive = _mm512_reduce_max_pd(positive_max);
  out.maxima.negative = _mm512_reduce_max_pd(negative_max);
  return true;
}

#pragma GCC diagnostic pop
#endif  // QDB_X86_KERNELS

}  // namespace

void InputMaxima::add(double imp, double hl, double la, double ca, double valence) {
  // The row conditions of operator() that do not depend on the time.
  const double magnitude = std::fabs(valence);
  if (!(imp >= 0.0 && imp < kInf && hl > 0.0 && hl < kInf && la > -kInf && la < kInf &&
        ca > -kInf && ca < kInf && magnitude < kInf)) {
    in_domain = false;
    return;
  }
  double& kind = magnitude < kNoValence ? none : std::signbit(valence) ? negative : positive;
  kind = std::max(kind, magnitude);
  importance = std::max(importance, imp);
  half_life = std::max(half_life, hl);
  last_access = std::max(last_access, la);
  created_at = std::max(created_at, ca);
}

std::vector<ScoreUpperBound::BatchPath> ScoreUpperBound::available_batch_paths() {
  std::vector<BatchPath> out{BatchPath::kRowByRow};
#ifdef QDB_X86_KERNELS
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) out.push_back(BatchPath::kAvx2);
  if (__builtin_cpu_supports("avx512f")) out.push_back(BatchPath::kAvx512);
#endif
  return out;
}

const char* ScoreUpperBound::batch_path_name(BatchPath path) {
  switch (path) {
    case BatchPath::kRowByRow:
      return "row_by_row";
    case BatchPath::kAvx2:
      return "avx2";
    case BatchPath::kAvx512:
      return "avx512";
  }
  return "unknown";
}

double ScoreUpperBound::row_bound(double similarity, double importance, double half_life,
                                  double last_access, double created_at, double valence) {
  const std::optional<double> b =
      (*this)(similarity, importance, half_life, last_access, created_at, valence);
  return b ? *b : kInf;
}

void ScoreUpperBound::bounds(std::span<const double> similarity,
                             std::span<const double> importance,
                             std::span<const double> half_life,
                             std::span<const double> last_access,
                             std::span<const double> created_at, std::span<const double> valence,
                             std::span<double> out) {
  static const BatchPath widest = available_batch_paths().back();
  bounds(widest, similarity, importance, half_life, last_access, created_at, valence, out);
}

void ScoreUpperBound::bounds(BatchPath path, std::span<const double> similarity,
                             std::span<const double> importance,
                             std::span<const double> half_life,
                             std::span<const double> last_access,
                             std::span<const double> created_at, std::span<const double> valence,
                             std::span<double> out) {
  const size_t n = out.size();
  assert(similarity.size() == n && importance.size() == n && half_life.size() == n &&
         last_access.size() == n && created_at.size() == n && valence.size() == n);
#ifdef QDB_X86_KERNELS
  if (path == BatchPath::kAvx512 && usable_) {
    const double agrees = 1.0;
    const double opposes = -1.0;
    const BatchConstants k{w_.w_sim,
                           w_.w_decay,
                           w_.w_recency,
                           w_.alpha_imp,
                           now_,
                           static_cast<double>(kGateSteps),
                           sentiment_ == 0.0,
                           1.0 + 0.2 * sentiment_ * agrees,
                           1.0 + 0.2 * sentiment_ * opposes,
                           gate_hi_.data()};
    const auto run = [&] {
      return bounds_avx512(k, similarity.data(), importance.data(), half_life.data(),
                           last_access.data(), created_at.data(), valence.data(), out.data(), n);
    };
    if (!run()) return;
    // Rows at gate steps not filled yet: fill them and bound the batch again,
    // so that a row's bound never depends on what came before it.
    bool filled = false;
    for (size_t i = 0; i < n; ++i) {
      if (std::isnan(out[i]) && similarity[i] <= 1.0) {
        gate_entry(similarity[i]);
        filled = true;
      }
    }
    if (filled && !run()) return;
    for (size_t i = 0; i < n; ++i) {
      if (std::isnan(out[i])) {
        out[i] = row_bound(similarity[i], importance[i], half_life[i], last_access[i],
                           created_at[i], valence[i]);
      }
    }
    return;
  }
#endif
  for (size_t i = 0; i < n; ++i) {
    out[i] = row_bound(similarity[i], importance[i], half_life[i], last_access[i], created_at[i],
                       valence[i]);
  }
}

std::optional<double> ScoreUpperBound::joint_bound(std::span<const double> similarity,
                                                   std::span<const double> importance,
                                                   std::span<const double> half_life,
                                                   std::span<const double> last_access,
                                                   std::span<const double> created_at,
                                                   std::span<const double> valence,
                                                   uint64_t rows) {
  static const BatchPath widest = available_batch_paths().back();
  return joint_bound(widest, similarity, importance, half_life, last_access, created_at, valence,
                     rows);
}

std::optional<double> ScoreUpperBound::joint_bound(BatchPath path,
                                                   std::span<const double> similarity,
                                                   std::span<const double> importance,
                                                   std::span<const double> half_life,
                                                   std::span<const double> last_access,
                                                   std::span<const double> created_at,
                                                   std::span<const double> valence,
                                                   uint64_t rows) {
  [[maybe_unused]] const auto n = static_cast<size_t>(std::bit_width(rows));
  assert(similarity.size() >= n && importance.size() >= n && half_life.size() >= n &&
         last_access.size() >= n && created_at.size() >= n && valence.size() >= n);
  if (!usable_ || rows == 0) return std::nullopt;
  const RunColumns columns{similarity.data(), importance.data(), half_life.data(),
                           last_access.data(), created_at.data(), valence.data()};
  JointInputs top;
  bool in_domain = false;
#ifdef QDB_X86_KERNELS
  if (path == BatchPath::kAvx512) in_domain = joint_inputs_avx512(columns, rows, now_, top);
  if (path == BatchPath::kAvx2) in_domain = joint_inputs_avx2(columns, rows, now_, top);
#endif
  if (path == BatchPath::kRowByRow) in_domain = joint_inputs_portable(columns, rows, now_, top);
  if (!in_domain) return std::nullopt;
  return bound_of_maxima(top.sim, top.maxima);
}

std::optional<double> ScoreUpperBound::maxima_bound(double similarity, const InputMaxima& maxima) {
  if (!usable_ || !maxima.in_domain || !(similarity >= 0.0) || !std::isfinite(similarity) ||
      !(maxima.last_access <= now_) || !std::isfinite(maxima.last_access) ||
      !(maxima.created_at <= now_) || !std::isfinite(maxima.created_at)) {
    return std::nullopt;
  }
  return bound_of_maxima(similarity, maxima);
}

std::optional<double> ScoreUpperBound::bound_of_maxima(double similarity,
                                                       const InputMaxima& maxima) {
  // The largest multiplier of each kind of valence present; a negative one
  // (a sentiment past 5 against the valence's sign) is one operator() has
  // no bound for, and neither is there one here.
  double multiplier = 0.0;
  const std::pair<double, double> kinds[] = {
      {maxima.none, 0.0}, {maxima.positive, 1.0}, {maxima.negative, -1.0}};
  for (const auto& [magnitude, sign] : kinds) {
    if (magnitude < 0.0) continue;
    const double vm = valence_multiplier(sign < 0.0 ? -magnitude : magnitude, sentiment_);
    if (!(vm >= 0.0) || !std::isfinite(vm)) return std::nullopt;
    multiplier = std::max(multiplier, vm);
  }
  return bound_at(similarity, maxima.importance, maxima.half_life, maxima.last_access,
                  maxima.created_at, multiplier);
}

}  // namespace quorbindb::scoring
