#include "core/vector/distance.h"

#include <algorithm>

#if defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>
#define QDB_X86_KERNELS 1
#endif

// Every kernel below sums a dot product the same way: sixteen lanes, lane j
// taking the products at positions j, j + 16, j + 32, ... in order, the
// positions past the last full step summed in order on their own, then the
// lanes folded pairwise (j with j + 8, then with j + 4, then j with j + 2,
// then the last two) and the leftover added last. A float times a float is
// exact in double, so a fused multiply-add rounds exactly like a multiply
// and an add: the result is the same bit for bit whichever kernel the CPU
// runs. The wide kernels are compiled for their instruction sets alone and
// picked at run time; the build itself stays at the baseline.

namespace quorbindb {
namespace kernels {

namespace {

double dot_portable(const float* a, const float* b, size_t n) {
  double s[16] = {};
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    for (size_t j = 0; j < 16; ++j) s[j] += double(a[i + j]) * double(b[i + j]);
  }
  double tail = 0;
  for (; i < n; ++i) tail += double(a[i]) * double(b[i]);
  double h0 = s[0] + s[8], h1 = s[1] + s[9], h2 = s[2] + s[10], h3 = s[3] + s[11];
  double h4 = s[4] + s[12], h5 = s[5] + s[13], h6 = s[6] + s[14], h7 = s[7] + s[15];
  double q0 = h0 + h4, q1 = h1 + h5, q2 = h2 + h6, q3 = h3 + h7;
  return ((q0 + q2) + (q1 + q3)) + tail;
}

// The same sum with the first operand already widened to double.
double dot_wide_portable(const double* a, const float* b, size_t n) {
  double s[16] = {};
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    for (size_t j = 0; j < 16; ++j) s[j] += a[i + j] * double(b[i + j]);
  }
  double tail = 0;
  for (; i < n; ++i) tail += a[i] * double(b[i]);
  double h0 = s[0] + s[8], h1 = s[1] + s[9], h2 = s[2] + s[10], h3 = s[3] + s[11];
  double h4 = s[4] + s[12], h5 = s[5] + s[13], h6 = s[6] + s[14], h7 = s[7] + s[15];
  double q0 = h0 + h4, q1 = h1 + h5, q2 = h2 + h6, q3 = h3 + h7;
  return ((q0 + q2) + (q1 + q3)) + tail;
}

void dot4_portable(const float* q, const float* const rows[4], size_t n, double out[4]) {
  for (size_t r = 0; r < 4; ++r) out[r] = dot_portable(q, rows[r], n);
}

void dot4_wide_portable(const double* q, const float* const rows[4], size_t n, double out[4]) {
  for (size_t r = 0; r < 4; ++r) out[r] = dot_wide_portable(q, rows[r], n);
}

template <class Q>
double tail_sum(const Q* a, const float* b, size_t i, size_t n) {
  double tail = 0;
  for (; i < n; ++i) tail += double(a[i]) * double(b[i]);
  return tail;
}

#ifdef QDB_X86_KERNELS
// GCC 12's intrinsic headers trip its own uninitialised-value warnings.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#ifndef __clang__
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

// ---- AVX2: lanes 0-3, 4-7, 8-11, 12-15 in four registers.

__attribute__((target("avx2,fma"))) inline double fold_avx2(__m256d l0, __m256d l1, __m256d l2,
                                                            __m256d l3) {
  __m256d h = _mm256_add_pd(l0, l2);   // lanes j + (j + 8), j < 4
  __m256d h4 = _mm256_add_pd(l1, l3);  // j = 4..7
  __m256d q = _mm256_add_pd(h, h4);    // q_j = h_j + h_(j + 4)
  __m128d r = _mm_add_pd(_mm256_castpd256_pd128(q), _mm256_extractf128_pd(q, 1));
  return _mm_cvtsd_f64(r) + _mm_cvtsd_f64(_mm_unpackhi_pd(r, r));
}

__attribute__((target("avx2,fma"))) double dot_avx2(const float* a, const float* b, size_t n) {
  __m256d l0 = _mm256_setzero_pd(), l1 = l0, l2 = l0, l3 = l0;
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    l0 = _mm256_fmadd_pd(_mm256_cvtps_pd(_mm_loadu_ps(a + i)), _mm256_cvtps_pd(_mm_loadu_ps(b + i)), l0);
    l1 = _mm256_fmadd_pd(_mm256_cvtps_pd(_mm_loadu_ps(a + i + 4)),
                         _mm256_cvtps_pd(_mm_loadu_ps(b + i + 4)), l1);
    l2 = _mm256_fmadd_pd(_mm256_cvtps_pd(_mm_loadu_ps(a + i + 8)),
                         _mm256_cvtps_pd(_mm_loadu_ps(b + i + 8)), l2);
    l3 = _mm256_fmadd_pd(_mm256_cvtps_pd(_mm_loadu_ps(a + i + 12)),
                         _mm256_cvtps_pd(_mm_loadu_ps(b + i + 12)), l3);
  }
  return fold_avx2(l0, l1, l2, l3) + tail_sum(a, b, i, n);
}

