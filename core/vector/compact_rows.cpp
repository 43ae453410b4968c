#include "core/vector/compact_rows.h"

#include <algorithm>
#include <cmath>

#include "core/vector/distance.h"

#if defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>
#define QDB_X86_CODE_KERNELS 1
#endif

// Why the bounds hold. Write u = q / |q| (the query over its whole norm,
// restricted to the positions the dot product covers, so |u| <= 1) and
// v = h c + e for a row with step h, codes c and remainder e. The cosine is
// u.v / |v| = (h u.c + u.e) / |v|, and |u.e| <= |e|. The kernels take u
// rounded to floats (u', each within 2^-24 of u relatively) and sum the
// products in float: |fl(u'.c) - u.c| <= (n + 2) 2^-23 |c| for n positions
// (the standard bound of a float sum of n products, plus the query's own
// rounding). So the cosine lies within (|e| + h |c| (n + 2) 2^-23) / |v| of
// (h / |v|) fl(u'.c). Recall's cosine differs from the true one by rounding
// in double, far below the 1e-9 added to the slack, which also covers the
// roundings of computing |e|, |c|, the scale and the bounds themselves.
//
// A kernel of integer steps takes w = k 2^-s with k = round(u' 2^s) in
// 16 bits, sums k.c exactly in 32 bits and rounds the sum to a float d.
// |u'.c - w.c| <= 2^-(s+1) |c|_1 <= 2^-(s+1) sqrt(n) |c| = R |c|, and the
// other errors (u' from u, d from w.c: each within 2^-24 relatively, with
// |w| <= 1 + 2^-24 + R) stay below the float sum's (n + 2) 2^-23 |c|. As
// h |c| <= |v| + |e| and |e| / |v| <= slack, the cosine lies within
// slack + R (1 + slack) of (h / |v|) d.

namespace quorbindb::compact {

namespace {

constexpr double kCodeTop = 127.0;
constexpr double kRoundingRoom = 1e-9;
// The query is scaled to norm 1, so its products stay far from a float's
// range; the bound of a float sum needs n well below 2^23.
constexpr size_t kMaxDim = size_t{1} << 20;
// Below this shift a query's integer steps would be coarse: the float kernel
// serves it instead.
constexpr int kMinShift = 8;

// The steps' kernel as a plain loop: exact 64-bit sums, rounded to float.
void block_step_dots_portable(const int16_t* q, size_t n, const int8_t* block, float unit,
                              float out[kBlockRows]) {
  int64_t sums[kBlockRows] = {};
  for (size_t i = 0; i < n; ++i) {
    for (size_t r = 0; r < kBlockRows; ++r) sums[r] += int64_t{q[i]} * block[i * kBlockRows + r];
  }
  for (size_t r = 0; r < kBlockRows; ++r) out[r] = static_cast<float>(sums[r]) * unit;
}

void block_dots_portable(const float* q, size_t n, const int8_t* block, float out[kBlockRows]) {
  float sums[kBlockRows] = {};
  for (size_t i = 0; i < n; ++i) {
    for (size_t r = 0; r < kBlockRows; ++r) {
      sums[r] += q[i] * static_cast<float>(block[i * kBlockRows + r]);
    }
  }
  std::copy(sums, sums + kBlockRows, out);
}

#ifdef QDB_X86_CODE_KERNELS
// The conversions' headers start from an undefined register, which GCC's
// warnings take for an uninitialised read.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#ifndef __clang__
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
static_assert(kBlockRows == 16, "the wide kernels hold a block's rows in sixteen lanes");

__attribute__((target("avx2,fma"))) inline __m256 codes8(const int8_t* p) {
  return _mm256_cvtepi32_ps(
      _mm256_cvtepi8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))));
}

__attribute__((target("avx2,fma"))) void block_dots_avx2(const float* q, size_t n,
                                                         const int8_t* block, float* out) {
  __m256 lo0 = _mm256_setzero_ps(), hi0 = lo0, lo1 = lo0, hi1 = lo0;
  size_t i = 0;
  for (; i + 2 <= n; i += 2) {
    const int8_t* p = block + i * kBlockRows;
    const __m256 q0 = _mm256_set1_ps(q[i]);
    const __m256 q1 = _mm256_set1_ps(q[i + 1]);
    lo0 = _mm256_fmadd_ps(q0, codes8(p), lo0);
    hi0 = _mm256_fmadd_ps(q0, codes8(p + 8), hi0);
    lo1 = _mm256_fmadd_ps(q1, codes8(p + 16), lo1);
    hi1 = _mm256_fmadd_ps(q1, codes8(p + 24), hi1);
  }
  if (i < n) {
    const int8_t* p = block + i * kBlockRows;
    const __m256 q0 = _mm256_set1_ps(q[i]);
    lo0 = _mm256_fmadd_ps(q0, codes8(p), lo0);
    hi0 = _mm256_fmadd_ps(q0, codes8(p + 8), hi0);
  }
  _mm256_storeu_ps(out, _mm256_add_ps(lo0, lo1));
  _mm256_storeu_ps(out + 8, _mm256_add_ps(hi0, hi1));
}

