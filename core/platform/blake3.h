// BLAKE3 (unkeyed hash mode, 32-byte output), portable and without SIMD:
// the engine hashes only short inputs (embedding bytes), so clarity wins over
// the multi-chunk parallel paths.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace quorbindb::blake3 {

inline constexpr size_t kOutLen = 32;
using Digest = std::array<uint8_t, kOutLen>;

// The default-length BLAKE3 hash of `input`.
Digest hash(std::span<const uint8_t> input);

// Lowercase hex of a digest (64 characters), as b3sum prints it.
std::string to_hex(const Digest& digest);

}  // namespace quorbindb::blake3
