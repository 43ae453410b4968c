// VocabTable: string -> token id, open addressing over one byte arena. The
// tokenizer looks up several substrings per word, so lookups take a
// string_view and never allocate.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace quorbindb::embedder {

class VocabTable {
 public:
  // Inserts key -> id; returns false when the key is already present.
  bool insert(std::string_view key, int32_t id);
  // The id of key, or -1.
  int32_t find(std::string_view key) const {
    if (slots_.empty()) return -1;
    const uint64_t h = hash(key);
    const uint32_t tag = static_cast<uint32_t>(h >> 32);
    for (size_t i = h & mask_;; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (s.id < 0) return -1;
      if (s.tag == tag && s.len == key.size() &&
          std::memcmp(arena_.data() + s.offset, key.data(), key.size()) == 0)
        return s.id;
    }
  }
  size_t size() const { return count_; }
  // Byte length of the longest key: no lookup of a longer string can succeed.
  size_t max_key_bytes() const { return max_len_; }

  static uint64_t hash(std::string_view key) {
    uint64_t h = 0x9E3779B97F4A7C15ull ^ key.size();
    const char* p = key.data();
    size_t n = key.size();
    while (n >= 8) {
      uint64_t v;
      std::memcpy(&v, p, 8);
      h = mix(h ^ v);
      p += 8;
      n -= 8;
    }
    if (n > 0) {
      uint64_t v = 0;
      std::memcpy(&v, p, n);
      h = mix(h ^ v);
    }
    return mix(h);
  }

 private:
  struct Slot {
    uint32_t offset = 0;
    uint32_t len = 0;
    uint32_t tag = 0;
    int32_t id = -1;
  };
  static uint64_t mix(uint64_t x) {
    x ^= x >> 30;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 27;
    x *= 0x94D049BB133111EBull;
    x ^= x >> 31;
    return x;
  }
  void grow();

  std::string arena_;
  std::vector<Slot> slots_;
  size_t mask_ = 0;
  size_t count_ = 0;
  size_t max_len_ = 0;
};

}  // namespace quorbindb::embedder
