#include "core/vector/distance.h"

#include <algorithm>

// Runtime-dispatched clones let AVX2 and AVX-512 machines use wider registers while the
// shipped build stays at the baseline instruction set. Every clone runs the
// same lane-wise additions, so the results do not depend on the clone taken.
// Sanitizer builds skip them: the clone resolver runs during relocation,
// before a sanitizer's runtime is up, and instrumented it would crash.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && defined(__linux__) && \
    !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define QDB_KERNEL_CLONES __attribute__((target_clones("default", "avx2", "arch=x86-64-v4")))
#else
#define QDB_KERNEL_CLONES
#endif

namespace quorbindb {
namespace kernels {

QDB_KERNEL_CLONES double dot(const float* a, const float* b, size_t n) {
  // Sixteen independent lanes: short dependency chains, and each lane's
  // additions run in the same order whatever vector width the clone uses.
  double s[16] = {};
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    for (size_t j = 0; j < 16; ++j) s[j] += double(a[i + j]) * double(b[i + j]);
  }
  double tail = 0;
  for (; i < n; ++i) tail += double(a[i]) * double(b[i]);
  // Pairwise fold written out so it stays in registers.
  double h0 = s[0] + s[8], h1 = s[1] + s[9], h2 = s[2] + s[10], h3 = s[3] + s[11];
  double h4 = s[4] + s[12], h5 = s[5] + s[13], h6 = s[6] + s[14], h7 = s[7] + s[15];
  double q0 = h0 + h4, q1 = h1 + h5, q2 = h2 + h6, q3 = h3 + h7;
  return ((q0 + q2) + (q1 + q3)) + tail;
}

QDB_KERNEL_CLONES double sum_squares(const float* a, size_t n) {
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
