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
// allow for. A kernel may also take the query in 16-bit integer steps of
// 2^-shift: it sums exact integer products and returns each sum, rounded to
// a float, times 2^-shift (`unit`). The bounds then widen by the steps'
// rounding; `dots` serves a query whose steps would not fit.
struct BlockDotKernel {
  const char* name;
  void (*dots)(const float* q, size_t n, const int8_t* block, float out[kBlockRows]);
  void (*step_dots)(const int16_t* q, size_t n, const int8_t* block, float unit,
                    float out[kBlockRows]) = nullptr;
};
// Every kernel this CPU runs, the portable loops first.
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
    if (step_dots_ != nullptr) {
      step_dots_(query_steps_.data(), query_steps_.size(), block, unit_, out);
    } else {
      dots_(query_.data(), query_.size(), block, out);
    }
  }
  // What each row's slack grows by, per unit of (1 + slack): 0 for a float
  // kernel, the query steps' rounding for an integer one.
  double room() const { return room_; }
  // lo <= cosine <= hi for a row whose block gave `dot`; NaN bounds for an
  // unbounded row or an unusable query.
  CosineInterval of(float dot, RowScale row) const {
    if (!usable_) return {kNaN, kNaN};
    return interval_of(dot, row, room_);
  }
  // The same for a usable query (an unbounded row's NaN scale makes both
  // ends NaN): what vector kernels of these bounds compute. With no room
  // the ends are the middle -/+ the slack, each rounded once.
  static CosineInterval interval_of(float dot, RowScale row, double room) {
    const double middle = row.scale * static_cast<double>(dot);
    const double slack = row.slack + room * (1.0 + row.slack);
    return {middle - slack, middle + slack};
  }

 private:
  static constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  // Rounds the query to 16-bit steps for step_dots_, or leaves it null.
  void take_steps(void (*step_dots)(const int16_t*, size_t, const int8_t*, float, float*));

  std::vector<float> query_;  // the positions the dot product covers, over the query's norm
  std::vector<int16_t> query_steps_;
  float unit_ = 0.0f;
  double room_ = 0.0;
  bool usable_ = false;
  void (*dots_)(const float*, size_t, const int8_t*, float*) = nullptr;
  void (*step_dots_)(const int16_t*, size_t, const int8_t*, float, float*) = nullptr;
};

}  // namespace quorbindb::compact
