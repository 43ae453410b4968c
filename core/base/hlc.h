// Hybrid logical clock: wall-clock milliseconds, a logical counter and the
// issuing node. The 16-byte big-endian stored form sorts bytewise in clock order.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <span>

#include "core/error/result.h"

namespace quorbindb {

struct HlcTimestamp {
  uint64_t physical_ms = 0;
  uint32_t logical = 0;
  uint32_t node = 0;

  auto operator<=>(const HlcTimestamp&) const = default;

  std::array<uint8_t, 16> to_bytes() const;
  // Exactly 16 bytes decode; any other length is no timestamp.
  static std::optional<HlcTimestamp> from_bytes(std::span<const uint8_t> bytes);
};

// Where the logical counter would pass its largest value, the physical part
// moves on one millisecond and the counter restarts, so stamps keep growing.
class HLC {
 public:
  // How far a remote stamp may run ahead of the local wall clock. Merging one
  // further ahead would carry this clock, and every peer it talks to, into
  // the future for good.
  static constexpr uint64_t kMaxAheadMs = 5 * 60 * 1000;

  explicit HLC(uint32_t node_id) : node_id_(node_id) {}

  // Milliseconds by which `remote` runs ahead of `now_ms` (0 when it does not).
  static uint64_t ahead_by(const HlcTimestamp& remote, uint64_t now_ms);
  static bool too_far_ahead(const HlcTimestamp& remote, uint64_t now_ms) {
    return ahead_by(remote, now_ms) > kMaxAheadMs;
  }

  // A local event.
  HlcTimestamp tick();
  HlcTimestamp tick_at(uint64_t now_ms);
  // Receipt of a remote stamp. One too far ahead is refused (InvalidHlc) and
  // leaves the clock as it was.
  Result<HlcTimestamp> recv(const HlcTimestamp& remote);
  Result<HlcTimestamp> recv_at(const HlcTimestamp& remote, uint64_t now_ms);

  // Moves `last` forward to `stamp` when it is later (never backwards): a
  // reopened engine continues after the stamps it already wrote.
  void advance_to(const HlcTimestamp& stamp);

  const HlcTimestamp& last() const { return last_; }
  uint32_t node_id() const { return node_id_; }

 private:
  HlcTimestamp last_{};
  uint32_t node_id_;
};

}  // namespace quorbindb
