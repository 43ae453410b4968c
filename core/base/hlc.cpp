/*
 * Encodes clock stamps as 16 big-endian bytes and advances a per-node hybrid clock on local events
 * and received stamps. Both tick_at and recv_at derive the new stamp from last_ through next_after
 * or a later physical time, so returned stamps move forward. last_ is the only state carried
 * between calls.
 */
#include "core/base/hlc.h"

#include <algorithm>
#include <limits>
#include <string>

#include "core/time.h"

namespace quorbindb {

std::array<uint8_t, 16> HlcTimestamp::to_bytes() const {
  std::array<uint8_t, 16> out{};
  // The field order physical, logical, node matches the member order that the defaulted <=>
  // compares, so the bytewise order of the stored form equals stamp order.
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(physical_ms >> (56 - 8 * i));
  for (int i = 0; i < 4; ++i) out[8 + i] = static_cast<uint8_t>(logical >> (24 - 8 * i));
  for (int i = 0; i < 4; ++i) out[12 + i] = static_cast<uint8_t>(node >> (24 - 8 * i));
  return out;
}

std::optional<HlcTimestamp> HlcTimestamp::from_bytes(std::span<const uint8_t> bytes) {
  if (bytes.size() != 16) return std::nullopt;
  HlcTimestamp ts;
  for (int i = 0; i < 8; ++i) ts.physical_ms = (ts.physical_ms << 8) | bytes[i];
  for (int i = 0; i < 4; ++i) ts.logical = (ts.logical << 8) | bytes[8 + i];
  for (int i = 0; i < 4; ++i) ts.node = (ts.node << 8) | bytes[12 + i];
  return ts;
}

namespace {

// The stamp after (physical_ms, logical) on one physical time: the counter
// moves on, or at its largest value the physical part does instead.
HlcTimestamp next_after(uint64_t physical_ms, uint32_t logical, uint32_t node) {
  if (logical == std::numeric_limits<uint32_t>::max()) return {physical_ms + 1, 0, node};
  return {physical_ms, logical + 1, node};
}

}  // namespace

uint64_t HLC::ahead_by(const HlcTimestamp& remote, uint64_t now_ms) {
  // The check comes before the subtraction, since the unsigned difference would wrap for a stamp
  // behind the clock.
  return remote.physical_ms > now_ms ? remote.physical_ms - now_ms : 0;
}

HlcTimestamp HLC::tick() { return tick_at(time::now_millis()); }

HlcTimestamp HLC::tick_at(uint64_t now_ms) {
  // A wall clock that has not moved past last_, or has gone back, only advances the counter. Last
  // {1000, 5} at now 1000 or 900 gives {1000, 6}, and at 1001 it gives {1001, 0}.
  if (last_.physical_ms >= now_ms) {
    last_ = next_after(last_.physical_ms, last_.logical, node_id_);
  } else {
    last_ = {now_ms, 0, node_id_};
  }
  return last_;
}

Result<HlcTimestamp> HLC::recv(const HlcTimestamp& remote) {
  return recv_at(remote, time::now_millis());
}

Result<HlcTimestamp> HLC::recv_at(const HlcTimestamp& remote, uint64_t now_ms) {
  if (too_far_ahead(remote, now_ms)) {
    return QuorbinDbError::invalid_hlc("remote stamp is " +
                                       std::to_string(ahead_by(remote, now_ms)) +
                                       " ms ahead of the local clock (at most " +
                                       std::to_string(kMaxAheadMs) + ")");
  }
  // The new physical part is the latest of the three clocks, and the counter continues from
  // whichever stamps share it. Last {1000, 3}, remote {1000, 7} and now 990 give {1000, 8}; with
  // now 1005 the result is {1005, 0}.
  const uint64_t physical = std::max({now_ms, last_.physical_ms, remote.physical_ms});
  const bool last_on_it = last_.physical_ms == physical;
  const bool remote_on_it = remote.physical_ms == physical;
  if (last_on_it && remote_on_it) {
    last_ = next_after(physical, std::max(last_.logical, remote.logical), node_id_);
  } else if (last_on_it) {
    last_ = next_after(physical, last_.logical, node_id_);
  } else if (remote_on_it) {
    last_ = next_after(physical, remote.logical, node_id_);
  } else {
    last_ = {physical, 0, node_id_};
  }
  return last_;
}

void HLC::advance_to(const HlcTimestamp& stamp) {
  // The comparison includes node, so an equal time and counter from another node can still move
  // last_.
  if (stamp > last_) last_ = stamp;
}

}  // namespace quorbindb
