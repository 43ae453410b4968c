#include "core/id.h"

#include <pthread.h>

#include <array>
#include <chrono>
#include <cstring>
#include <mutex>

#include "core/platform/crypto.h"

namespace quorbindb::id {

namespace {
// One generator for the whole process: ids from concurrent engines still sort.
// Random bits come from a pool refilled from the secure source a few hundred
// bytes at a time: one draw per id cost more than the rest of making it. A
// forked child empties its copy, so parent and child never share bits.
struct Generator {
  static constexpr size_t kRandomPerId = 10;  // bytes 6..15 of the UUID

  std::mutex mutex;
  uint64_t last_ms = 0;
  uint16_t counter = 0;  // 12 bits used (rand_a), random start each millisecond
  std::array<uint8_t, 40 * kRandomPerId> pool{};
  size_t pool_left = 0;

  // Under `mutex`: the next id's random bytes.
  void take_random(uint8_t* out) {
    if (pool_left < kRandomPerId) {
      crypto::random_bytes(pool);
      pool_left = pool.size();
    }
    pool_left -= kRandomPerId;
    std::memcpy(out, pool.data() + pool_left, kRandomPerId);
    std::memset(pool.data() + pool_left, 0, kRandomPerId);
  }
};
Generator& generator() {
  static Generator* g = [] {
    static Generator instance;
    pthread_atfork(nullptr, nullptr, [] { generator().pool_left = 0; });
    return &instance;
  }();
  return *g;
}
}  // namespace

std::string new_id() {
  uint8_t bytes[16] = {};
  uint64_t ms = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
  uint16_t seq;
  {
    Generator& g = generator();
    std::lock_guard lock(g.mutex);
    g.take_random(bytes + 6);
    if (ms > g.last_ms) {
      g.last_ms = ms;
      g.counter = static_cast<uint16_t>(((bytes[6] << 8) | bytes[7]) & 0x07ff);
    } else {
      // Same (or earlier) millisecond: keep the last time, count up; on
      // overflow borrow the next millisecond.
      ms = g.last_ms;
      if (++g.counter > 0x0fff) {
        g.last_ms = ++ms;
        g.counter = 0;
      }
    }
    seq = g.counter;
  }
  bytes[0] = static_cast<uint8_t>(ms >> 40);
  bytes[1] = static_cast<uint8_t>(ms >> 32);
  bytes[2] = static_cast<uint8_t>(ms >> 24);
  bytes[3] = static_cast<uint8_t>(ms >> 16);
  bytes[4] = static_cast<uint8_t>(ms >> 8);
  bytes[5] = static_cast<uint8_t>(ms);
  bytes[6] = static_cast<uint8_t>(0x70 | ((seq >> 8) & 0x0f));
  bytes[7] = static_cast<uint8_t>(seq);
  bytes[8] = static_cast<uint8_t>(0x80 | (bytes[8] & 0x3f));

  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 15];
  }
  return out;
}

}  // namespace quorbindb::id
