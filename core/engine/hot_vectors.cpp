/*
 * Keeps the hot-vector matrix in step with the scoring cache. sync grows every column to the
 * cache's slot count, then reads vectors through the visitor only for live slots whose row is not
 * current, and stores each row with its sum of squares, int8 codes and use stamp. forget and
 * forget_all mark rows unknown and set forgotten_, so stale reports that a sync is due.
 */
#include "core/engine/hot_vectors.h"

#include <algorithm>
#include <string>

#include "core/vector/distance.h"

namespace quorbindb {

namespace {

// A row counts only while its state is known and its use stamp matches the cache's, so a slot
// reused for another rid reads unknown.
bool current(const HotVectorRows& rows, const ScoringCache& cache, ScoringCache::Slot s) {
  return rows.at(cache, s) != HotRow::kUnknown;
}

}  // namespace

void HotVectorMatrix::sync(const ScoringCache& cache, const VectorVisitor& vectors) {
  const size_t slots = cache.slot_count();
  if (state_.size() < slots) {
    rows_.resize(slots * dim_, 0.0f);
    sum_squares_.resize(slots, 0.0);
    // Rounded up: 9 slots in blocks of 8 rows need 2 blocks.
    const size_t blocks = (slots + compact::kBlockRows - 1) / compact::kBlockRows;
    codes_.resize(blocks * compact::kBlockRows * dim_, 0);
    code_scales_.resize(slots);
    state_.resize(slots, HotRow::kUnknown);
    uses_.resize(slots, 0);
  }
  std::vector<ScoringCache::Slot> wanted;
  std::vector<std::string_view> rids;
  const std::span<const uint8_t> live = cache.live_column();
  const HotVectorRows view = rows();
  for (ScoringCache::Slot s = 0; s < slots; ++s) {
    if (!live[s] || current(view, cache, s)) continue;
    wanted.push_back(s);
    rids.push_back(cache.rid(s));
  }
  forgotten_ = false;
  synced_at_ = cache.slots_given();
  if (wanted.empty()) return;
  std::vector<uint8_t> seen(wanted.size(), 0);
  vectors(rids, [&](size_t i, std::span<const float> v) {
    seen[i] = 1;
    if (v.size() != dim_) return;  // left unknown: the caller reads it itself
    const ScoringCache::Slot s = wanted[i];
    std::copy(v.begin(), v.end(), rows_.begin() + static_cast<std::ptrdiff_t>(size_t{s} * dim_));
    sum_squares_[s] = kernels::sum_squares(v.data(), v.size());
    int8_t* block = codes_.data() + size_t{s} / compact::kBlockRows * compact::kBlockRows * dim_;
    code_scales_[s] = compact::encode(v, sum_squares_[s], block + s % compact::kBlockRows);
    state_[s] = HotRow::kHeld;
    // The cache's stamp is copied so at() accepts the row until the slot passes to another rid.
    uses_[s] = cache.slot_uses()[s];
  });
  // A rid the visitor never named has no vector in the index, so it is marked absent and stamped
  // rather than re-read on every sync.
  for (size_t i = 0; i < wanted.size(); ++i) {
    if (seen[i]) continue;
    state_[wanted[i]] = HotRow::kAbsent;
    uses_[wanted[i]] = cache.slot_uses()[wanted[i]];
  }
}

void HotVectorMatrix::forget(ScoringCache::Slot s) {
  // A slot beyond the matrix is ignored, but forgotten_ is still set.
  if (s < state_.size()) state_[s] = HotRow::kUnknown;
  forgotten_ = true;
}

void HotVectorMatrix::forget_all() {
  std::fill(state_.begin(), state_.end(), HotRow::kUnknown);
  forgotten_ = true;
}

}  // namespace quorbindb
