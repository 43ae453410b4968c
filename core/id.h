// Ids: UUIDv7 text (36 lowercase characters, hyphenated 8-4-4-4-12).
#pragma once

#include <string>

namespace quorbindb::id {

// A new UUIDv7. Ids made in one process sort by creation time, and within one
// millisecond by a monotonic counter, so op ids break ties in creation order.
std::string new_id();

}  // namespace quorbindb::id
