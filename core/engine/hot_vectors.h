// Hot vectors in one matrix aligned with the scoring cache's slots: the row
// of a slot holds the vector the vector index holds for the slot's rid, with
// its sum of squares, so a sweep reads vectors in slot order instead of
// finding each one by rid. A row is read from the index once and kept until
// the index changes that rid or the slot passes to another rid.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "core/engine/cache.h"
#include "core/vector/compact_rows.h"

namespace quorbindb {

// What a slot's row says about the index.
enum class HotRow : uint8_t {
  kUnknown = 0,  // not read yet, or changed since: ask the index
  kHeld = 1,     // the row holds the index's vector
  kAbsent = 2,   // the index holds no vector for the rid
};

// The matrix as a sweep reads it. A row counts only while the slot's use
// stamp still matches the scoring cache's (see ScoringCache::slot_uses).
struct HotVectorRows {
  size_t dim = 0;
  std::span<const float> rows;          // slot s at rows[s * dim]
  std::span<const double> sum_squares;  // kernels::sum_squares of each held row
  // Each held row's int8 copy, in blocks of compact::kBlockRows slots
  // (compact::encode), and how its cosines follow from it.
  std::span<const int8_t> codes;
  std::span<const compact::RowScale> code_scales;
  std::span<const HotRow> state;
  std::span<const uint32_t> uses;

  HotRow at(const ScoringCache& cache, ScoringCache::Slot s) const {
    if (s >= state.size() || uses[s] != cache.slot_uses()[s]) return HotRow::kUnknown;
    return state[s];
  }
  const float* row(ScoringCache::Slot s) const { return rows.data() + size_t{s} * dim; }
  // The block of codes slot s is a row of.
  const int8_t* block_of(ScoringCache::Slot s) const {
    return codes.data() + size_t{s} / compact::kBlockRows * compact::kBlockRows * dim;
  }
};

// Calls visit(i, vector) for each rids[i] whose vector the index holds.
using VectorVisitor =
    std::function<void(std::span<const std::string_view> rids,
                       const std::function<void(size_t, std::span<const float>)>& visit)>;

class HotVectorMatrix {
 public:
  explicit HotVectorMatrix(size_t dim) : dim_(dim) {}

  // False when no slot of `cache` was given to a rid and no row was
  // forgotten since the last sync: a sync would find nothing to read.
  bool stale(const ScoringCache& cache) const {
    return forgotten_ || cache.slots_given() != synced_at_;
  }
  // Reads the vectors of the live slots without a current row through
  // `vectors`. A vector of another length is left to the caller's own read.
  void sync(const ScoringCache& cache, const VectorVisitor& vectors);
  // The index changed the vector of the rid in slot `s`.
  void forget(ScoringCache::Slot s);
  // The index changed as a whole (a new snapshot).
  void forget_all();

  HotVectorRows rows() const {
    return HotVectorRows{dim_, rows_, sum_squares_, codes_, code_scales_, state_, uses_};
  }

 private:
  size_t dim_;
  std::vector<float> rows_;
  std::vector<double> sum_squares_;
  std::vector<int8_t> codes_;
  std::vector<compact::RowScale> code_scales_;
  std::vector<HotRow> state_;
  std::vector<uint32_t> uses_;
  bool forgotten_ = false;
  uint64_t synced_at_ = UINT64_MAX;  // slots_given() of the cache last synced
};

}  // namespace quorbindb
