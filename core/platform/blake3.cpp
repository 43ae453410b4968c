#include "core/platform/blake3.h"

#include "core/platform/crypto.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace quorbindb::blake3 {
namespace {

constexpr size_t kBlockLen = 64;
constexpr size_t kChunkLen = 1024;

constexpr uint32_t kChunkStart = 1u << 0;
constexpr uint32_t kChunkEnd = 1u << 1;
constexpr uint32_t kParent = 1u << 2;
constexpr uint32_t kRoot = 1u << 3;

constexpr std::array<uint32_t, 8> kIv = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                         0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};

constexpr std::array<size_t, 16> kMsgPermutation = {2, 6,  3,  10, 7, 0,  4,  13,
                                                    1, 11, 12, 5,  9, 14, 15, 8};

using Words8 = std::array<uint32_t, 8>;
using Words16 = std::array<uint32_t, 16>;

inline uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

inline void g(Words16& s, size_t a, size_t b, size_t c, size_t d, uint32_t mx, uint32_t my) {
  s[a] = s[a] + s[b] + mx;
  s[d] = rotr(s[d] ^ s[a], 16);
  s[c] = s[c] + s[d];
  s[b] = rotr(s[b] ^ s[c], 12);
  s[a] = s[a] + s[b] + my;
  s[d] = rotr(s[d] ^ s[a], 8);
  s[c] = s[c] + s[d];
  s[b] = rotr(s[b] ^ s[c], 7);
}

inline void round_fn(Words16& s, const Words16& m) {
  g(s, 0, 4, 8, 12, m[0], m[1]);
  g(s, 1, 5, 9, 13, m[2], m[3]);
  g(s, 2, 6, 10, 14, m[4], m[5]);
  g(s, 3, 7, 11, 15, m[6], m[7]);
  g(s, 0, 5, 10, 15, m[8], m[9]);
  g(s, 1, 6, 11, 12, m[10], m[11]);
  g(s, 2, 7, 8, 13, m[12], m[13]);
  g(s, 3, 4, 9, 14, m[14], m[15]);
}

Words16 compress(const Words8& cv, const Words16& block, uint64_t counter, uint32_t block_len,
                 uint32_t flags) {
  Words16 s = {cv[0],  cv[1],  cv[2],  cv[3],
               cv[4],  cv[5],  cv[6],  cv[7],
               kIv[0], kIv[1], kIv[2], kIv[3],
               static_cast<uint32_t>(counter), static_cast<uint32_t>(counter >> 32),
               block_len, flags};
  Words16 m = block;
  for (int r = 0; r < 7; ++r) {
    round_fn(s, m);
    if (r < 6) {
      Words16 permuted;
      for (size_t i = 0; i < 16; ++i) permuted[i] = m[kMsgPermutation[i]];
      m = permuted;
    }
  }
  for (size_t i = 0; i < 8; ++i) {
    s[i] ^= s[i + 8];
    s[i + 8] ^= cv[i];
  }
  return s;
}

Words8 first_8(const Words16& w) {
  Words8 out;
  std::copy_n(w.begin(), 8, out.begin());
  return out;
}

// Little-endian words of a block, zero-padded past `len`.
Words16 load_block(const uint8_t* bytes, size_t len) {
  uint8_t buf[kBlockLen] = {};
  if (len > 0) std::memcpy(buf, bytes, len);  // bytes may be null for empty input
  Words16 w;
  for (size_t i = 0; i < 16; ++i) {
    w[i] = static_cast<uint32_t>(buf[4 * i]) | (static_cast<uint32_t>(buf[4 * i + 1]) << 8) |
           (static_cast<uint32_t>(buf[4 * i + 2]) << 16) |
           (static_cast<uint32_t>(buf[4 * i + 3]) << 24);
  }
  return w;
}

// What a node (chunk or parent) still needs to yield a chaining value or, at
// the root, the output bytes. The root flag must only be set at the very end,
// which is why compression of the last block is deferred into this struct.
struct Output {
  Words8 input_cv;
  Words16 block;
  uint64_t counter;
  uint32_t block_len;
  uint32_t flags;

  Words8 chaining_value() const { return first_8(compress(input_cv, block, counter, block_len, flags)); }

  Digest root_bytes() const {
    Words16 w = compress(input_cv, block, 0, block_len, flags | kRoot);
    Digest out;
    for (size_t i = 0; i < 8; ++i) {
      out[4 * i] = static_cast<uint8_t>(w[i]);
      out[4 * i + 1] = static_cast<uint8_t>(w[i] >> 8);
      out[4 * i + 2] = static_cast<uint8_t>(w[i] >> 16);
      out[4 * i + 3] = static_cast<uint8_t>(w[i] >> 24);
    }
    return out;
  }
};

Output parent_output(const Words8& left, const Words8& right) {
  Words16 block;
  std::copy(left.begin(), left.end(), block.begin());
  std::copy(right.begin(), right.end(), block.begin() + 8);
  return Output{kIv, block, 0, static_cast<uint32_t>(kBlockLen), kParent};
}

// Hashes one chunk (1 to 1024 bytes; 0 only for the empty input) and returns
// the output of its last block.
Output chunk_output(const uint8_t* bytes, size_t len, uint64_t chunk_counter) {
  Words8 cv = kIv;
  size_t blocks = len == 0 ? 1 : (len + kBlockLen - 1) / kBlockLen;
  for (size_t b = 0; b + 1 < blocks; ++b) {
    uint32_t flags = b == 0 ? kChunkStart : 0;
    cv = first_8(compress(cv, load_block(bytes + b * kBlockLen, kBlockLen), chunk_counter,
                          static_cast<uint32_t>(kBlockLen), flags));
  }
  size_t last_off = (blocks - 1) * kBlockLen;
  size_t last_len = len - last_off;
  uint32_t flags = kChunkEnd | (blocks == 1 ? kChunkStart : 0);
  return Output{cv, load_block(bytes + last_off, last_len), chunk_counter,
                static_cast<uint32_t>(last_len), flags};
}

}  // namespace

Digest hash(std::span<const uint8_t> input) {
  const uint8_t* data = input.data();
  size_t len = input.size();
  size_t chunks = len == 0 ? 1 : (len + kChunkLen - 1) / kChunkLen;

  // Every chunk but the last is finished into the tree at once; a chunk is
  // merged with its left neighbours as soon as the total count says the
  // subtree is complete (the count of trailing zero bits of the chunk total).
  std::vector<Words8> stack;
  for (size_t c = 0; c + 1 < chunks; ++c) {
    Words8 cv = chunk_output(data + c * kChunkLen, kChunkLen, c).chaining_value();
    uint64_t total = c + 1;
    while ((total & 1) == 0) {
      cv = parent_output(stack.back(), cv).chaining_value();
      stack.pop_back();
      total >>= 1;
    }
    stack.push_back(cv);
  }
  size_t last_off = (chunks - 1) * kChunkLen;
  Output out = chunk_output(data + last_off, len - last_off, chunks - 1);
  while (!stack.empty()) {
    out = parent_output(stack.back(), out.chaining_value());
    stack.pop_back();
  }
  return out.root_bytes();
}

std::string to_hex(const Digest& digest) { return crypto::to_hex(digest); }

}  // namespace quorbindb::blake3
