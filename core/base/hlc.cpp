#include "core/base/hlc.h"

#include <algorithm>

#include "core/time.h"

namespace quorbindb {

std::array<uint8_t, 16> HlcTimestamp::to_bytes() const {
  std::array<uint8_t, 16> out{};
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

HlcTimestamp HLC::tick() { return tick_at(time::now_millis()); }

HlcTimestamp HLC::tick_at(uint64_t now_ms) {
  HlcTimestamp next;
  next.physical_ms = std::max(last_.physical_ms, now_ms);
  next.logical = last_.physical_ms >= now_ms ? last_.logical + 1 : 0;
  next.node = node_id_;
  last_ = next;
  return next;
}

HlcTimestamp HLC::recv(const HlcTimestamp& remote) { return recv_at(remote, time::now_millis()); }

HlcTimestamp HLC::recv_at(const HlcTimestamp& remote, uint64_t now_ms) {
  HlcTimestamp next;
  next.physical_ms = std::max({now_ms, last_.physical_ms, remote.physical_ms});
  if (next.physical_ms == last_.physical_ms && next.physical_ms == remote.physical_ms) {
    next.logical = std::max(last_.logical, remote.logical) + 1;
  } else if (next.physical_ms == last_.physical_ms) {
    next.logical = last_.logical + 1;
  } else if (next.physical_ms == remote.physical_ms) {
    next.logical = remote.logical + 1;
  } else {
    next.logical = 0;
  }
  next.node = node_id_;
  last_ = next;
  return next;
}

void HLC::advance_to(const HlcTimestamp& stamp) {
  if (stamp > last_) last_ = stamp;
}

}  // namespace quorbindb
