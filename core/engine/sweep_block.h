// The importance sweep's tests over one block of slots, as bit masks (bit i:
// slot first + i). A portable loop and, where the CPU has it, one that makes
// each test a vector compare over the block's sixteen rows; both give the
// same bits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/engine/hot_vectors.h"
#include "core/vector/compact_rows.h"

namespace quorbindb::recall {

// The columns of the `rows` slots from the block's first, rows <=
// compact::kBlockRows.
struct SweepBlock {
  const uint8_t* live;
  const double* importance;
  const uint32_t* status;
  const uint8_t* known;
  size_t rows;
};

struct SweepBlockKernels {
  const char* name;
  // Live, of importance >= floor (a NaN importance is not), of status
  // `active`, not known.
  uint32_t (*taken)(const SweepBlock& b, double floor, uint32_t active);
  // Rows whose hot vector is current: the matrix's uses equal the cache's
  // and the state is HotRow::kHeld.
  uint32_t (*current)(const uint32_t* hot_uses, const uint32_t* slot_uses, const HotRow* state,
                      size_t rows);
  // Each row's cosine interval from its block dot, scale and the bounds'
  // room (as CosineBounds::interval_of gives it): hi[i] its upper end, and
  // the rows whose interval lies wholly below the threshold, and wholly at
  // or above it. An unbounded row's NaN interval is in neither.
  void (*intervals)(const float* dots, const compact::RowScale* scales, size_t rows,
                    double room, double threshold, double* hi, uint32_t* below,
                    uint32_t* above);
};

// Every set of kernels this CPU runs, the portable loops first.
std::vector<SweepBlockKernels> available_sweep_block_kernels();
// The widest of them.
const SweepBlockKernels& sweep_block_kernels();

}  // namespace quorbindb::recall