// Two positions' codes of the block's sixteen rows at once: interleaved
// (row r's pair side by side), widened to 16 bits, and multiplied with the
// query's pair of steps, each product pair summed in 32 bits.
__attribute__((target("avx2"))) void block_step_dots_avx2(const int16_t* q, size_t n,
                                                         const int8_t* block, float unit,
                                                         float* out) {
  __m256i lo = _mm256_setzero_si256(), hi = lo;
  size_t i = 0;
  for (; i + 2 <= n; i += 2) {
    const int8_t* p = block + i * kBlockRows;
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + kBlockRows));
    const __m256i pair = _mm256_set1_epi32(static_cast<int>(
        static_cast<uint32_t>(static_cast<uint16_t>(q[i])) |
        static_cast<uint32_t>(static_cast<uint16_t>(q[i + 1])) << 16));
    lo = _mm256_add_epi32(lo, _mm256_madd_epi16(_mm256_cvtepi8_epi16(_mm_unpacklo_epi8(a, b)), pair));
    hi = _mm256_add_epi32(hi, _mm256_madd_epi16(_mm256_cvtepi8_epi16(_mm_unpackhi_epi8(a, b)), pair));
  }
  if (i < n) {
    // The last position alone, paired with zeros.
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + i * kBlockRows));
    const __m128i zero = _mm_setzero_si128();
    const __m256i pair = _mm256_set1_epi32(static_cast<int>(static_cast<uint16_t>(q[i])));
    lo = _mm256_add_epi32(lo, _mm256_madd_epi16(_mm256_cvtepi8_epi16(_mm_unpacklo_epi8(a, zero)), pair));
    hi = _mm256_add_epi32(hi, _mm256_madd_epi16(_mm256_cvtepi8_epi16(_mm_unpackhi_epi8(a, zero)), pair));
  }
  const __m256 scale = _mm256_set1_ps(unit);
  _mm256_storeu_ps(out, _mm256_mul_ps(_mm256_cvtepi32_ps(lo), scale));
  _mm256_storeu_ps(out + 8, _mm256_mul_ps(_mm256_cvtepi32_ps(hi), scale));
}

__attribute__((target("avx512f"))) inline __m512 codes16(const int8_t* p) {
  return _mm512_cvtepi32_ps(
      _mm512_cvtepi8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))));
}

__attribute__((target("avx512f"))) void block_dots_avx512(const float* q, size_t n,
                                                          const int8_t* block, float* out) {
  // Four sums in flight: one chain of multiply-adds would wait on each.
  __m512 a0 = _mm512_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const int8_t* p = block + i * kBlockRows;
    a0 = _mm512_fmadd_ps(_mm512_set1_ps(q[i]), codes16(p), a0);
    a1 = _mm512_fmadd_ps(_mm512_set1_ps(q[i + 1]), codes16(p + 16), a1);
    a2 = _mm512_fmadd_ps(_mm512_set1_ps(q[i + 2]), codes16(p + 32), a2);
    a3 = _mm512_fmadd_ps(_mm512_set1_ps(q[i + 3]), codes16(p + 48), a3);
  }
  for (; i < n; ++i) {
    a0 = _mm512_fmadd_ps(_mm512_set1_ps(q[i]), codes16(block + i * kBlockRows), a0);
  }
  _mm512_storeu_ps(out, _mm512_add_ps(_mm512_add_ps(a0, a1), _mm512_add_ps(a2, a3)));
}
#pragma GCC diagnostic pop
#endif  // QDB_X86_CODE_KERNELS

}  // namespace