__attribute__((target("avx2,fma"))) inline __m256d wide4(const float* p) {
  return _mm256_cvtps_pd(_mm_loadu_ps(p));
}
__attribute__((target("avx2,fma"))) inline __m256d wide4(const double* p) {
  return _mm256_loadu_pd(p);
}

// Two rows at a time: eight chains fit the sixteen registers with the query.
template <class Q>
__attribute__((target("avx2,fma"))) void dot4_avx2(const Q* q, const float* const rows[4],
                                                   size_t n, double out[4]) {
  for (size_t r = 0; r < 4; r += 2) {
    const float* x = rows[r];
    const float* y = rows[r + 1];
    __m256d x0 = _mm256_setzero_pd(), x1 = x0, x2 = x0, x3 = x0;
    __m256d y0 = x0, y1 = x0, y2 = x0, y3 = x0;
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
      __m256d q0 = wide4(q + i);
      __m256d q1 = wide4(q + i + 4);
      __m256d q2 = wide4(q + i + 8);
      __m256d q3 = wide4(q + i + 12);
      x0 = _mm256_fmadd_pd(q0, wide4(x + i), x0);
      y0 = _mm256_fmadd_pd(q0, wide4(y + i), y0);
      x1 = _mm256_fmadd_pd(q1, wide4(x + i + 4), x1);
      y1 = _mm256_fmadd_pd(q1, wide4(y + i + 4), y1);
      x2 = _mm256_fmadd_pd(q2, wide4(x + i + 8), x2);
      y2 = _mm256_fmadd_pd(q2, wide4(y + i + 8), y2);
      x3 = _mm256_fmadd_pd(q3, wide4(x + i + 12), x3);
      y3 = _mm256_fmadd_pd(q3, wide4(y + i + 12), y3);
    }
    out[r] = fold_avx2(x0, x1, x2, x3) + tail_sum(q, x, i, n);
    out[r + 1] = fold_avx2(y0, y1, y2, y3) + tail_sum(q, y, i, n);
  }
}

// ---- AVX-512: lanes 0-7 and 8-15 in two registers.

__attribute__((target("avx512f"))) inline double fold_avx512(__m512d lo, __m512d hi) {
  __m512d h = _mm512_add_pd(lo, hi);
  __m256d q = _mm256_add_pd(_mm512_castpd512_pd256(h), _mm512_extractf64x4_pd(h, 1));
  __m128d r = _mm_add_pd(_mm256_castpd256_pd128(q), _mm256_extractf128_pd(q, 1));
  return _mm_cvtsd_f64(r) + _mm_cvtsd_f64(_mm_unpackhi_pd(r, r));
}

__attribute__((target("avx512f"))) double dot_avx512(const float* a, const float* b, size_t n) {
  __m512d lo = _mm512_setzero_pd(), hi = lo;
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    lo = _mm512_fmadd_pd(_mm512_cvtps_pd(_mm256_loadu_ps(a + i)),
                         _mm512_cvtps_pd(_mm256_loadu_ps(b + i)), lo);
    hi = _mm512_fmadd_pd(_mm512_cvtps_pd(_mm256_loadu_ps(a + i + 8)),
                         _mm512_cvtps_pd(_mm256_loadu_ps(b + i + 8)), hi);
  }
  return fold_avx512(lo, hi) + tail_sum(a, b, i, n);
}

__attribute__((target("avx512f"))) inline __m512d wide8(const float* p) {
  return _mm512_cvtps_pd(_mm256_loadu_ps(p));
}
__attribute__((target("avx512f"))) inline __m512d wide8(const double* p) {
  return _mm512_loadu_pd(p);
}

