// A SQLite VFS for tests that passes every call to the platform's VFS and,
// once armed, fails the N-th read, write, sync or truncate of a file, or the
// N-th shared-memory map or lock, with a chosen error (syncs are counted,
// then skipped). Registered as the default
// VFS for as long as it lives, so an engine opened meanwhile reads and writes
// through it.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <cstdint>

namespace quorbindb::testing {

enum class FaultKind {
  IoError,       // reads, writes, syncs and truncates fail with SQLITE_IOERR_*
  DiskFull,      // writes and truncates fail with SQLITE_FULL
  SharedMemory,  // maps and lock requests of the WAL index fail with SQLITE_IOERR_SHM*
  OutOfMemory,   // not the VFS's: allocations fail (FaultAllocator)
};

// The classes of calls the VFS counts.
enum class CallClass { Read, Write, Sync, SharedMemory };

class FaultVfs {
 public:
  FaultVfs();
  ~FaultVfs();
  FaultVfs(const FaultVfs&) = delete;
  FaultVfs& operator=(const FaultVfs&) = delete;

  // Fails the n-th counted call from now on (1 = the next one), once.
  void arm(FaultKind kind, uint64_t n);
  void disarm();
  // Whether the armed fault has been delivered.
  bool fired() const { return fired_; }
  // Calls counted since arm().
  uint64_t counted() const { return counted_; }

  sqlite3_vfs* base() const { return base_; }

  // The error for a call of this class, or SQLITE_OK to let it through.
  int on_call(int io_error_code, CallClass call);

 private:
  sqlite3_vfs vfs_{};
  sqlite3_vfs* base_ = nullptr;
  // Atomic: a background connection of the engine may do I/O meanwhile.
  std::atomic<bool> armed_{false};
  std::atomic<bool> fired_{false};
  std::atomic<FaultKind> kind_{FaultKind::IoError};
  std::atomic<uint64_t> target_{0};
  std::atomic<uint64_t> counted_{0};
};

}  // namespace quorbindb::testing
