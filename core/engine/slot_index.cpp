#include "core/engine/slot_index.h"

#include <utility>

namespace quorbindb {

void SlotIndex::place(Entry e) {
  size_t i = home(e.tag);
  while (entries_[i].slot != kEmpty) i = (i + 1) & mask_;
  entries_[i] = e;
}

void SlotIndex::grow() {
  std::vector<Entry> old = std::move(entries_);
  const size_t capacity = old.empty() ? 16 : old.size() * 2;
  entries_.assign(capacity, Entry{0, kEmpty});
  mask_ = capacity - 1;
  // The tag alone gives an entry's home: no key is hashed again.
  for (const Entry& e : old) {
    if (e.slot != kEmpty) place(e);
  }
}

void SlotIndex::insert(uint64_t hash, Slot slot) {
  if (2 * (size_ + 1) > entries_.size()) grow();
  place(Entry{tag_of(hash), slot});
  ++size_;
}

bool SlotIndex::erase(uint64_t hash, Slot slot) {
  if (entries_.empty()) return false;
  const uint32_t tag = tag_of(hash);
  size_t hole = home(tag);
  for (;; hole = (hole + 1) & mask_) {
    const Entry e = entries_[hole];
    if (e.slot == kEmpty) return false;
    if (e.tag == tag && e.slot == slot) break;
  }
  // Backward shift: each later entry of the run that may sit in the hole
  // (its home is not between the hole and itself) moves into it, so every
  // entry stays reachable from its home without a gap.
  for (size_t next = (hole + 1) & mask_; entries_[next].slot != kEmpty;
       next = (next + 1) & mask_) {
    const size_t h = home(entries_[next].tag);
    const bool stays = hole <= next ? (hole < h && h <= next) : (hole < h || h <= next);
    if (stays) continue;
    entries_[hole] = entries_[next];
    hole = next;
  }
  entries_[hole] = Entry{0, kEmpty};
  --size_;
  return true;
}

}  // namespace quorbindb
