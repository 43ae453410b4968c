// Int8 copies of float vectors, and bounds of a query's cosine to the
// original vectors computed from them. A sweep that only needs to know that
// a cosine is below some value reads a quarter of the bytes per row.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

namespace quorbindb::compact {

// Codes are stored in blocks of kBlockRows rows, position-major: the codes
// of position i of the block's rows lie next to each other (row r of the
// block at block[i * kBlockRows + r]), so one pass over a block gives the
// dot products of all its rows in the lanes of a vector register.
inline constexpr size_t kBlockRows = 16;

// How a row's codes relate to its vector v: v[i] = step * code[i] + e[i]
// with |e| small. `scale` is step / |v| and `slack` bounds everything a
// cosine from the codes can miss (see CosineBounds). A NaN scale marks a
// row the codes cannot bound (zero, infinite or NaN components).
struct RowScale {
  double scale = std::numeric_limits<double>::quiet_NaN();
  double slack = std::numeric_limits<double>::quiet_NaN();
  bool bounded() const { return scale == scale; }
};

// Writes v's codes to codes[i * kBlockRows] for i < v.size() (the row's
// lane of its block); `sum_squares` is kernels::sum_squares of v, the norm
// the cosine divides by.
RowScale encode(std::span<const float> v, double sum_squares, int8_t* codes);

struct CosineInterval {
  double lo;
  double hi;
};

// Float dot products of a query and every row of a block, as plain
// functions; the order of the sums differs between them, which the bounds
// allow for.
struct BlockDotKernel {
  const char* name;
  void (*dots)(const float* q, size_t n, const int8_t* block, float out[kBlockRows]);
};
// Every kernel this CPU runs, the portable loop first.
std::vector<BlockDotKernel> available_block_dot_kernels();

// Bounds of the cosine recall computes (the double dot product over the
// first min(query, row) positions, over the square roots of both vectors'
// sums of squares), for blocks of rows of `dim` codes.
class CosineBounds {
 public:
  // The widest kernel this CPU runs unless `kernel` names one.
  CosineBounds(std::span<const float> query, size_t dim, const BlockDotKernel* kernel = nullptr);
  // False for a query the bounds cannot serve (zero, infinite or NaN
  // components).
  bool usable() const { return usable_; }
  // The middle of each row's interval, for the block at `block`.
  void block_dots(const int8_t* block, float out[kBlockRows]) const {
    dots_(query_.data(), query_.size(), block, out);
  }
  // lo <= cosine <= hi for a row whose block gave `dot`; NaN bounds for an
  // unbounded row or an unusable query.
  CosineInterval of(float dot, RowScale row) const {
    if (!usable_) return {kNaN, kNaN};
    return interval_of(dot, row);
  }
  // The same for a usable query, each end rounded once (an unbounded row's
  // NaN scale makes both NaN): what vector kernels of these bounds compute.
  static CosineInterval interval_of(float dot, RowScale row) {
    const double middle = row.scale * static_cast<double>(dot);
    return {middle - row.slack, middle + row.slack};
  }

 private:
  static constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  std::vector<float> query_;  // the positions the dot product covers, over the query's norm
  bool usable_ = false;
  void (*dots_)(const float*, size_t, const int8_t*, float*) = nullptr;
};

}  // namespace quorbindb::compact
