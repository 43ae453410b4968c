// Embedding byte forms: little-endian f32 values with no header (hot tier and
// hashing); the cold tier stores one zstd frame of those bytes.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/error/result.h"

namespace quorbindb::embedding_codec {

std::vector<uint8_t> serialize_f32(std::span<const float> vector);
// Trailing bytes that do not make a whole float are ignored.
std::vector<float> deserialize_f32(std::span<const uint8_t> bytes);

}  // namespace quorbindb::embedding_codec

namespace quorbindb::compression {

// One zstd frame, level 3, no dictionary.
Result<std::vector<uint8_t>> compress_embedding(std::span<const float> vector);
Result<std::vector<float>> decompress_embedding(std::span<const uint8_t> bytes);

}  // namespace quorbindb::compression
