// Bounds of a query's cosine from int8 copies of the rows: every kernel's
// interval holds the cosine recall computes from the float vectors.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "core/engine/recall.h"
#include "core/vector/compact_rows.h"
#include "core/vector/distance.h"

namespace quorbindb {
namespace {

using compact::kBlockRows;

// One block's codes and scales for up to kBlockRows rows of `dim`.
struct Block {
  explicit Block(size_t dim) : dim(dim), codes(dim * kBlockRows, 0), scales(kBlockRows) {}
  void put(size_t lane, const std::vector<float>& v) {
    scales[lane] = compact::encode(v, kernels::sum_squares(v.data(), v.size()), codes.data() + lane);
  }
  size_t dim;
  std::vector<int8_t> codes;
  std::vector<compact::RowScale> scales;
};

// Rows of several shapes: plain random, one dominant component, a wide
// dynamic range, tiny (subnormal in float) components, near the query, and
// whole numbers up to 127, which their codes hold exactly (no remainder, so
// the slack is all rounding room).
std::vector<float> row_of(std::mt19937_64& rng, size_t dim, int shape,
                          const std::vector<float>& query) {
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<float> v(dim);
  for (float& x : v) x = normal(rng);
  switch (shape % 6) {
    case 1: v[rng() % dim] *= 1000.0f; break;
    case 2:
      for (size_t i = 0; i < dim; ++i) v[i] *= std::pow(10.0f, static_cast<float>(i % 9) - 4.0f);
      break;
    case 3:
      for (float& x : v) x *= 1e-41f;
      break;
    case 4:
      for (size_t i = 0; i < dim && i < query.size(); ++i) v[i] = query[i] + 0.01f * v[i];
      break;
    case 5:
      for (float& x : v) x = std::clamp(std::round(x * 40.0f), -127.0f, 127.0f);
      v[0] = 127.0f;
      break;
    default: break;
  }
  return v;
}

class CompactRows : public ::testing::TestWithParam<compact::BlockDotKernel> {};

TEST_P(CompactRows, IntervalsHoldTheCosine) {
  std::mt19937_64 rng(7);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  double widest = 0.0;
  for (size_t dim : {1u, 3u, 16u, 17u, 27u, 64u, 384u}) {
    for (int round = 0; round < 40; ++round) {
      // Queries as long as the rows, shorter (the dot product covers the
      // common positions) and longer; some scaled far up or down.
      const size_t qdim = round % 3 == 0 ? dim : (round % 3 == 1 ? dim + 5 : (dim + 1) / 2);
      std::vector<float> query(qdim);
      for (float& x : query) x = normal(rng) * (round % 7 == 0 ? 1e30f : 1.0f);
      if (round % 11 == 0) query[0] *= 1e-40f;
      Block block(dim);
      std::vector<std::vector<float>> rows;
      for (size_t lane = 0; lane < kBlockRows; ++lane) {
        rows.push_back(row_of(rng, dim, static_cast<int>(lane + round), query));
        if (round % 2 == 0 && lane % 4 == 0) rows.back() = std::vector<float>(query.begin(), query.begin() + std::min(dim, qdim));
        rows.back().resize(dim, 0.5f);
        block.put(lane, rows.back());
      }
      const compact::CosineBounds bounds(query, dim, &GetParam());
      ASSERT_TRUE(bounds.usable());
      float dots[kBlockRows];
      bounds.block_dots(block.codes.data(), dots);
      for (size_t lane = 0; lane < kBlockRows; ++lane) {
        ASSERT_TRUE(block.scales[lane].bounded());
        const double cosine = recall::query_cosine(query, rows[lane]);
        const compact::CosineInterval iv = bounds.of(dots[lane], block.scales[lane]);
        EXPECT_LE(iv.lo, cosine) << "dim " << dim << " round " << round << " lane " << lane;
        EXPECT_GE(iv.hi, cosine) << "dim " << dim << " round " << round << " lane " << lane;
        widest = std::max(widest, iv.hi - iv.lo);
      }
    }
  }
  // Useful only if tight: int8 steps leave each row within a few hundredths.
  EXPECT_LT(widest, 0.1);
}

TEST_P(CompactRows, RowsAndQueriesWithoutABound) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  Block block(4);
  block.put(0, {0, 0, 0, 0});
  block.put(1, {1, nan, 0, 0});
  block.put(2, {1, 0, -inf, 0});
  block.put(3, {1, 2, 3, 4});
  for (size_t lane : {0u, 1u, 2u}) EXPECT_FALSE(block.scales[lane].bounded()) << lane;
  ASSERT_TRUE(block.scales[3].bounded());
  const compact::CosineBounds bounds(std::vector<float>{1, 1, 1, 1}, 4, &GetParam());
  float dots[kBlockRows];
  bounds.block_dots(block.codes.data(), dots);
  // No bound says nothing: NaN fails every comparison a caller makes.
  EXPECT_TRUE(std::isnan(bounds.of(dots[0], block.scales[0]).hi));
  const compact::CosineInterval iv = bounds.of(dots[3], block.scales[3]);
  EXPECT_LE(iv.lo, 10.0 / std::sqrt(120.0));
  EXPECT_GE(iv.hi, 10.0 / std::sqrt(120.0));
  for (const std::vector<float>& q :
       {std::vector<float>{0, 0, 0, 0}, {1, nan, 0, 0}, {inf, 0, 0, 0}, {1, 1, 1, 1, nan}}) {
    const compact::CosineBounds unusable(q, 4, &GetParam());
    EXPECT_FALSE(unusable.usable());
    EXPECT_TRUE(std::isnan(unusable.of(dots[3], block.scales[3]).lo));
  }
}

INSTANTIATE_TEST_SUITE_P(EveryKernel, CompactRows,
                         ::testing::ValuesIn(compact::available_block_dot_kernels()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quorbindb
