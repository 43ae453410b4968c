// Float-vector kernels shared by the vector indexes and the similarity
// helpers. Products and sums are taken in double over float inputs; the
// summation runs in fixed interleaved lanes (sixteen for dot, eight for
// sum_squares) that vector registers of any width can hold without
// reassociating, which keeps results identical across builds and CPUs.
#pragma once

#include <cmath>
#include <cstddef>
#include <span>
#include <vector>

namespace quorbindb {

namespace kernels {

// Sum of a[i] * b[i] for i < n.
double dot(const float* a, const float* b, size_t n);

// The dot product as plain functions, for loops that call it many times.
// four(q, rows, n, out) sets out[r] = dot(q, rows[r], n) for r < 4, with
// the very same value dot gives; four_wide does the same for a query whose
// floats were widened to double beforehand (the widening is exact).
struct DotKernels {
  const char* name;
  double (*one)(const float* a, const float* b, size_t n);
  void (*four)(const float* q, const float* const rows[4], size_t n, double out[4]);
  void (*four_wide)(const double* q, const float* const rows[4], size_t n, double out[4]);
};
// The widest kernels this CPU runs, chosen on first use.
const DotKernels& dot_kernels();
// Every set this CPU runs, narrowest first: the portable loop, then the
// vector-register ones, all giving the same values.
std::vector<DotKernels> available_dot_kernels();
// Sum of a[i]^2 for i < n.
double sum_squares(const float* a, size_t n);

// Distance from the two norms' square roots and the dot product; every
// cosine distance in the engine goes through here so that a vector compared
// by the delta list and by the graph gets the very same value.
inline double distance_from_parts(double dot, double sqrt_na, double sqrt_nb) {
  if (sqrt_na == 0.0 || sqrt_nb == 0.0) return 1.0;
  double d = 1.0 - dot / (sqrt_na * sqrt_nb);
  // NaN fails both tests and stays NaN.
  if (d < 0.0) return 0.0;
  if (d > 2.0) return 2.0;
  return d;
}

// Strict weak order on distances with NaN after everything: a NaN distance
// (from a vector holding NaN or infinities) ranks as the worst match instead
// of breaking heap and sort invariants.
inline bool distance_less(double a, double b) {
  if (std::isnan(a)) return false;
  if (std::isnan(b)) return true;
  return a < b;
}

}  // namespace kernels

// Cosine distance in [0, 2] (NaN stays NaN): 0 same direction, 1 orthogonal
// or a zero vector on either side, 2 opposite. The dot product runs over the
// positions both vectors have, each norm over its whole vector.
double cosine_distance(std::span<const float> a, std::span<const float> b);

}  // namespace quorbindb
