// Small vector helpers used outside the indexes: the hash of an embedding
// written to the operation log, and the cosine similarity of recall's sweeps.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace quorbindb {

namespace engine {

// The 32-byte BLAKE3 hash of the embedding as little-endian f32 bytes (the
// stored blob format).
std::vector<uint8_t> embedding_hash(std::span<const float> embedding);

}  // namespace engine

namespace consolidate {

// dot / (|a| |b|) in double, not clamped: the dot product over the common
// prefix, each norm over its whole vector; 0.0 when either norm is 0.
// Not the index distance: for non-zero vectors that is 1 minus this, clamped.
double cosine_similarity(std::span<const float> a, std::span<const float> b);

}  // namespace consolidate

}  // namespace quorbindb
