// The sweep's block tests by every kernel set this CPU runs, against their
// definition row by row: random blocks with the values at the edges of each
// test (importance at the floor and NaN, uses that differ, an unbounded
// row, an interval end at the threshold), full blocks and the short last one.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "core/engine/sweep_block.h"

namespace quorbindb {
namespace {

using recall::SweepBlock;
using recall::SweepBlockKernels;

constexpr size_t kRows = compact::kBlockRows;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

class SweepBlockKernelsTest : public ::testing::TestWithParam<SweepBlockKernels> {};

TEST_P(SweepBlockKernelsTest, GiveTheBitsOfTheRowByRowDefinition) {
  const SweepBlockKernels& k = GetParam();
  std::mt19937 rng(7);
  const auto pick = [&rng](size_t n) { return static_cast<size_t>(rng() % n); };
  const double floor = 0.5;
  const uint32_t active = 3;
  for (int round = 0; round < 2000; ++round) {
    const size_t rows = round % 5 == 0 ? 1 + pick(kRows - 1) : kRows;
    uint8_t live[kRows], known[kRows];
    double importance[kRows];
    uint32_t status[kRows], hot_uses[kRows], slot_uses[kRows];
    HotRow state[kRows];
    float dots[kRows];
    compact::RowScale scales[kRows];
    const double importances[] = {floor, std::nextafter(floor, 0.0), 0.9, 0.1, kNaN};
    for (size_t i = 0; i < kRows; ++i) {
      live[i] = pick(8) != 0 ? static_cast<uint8_t>(1 + pick(3)) : 0;
      known[i] = pick(8) == 0 ? 1 : 0;
      importance[i] = importances[pick(5)];
      status[i] = pick(4) == 0 ? 1 : active;
      hot_uses[i] = static_cast<uint32_t>(pick(3));
      slot_uses[i] = pick(4) == 0 ? hot_uses[i] + 1 : hot_uses[i];
      state[i] = static_cast<HotRow>(pick(3));
      dots[i] = static_cast<float>(pick(2001)) / 1000.0f - 1.0f;
      scales[i] = pick(10) == 0 ? compact::RowScale{}
                                : compact::RowScale{0.5 + pick(100) / 100.0, pick(20) / 1000.0};
    }
    // Bounds of a float kernel (no room) or of integer steps.
    const double room = round % 2 == 0 ? 0.0 : pick(1000) * 1e-7;
    // A threshold that one bounded row's upper or lower end meets exactly.
    double threshold = 0.15;
    const size_t at = pick(rows);
    if (scales[at].bounded()) {
      const compact::CosineInterval cos =
          compact::CosineBounds::interval_of(dots[at], scales[at], room);
      threshold = pick(2) == 0 ? cos.hi : cos.lo;
    }

    uint32_t taken = 0, current = 0, below = 0, above = 0;
    double hi[kRows];
    for (size_t i = 0; i < rows; ++i) {
      if (live[i] != 0 && importance[i] >= floor && status[i] == active && known[i] == 0) {
        taken |= 1u << i;
      }
      if (hot_uses[i] == slot_uses[i] && state[i] == HotRow::kHeld) current |= 1u << i;
      // The interval the bounds' own validity tests prove.
      const compact::CosineInterval cos = compact::CosineBounds::interval_of(dots[i], scales[i], room);
      hi[i] = cos.hi;
      if (cos.hi < threshold) below |= 1u << i;
      if (cos.lo >= threshold) above |= 1u << i;
    }

    SCOPED_TRACE("round " + std::to_string(round) + ", " + std::to_string(rows) + " rows");
    EXPECT_EQ(k.taken(SweepBlock{live, importance, status, known, rows}, floor, active), taken);
    EXPECT_EQ(k.current(hot_uses, slot_uses, state, rows), current);
    double got_hi[kRows];
    uint32_t got_below = 0, got_above = 0;
    k.intervals(dots, scales, rows, room, threshold, got_hi, &got_below, &got_above);
    EXPECT_EQ(got_below, below);
    EXPECT_EQ(got_above, above);
    for (size_t i = 0; i < rows; ++i) {
      if (std::isnan(hi[i])) {
        EXPECT_TRUE(std::isnan(got_hi[i])) << i;
      } else {
        EXPECT_EQ(got_hi[i], hi[i]) << i;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Available, SweepBlockKernelsTest,
                         ::testing::ValuesIn(recall::available_sweep_block_kernels()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quorbindb
