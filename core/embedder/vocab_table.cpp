/*
 * Builds the open-addressing table: insert appends each key's bytes to the arena and puts its slot
 * at the first empty position probing from its hash, and grow doubles the slot array and re-places
 * every slot.
 */
#include "core/embedder/vocab_table.h"

namespace quorbindb::embedder {

bool VocabTable::insert(std::string_view key, int32_t id) {
  if (find(key) >= 0) return false;
  // Growing at half full keeps empty slots for find's probe to stop at.
  if ((count_ + 1) * 2 > slots_.size()) grow();
  Slot s;
  s.offset = static_cast<uint32_t>(arena_.size());
  s.len = static_cast<uint32_t>(key.size());
  const uint64_t h = hash(key);
  s.tag = static_cast<uint32_t>(h >> 32);
  s.id = id;
  arena_.append(key);
  size_t i = h & mask_;
  while (slots_[i].id >= 0) i = (i + 1) & mask_;
  slots_[i] = s;
  ++count_;
  if (key.size() > max_len_) max_len_ = key.size();
  return true;
}

void VocabTable::grow() {
  std::vector<Slot> old = std::move(slots_);
  const size_t cap = old.empty() ? 64 : old.size() * 2;
  slots_.assign(cap, Slot{});
  mask_ = cap - 1;
  for (const Slot& s : old) {
    if (s.id < 0) continue;
    const uint64_t h = hash(std::string_view(arena_.data() + s.offset, s.len));
    size_t i = h & mask_;
    while (slots_[i].id >= 0) i = (i + 1) & mask_;
    slots_[i] = s;
  }
}

}  // namespace quorbindb::embedder
