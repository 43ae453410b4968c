// Standard base64 (A-Z a-z 0-9 + /, "=" padding, no line breaks). The decoder
// is strict: it accepts exactly what the encoder writes.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quorbindb::base64 {

std::string encode(std::span<const uint8_t> bytes);

// The decoded bytes, or a description of the first fault.
struct DecodeError {
  std::string message;
};
std::variant<std::vector<uint8_t>, DecodeError> decode(std::string_view text);

}  // namespace quorbindb::base64
