#include "core/platform/number_text.h"

#include <charconv>

namespace quorbindb::number_text {

namespace {

// The largest finite double has 309 integer digits and the smallest
// subnormal needs 324 places after the point in fixed notation; sign and
// point come on top.
constexpr size_t kFixedRoom = 330;

}  // namespace

std::string fixed(double value, int decimals) {
  if (decimals < 0) decimals = 0;
  std::string out(kFixedRoom + static_cast<size_t>(decimals), '\0');
  // With a precision, to_chars writes exactly what printf's "%.*f" writes.
  auto [end, ec] = std::to_chars(out.data(), out.data() + out.size(), value,
                                 std::chars_format::fixed, decimals);
  out.resize(ec == std::errc() ? static_cast<size_t>(end - out.data()) : 0);
  return out;
}

std::string shortest_fixed(double value) {
  std::string out(kFixedRoom + 24, '\0');
  auto [end, ec] =
      std::to_chars(out.data(), out.data() + out.size(), value, std::chars_format::fixed);
  out.resize(ec == std::errc() ? static_cast<size_t>(end - out.data()) : 0);
  return out;
}

}  // namespace quorbindb::number_text
