// An open-addressing index from a key's 64-bit hash to the slot that holds
// the key. An entry keeps the hash's upper half (its tag, which also picks
// the entry's home bucket) and the slot, eight bytes in all; the caller
// settles a tag match by comparing the key its slot holds. Linear probing,
// removal by backward shift (no tombstones), at most half full.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/base/prefetch.h"

namespace quorbindb {

class SlotIndex {
 public:
  using Slot = uint32_t;

  static uint32_t tag_of(uint64_t hash) { return static_cast<uint32_t>(hash >> 32); }

  size_t size() const { return size_; }

  // Hints that `hash` is looked up soon.
  void prefetch_home(uint64_t hash) const {
    if (!entries_.empty()) prefetch(&entries_[home(tag_of(hash))]);
  }

  // The slot filed under `hash` for which `is_key(slot)` holds, if any.
  template <typename IsKey>
  std::optional<Slot> find(uint64_t hash, IsKey&& is_key) const {
    if (entries_.empty()) return std::nullopt;
    const uint32_t tag = tag_of(hash);
    for (size_t i = home(tag);; i = (i + 1) & mask_) {
      const Entry e = entries_[i];
      if (e.slot == kEmpty) return std::nullopt;
      if (e.tag == tag && is_key(e.slot)) return e.slot;
    }
  }

  // The first slot filed under a hash with the tag of `hash`, if any: the
  // slot of the key in all but the rarest case, for a caller that confirms
  // it (and, when it is not the key, asks find).
  std::optional<Slot> first_match(uint64_t hash) const {
    return find(hash, [](Slot) { return true; });
  }

  // Files `slot` under `hash`. The key it holds must not be filed yet.
  void insert(uint64_t hash, Slot slot);
  // Removes `slot`'s entry under `hash`; false when there is none.
  bool erase(uint64_t hash, Slot slot);

 private:
  struct Entry {
    uint32_t tag;
    Slot slot;
  };
  static constexpr Slot kEmpty = UINT32_MAX;

  size_t home(uint32_t tag) const { return tag & mask_; }
  void place(Entry e);
  void grow();

  std::vector<Entry> entries_;
  size_t mask_ = 0;
  size_t size_ = 0;
};

}  // namespace quorbindb
