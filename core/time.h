// Wall-clock time as the engine writes it.
#pragma once

#include <cstdint>

namespace quorbindb::time {

// Unix seconds with the sub-second part, as a 64-bit float.
double now_secs();
// Unix milliseconds (sub-millisecond part dropped).
uint64_t now_millis();

}  // namespace quorbindb::time
