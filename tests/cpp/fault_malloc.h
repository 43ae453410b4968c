// SQLite's allocator for tests: passes every call to the allocator SQLite
// starts with and, once armed, fails the N-th allocation or growth from then
// on (SQLite reports SQLITE_NOMEM). SQLite takes an allocator only before it
// starts, so the test binary installs this one while it loads, before any
// connection opens; disarmed, it only forwards.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <cstdint>

namespace quorbindb::testing {

class FaultAllocator {
 public:
  // The allocator of this process; null when SQLite had started before the
  // test binary could install it.
  static FaultAllocator* installed();

  // Fails the n-th allocation from now on (1 = the next one), once.
  void arm(uint64_t n);
  void disarm();
  bool fired() const { return fired_; }
  uint64_t counted() const { return counted_; }

  // Whether this allocation is the one to fail.
  bool fail_now();
  const sqlite3_mem_methods& base() const { return base_; }

  bool install();

 private:
  sqlite3_mem_methods base_{};
  std::atomic<bool> armed_{false};
  std::atomic<bool> fired_{false};
  std::atomic<uint64_t> target_{0};
  std::atomic<uint64_t> counted_{0};
};

}  // namespace quorbindb::testing
