// Hybrid logical clock: wall-clock milliseconds, a logical counter and the
// issuing node. The 16-byte big-endian stored form sorts bytewise in clock order.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <span>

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

class HLC {
 public:
  explicit HLC(uint32_t node_id) : node_id_(node_id) {}

  // A local event.
  HlcTimestamp tick();
  HlcTimestamp tick_at(uint64_t now_ms);
  // Receipt of a remote stamp.
  HlcTimestamp recv(const HlcTimestamp& remote);
  HlcTimestamp recv_at(const HlcTimestamp& remote, uint64_t now_ms);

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