// Four rows against one query: eight independent chains hide the latency
// of the additions. Widening is the costly step, so a query that is
// compared many times comes already widened.
template <class Q>
__attribute__((target("avx512f"))) void dot4_avx512(const Q* q, const float* const rows[4],
                                                    size_t n, double out[4]) {
  const float* r0 = rows[0];
  const float* r1 = rows[1];
  const float* r2 = rows[2];
  const float* r3 = rows[3];
  __m512d a0 = _mm512_setzero_pd(), b0 = a0, a1 = a0, b1 = a0, a2 = a0, b2 = a0, a3 = a0, b3 = a0;
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    __m512d qlo = wide8(q + i);
    __m512d qhi = wide8(q + i + 8);
    a0 = _mm512_fmadd_pd(qlo, wide8(r0 + i), a0);
    b0 = _mm512_fmadd_pd(qhi, wide8(r0 + i + 8), b0);
    a1 = _mm512_fmadd_pd(qlo, wide8(r1 + i), a1);
    b1 = _mm512_fmadd_pd(qhi, wide8(r1 + i + 8), b1);
    a2 = _mm512_fmadd_pd(qlo, wide8(r2 + i), a2);
    b2 = _mm512_fmadd_pd(qhi, wide8(r2 + i + 8), b2);
    a3 = _mm512_fmadd_pd(qlo, wide8(r3 + i), a3);
    b3 = _mm512_fmadd_pd(qhi, wide8(r3 + i + 8), b3);
  }
  out[0] = fold_avx512(a0, b0) + tail_sum(q, r0, i, n);
  out[1] = fold_avx512(a1, b1) + tail_sum(q, r1, i, n);
  out[2] = fold_avx512(a2, b2) + tail_sum(q, r2, i, n);
  out[3] = fold_avx512(a3, b3) + tail_sum(q, r3, i, n);
}

#pragma GCC diagnostic pop
#endif  // QDB_X86_KERNELS

}  // namespace

std::vector<DotKernels> available_dot_kernels() {
  std::vector<DotKernels> out{{"portable", dot_portable, dot4_portable, dot4_wide_portable}};
#ifdef QDB_X86_KERNELS
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) {
    out.push_back({"avx2", dot_avx2, dot4_avx2<float>, dot4_avx2<double>});
  }
  if (__builtin_cpu_supports("avx512f")) {
    out.push_back({"avx512", dot_avx512, dot4_avx512<float>, dot4_avx512<double>});
  }
#endif
  return out;
}

const DotKernels& dot_kernels() {
  static const DotKernels chosen = available_dot_kernels().back();
  return chosen;
}

double dot(const float* a, const float* b, size_t n) { return dot_kernels().one(a, b, n); }

// Runtime-dispatched clones of the plain loop: eight lanes, each summed in
// order whatever width the clone uses. Sanitizer builds skip them: the clone
// resolver runs during relocation, before a sanitizer's runtime is up.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && defined(__linux__) && \
    !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
__attribute__((target_clones("default", "avx2", "arch=x86-64-v4")))
#endif
double sum_squares(const float* a, size_t n) {
  double s0 = 0, s1 = 0, s2 = 0, s3 = 0, s4 = 0, s5 = 0, s6 = 0, s7 = 0;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    s0 += double(a[i]) * double(a[i]);
    s1 += double(a[i + 1]) * double(a[i + 1]);
    s2 += double(a[i + 2]) * double(a[i + 2]);
    s3 += double(a[i + 3]) * double(a[i + 3]);
    s4 += double(a[i + 4]) * double(a[i + 4]);
    s5 += double(a[i + 5]) * double(a[i + 5]);
    s6 += double(a[i + 6]) * double(a[i + 6]);
    s7 += double(a[i + 7]) * double(a[i + 7]);
  }
  double tail = 0;
  for (; i < n; ++i) tail += double(a[i]) * double(a[i]);
  return ((s0 + s4) + (s1 + s5)) + ((s2 + s6) + (s3 + s7)) + tail;
}

}  // namespace kernels

double cosine_distance(std::span<const float> a, std::span<const float> b) {
  double dot = kernels::dot(a.data(), b.data(), std::min(a.size(), b.size()));
  double sqrt_na = std::sqrt(kernels::sum_squares(a.data(), a.size()));
  double sqrt_nb = std::sqrt(kernels::sum_squares(b.data(), b.size()));
  return kernels::distance_from_parts(dot, sqrt_na, sqrt_nb);
}

}  // namespace quorbindb
