/*
 * Hashes an embedding's bytes with BLAKE3 in the stored little-endian f32 layout, and computes
 * cosine similarity with the shared dot and sum-of-squares kernels; the two functions share no
 * state.
 */
#include "core/vector/vector_math.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "core/platform/blake3.h"
#include "core/vector/distance.h"

namespace quorbindb {

namespace engine {

std::vector<uint8_t> embedding_hash(std::span<const float> embedding) {
  std::vector<uint8_t> bytes(embedding.size() * sizeof(float));
  if constexpr (std::endian::native == std::endian::little) {
    // On a little-endian host the floats in memory already have the stored byte order, so one copy
    // is enough; an empty embedding skips the copy and hashes zero bytes.
    if (!bytes.empty()) std::memcpy(bytes.data(), embedding.data(), bytes.size());
  } else {
    for (size_t i = 0; i < embedding.size(); ++i) {
      uint32_t bits = std::bit_cast<uint32_t>(embedding[i]);
      for (size_t b = 0; b < 4; ++b) bytes[4 * i + b] = static_cast<uint8_t>(bits >> (8 * b));
    }
  }
  blake3::Digest digest = blake3::hash(bytes);
  return std::vector<uint8_t>(digest.begin(), digest.end());
}

}  // namespace engine

namespace consolidate {

double cosine_similarity(std::span<const float> a, std::span<const float> b) {
  double dot = kernels::dot(a.data(), b.data(), std::min(a.size(), b.size()));
  double na = kernels::sum_squares(a.data(), a.size());
  double nb = kernels::sum_squares(b.data(), b.size());
  // A zero norm returns 0.0 instead of dividing by zero.
  if (na == 0.0 || nb == 0.0) return 0.0;
  return dot / (std::sqrt(na) * std::sqrt(nb));
}

}  // namespace consolidate

}  // namespace quorbindb