std::vector<BlockDotKernel> available_block_dot_kernels() {
  std::vector<BlockDotKernel> out{{"portable_steps", block_dots_portable, block_step_dots_portable},
                                  {"portable", block_dots_portable}};
#ifdef QDB_X86_CODE_KERNELS
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) {
    out.push_back({"avx2", block_dots_avx2});
    // Half the instructions of the float kernel per code: the choice
    // where the CPU has no AVX-512.
    out.push_back({"avx2_steps", block_dots_avx2, block_step_dots_avx2});
  }
  if (__builtin_cpu_supports("avx512f")) out.push_back({"avx512", block_dots_avx512});
#endif
  return out;
}

RowScale encode(std::span<const float> v, double sum_squares, int8_t* codes) {
  for (size_t i = 0; i < v.size(); ++i) codes[i * kBlockRows] = 0;
  double top = 0.0;
  for (const float x : v) {
    if (!std::isfinite(x)) return {};
    top = std::max(top, std::fabs(static_cast<double>(x)));
  }
  if (!(top > 0.0) || !(sum_squares > 0.0) || !std::isfinite(sum_squares) || v.size() > kMaxDim) {
    return {};
  }
  const double step = top / kCodeTop;
  double remainder_squares = 0.0;
  double code_squares = 0.0;
  for (size_t i = 0; i < v.size(); ++i) {
    const double code = std::clamp(std::nearbyint(v[i] / step), -kCodeTop, kCodeTop);
    codes[i * kBlockRows] = static_cast<int8_t>(code);
    const double e = v[i] - step * code;
    remainder_squares += e * e;
    code_squares += code * code;
  }
  const double norm = std::sqrt(sum_squares);
  const double sum_room = static_cast<double>(v.size() + 2) * 0x1p-23;
  RowScale r;
  r.scale = step / norm;
  r.slack = (std::sqrt(remainder_squares) + step * std::sqrt(code_squares) * sum_room) / norm +
            kRoundingRoom;
  if (!std::isfinite(r.scale) || !std::isfinite(r.slack)) return {};
  return r;
}

CosineBounds::CosineBounds(std::span<const float> query, size_t dim,
                           const BlockDotKernel* kernel) {
  static const BlockDotKernel widest = available_block_dot_kernels().back();
  const BlockDotKernel& chosen = kernel != nullptr ? *kernel : widest;
  dots_ = chosen.dots;
  const size_t n = std::min(query.size(), dim);
  const double sum_squares = kernels::sum_squares(query.data(), query.size());
  if (!(sum_squares > 0.0) || !std::isfinite(sum_squares) || n > kMaxDim) return;
  const double inverse_norm = 1.0 / std::sqrt(sum_squares);
  query_.resize(n);
  for (size_t i = 0; i < n; ++i) {
    if (!std::isfinite(query[i])) return;
    query_[i] = static_cast<float>(query[i] * inverse_norm);
  }
  for (size_t i = n; i < query.size(); ++i) {
    if (!std::isfinite(query[i])) return;
  }
  usable_ = true;
  if (chosen.step_dots != nullptr) take_steps(chosen.step_dots);
}

void CosineBounds::take_steps(void (*step_dots)(const int16_t*, size_t, const int8_t*, float,
                                                float*)) {
  double top = 0.0;
  double sum = 0.0;
  for (const float x : query_) {
    top = std::max(top, std::fabs(static_cast<double>(x)));
    sum += std::fabs(static_cast<double>(x));
  }
  if (!(top > 0.0)) return;
  // The largest shift whose steps fit 16 bits and whose sums, with codes of
  // at most 127, fit 32 (|k_i| <= |u'_i| 2^s + 1/2); the sum of the
  // magnitudes is rounded up by the factor.
  const size_t n = query_.size();
  int shift = 24;
  const auto fits = [&](int s) {
    const double scaled = std::ldexp(1.0, s);
    return top * scaled + 0.5 <= 32767.0 &&
           kCodeTop * (sum * (1.0 + 1e-12) * scaled + 0.5 * static_cast<double>(n)) <
               2147483647.0;
  };
  while (shift >= kMinShift && !fits(shift)) --shift;
  if (shift < kMinShift) return;
  query_steps_.resize(n);
  for (size_t i = 0; i < n; ++i) {
    query_steps_[i] =
        static_cast<int16_t>(std::nearbyint(std::ldexp(static_cast<double>(query_[i]), shift)));
  }
  unit_ = std::ldexp(1.0f, -shift);
  // R = sqrt(n) 2^-(s+1), with room for the rounding of the square root.
  room_ = std::sqrt(static_cast<double>(n)) * (1.0 + 1e-12) * std::ldexp(1.0, -(shift + 1));
  step_dots_ = step_dots;
}

}  // namespace quorbindb::compact
