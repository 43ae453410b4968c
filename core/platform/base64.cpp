/*
 * Converts bytes to standard padded base64 and back, and decode accepts only the exact text that
 * encode would write. encode packs each group of 3 input bytes into a 24-bit number and writes it
 * as four 6-bit symbols. decode rebuilds that number from four symbols using a reverse table built
 * at compile time. It then checks where padding sits and that the bits left over are zero.
 */
#include "core/platform/base64.h"

#include <array>

namespace quorbindb::base64 {

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Every byte maps to -1 except the 64 alphabet characters, which map to their index. One lookup
// therefore both checks a symbol and gives its value.
constexpr std::array<int8_t, 256> make_reverse() {
  std::array<int8_t, 256> table{};
  for (auto& v : table) v = -1;
  for (int i = 0; i < 64; ++i) table[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
  return table;
}
constexpr auto kReverse = make_reverse();
}  // namespace

std::string encode(std::span<const uint8_t> bytes) {
  std::string out;
  // Each started group of 3 bytes yields 4 characters: 4 bytes reserve (4+2)/3*4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t n = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  // One leftover byte becomes 2 symbols plus "==", and two leftover bytes become 3 symbols plus
  // "=".
  size_t rest = bytes.size() - i;
  if (rest == 1) {
    uint32_t n = uint32_t{bytes[i]} << 16;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    uint32_t n = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

std::variant<std::vector<uint8_t>, DecodeError> decode(std::string_view text) {
  if (text.size() % 4 != 0) {
    return DecodeError{"invalid length " + std::to_string(text.size())};
  }
  std::vector<uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    // Only the final quartet may contain '=', and only at position 2 or 3.
    const bool last = i + 4 == text.size();
    int pad = 0;
    uint32_t n = 0;
    for (size_t j = 0; j < 4; ++j) {
      const char c = text[i + j];
      if (c == '=' && last && j >= 2) {
        // Padding only at the very end, and nothing but padding after it.
        if (j == 2 && text[i + 3] != '=') {
          return DecodeError{"invalid padding at offset " + std::to_string(i + j)};
        }
        ++pad;
        // A padding symbol still shifts n by 6, so the decoded bytes keep fixed positions. Once
        // pad is nonzero, any later real symbol fails the check below.
        n <<= 6;
        continue;
      }
      const int8_t v = kReverse[static_cast<uint8_t>(c)];
      if (v < 0 || pad > 0) {
        return DecodeError{"invalid byte " + std::to_string(static_cast<uint8_t>(c)) +
                           " at offset " + std::to_string(i + j)};
      }
      n = (n << 6) | static_cast<uint32_t>(v);
    }
    out.push_back(static_cast<uint8_t>(n >> 16));
    if (pad < 2) out.push_back(static_cast<uint8_t>(n >> 8));
    if (pad < 1) out.push_back(static_cast<uint8_t>(n));
    // Canonical form: the bits dropped by padding must be zero.
    if ((pad == 1 && (n & 0xff) != 0) || (pad == 2 && (n & 0xffff) != 0)) {
      return DecodeError{"invalid last symbol at offset " + std::to_string(i + 3 - pad)};
    }
  }
  return out;
}

}  // namespace quorbindb::base64
