/*
 * Reads the system clock as nanoseconds since the Unix epoch and splits them into whole seconds
 * and a sub-second remainder before converting.
 */
#include "core/time.h"

#include <chrono>

namespace quorbindb::time {

double now_secs() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  // A nanosecond count this large exceeds a double's 53-bit mantissa, so seconds and remainder are
  // converted apart to keep sub-second precision.
  const int64_t secs = ns / 1'000'000'000;
  const int64_t sub = ns % 1'000'000'000;
  return static_cast<double>(secs) + static_cast<double>(sub) / 1e9;
}

uint64_t now_millis() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  // E.g. 1'500'123'456 ns gives 1 * 1000 + 500 = 1500 ms.
  return static_cast<uint64_t>(ns / 1'000'000'000) * 1000 +
         static_cast<uint64_t>(ns % 1'000'000'000) / 1'000'000;
}

}  // namespace quorbindb::time
