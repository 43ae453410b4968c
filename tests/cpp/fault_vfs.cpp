/*
 * Wraps the platform's default SQLite VFS so that each file opened through it is one block holding
 * a FaultFile header followed by the platform's own file handle. Every file method forwards to
 * that inner handle. Reads, writes, truncates, syncs, shared-memory maps and shared-memory lock
 * requests first ask FaultVfs::on_call whether to fail. arm() resets the target and the counter,
 * and on_call counts only the calls that the armed kind admits, returning the chosen error once,
 * on the n-th of them. The constructor registers the wrapper as the default VFS, and the
 * destructor puts the platform's VFS back as default.
 */
#include "tests/cpp/fault_vfs.h"

#include <cstddef>
#include <stdexcept>

namespace quorbindb::testing {

namespace {

// The name the constructor registers this VFS under, through zName.
constexpr const char* kVfsName = "quorbindb-fault";

// Our file handle; the platform VFS's handle follows it in the same block.
struct FaultFile {
  // Must stay the first member, so that the sqlite3_file* SQLite hands back can be reinterpreted
  // as a FaultFile* by as_fault, and so that SQLite reads our pMethods from it.
  sqlite3_file base;
  FaultVfs* owner;
  // Points just past this struct inside the same block SQLite allocated; vfs_open sets it.
  sqlite3_file* real;
};

FaultFile* as_fault(sqlite3_file* file) { return reinterpret_cast<FaultFile*>(file); }
sqlite3_file* real_of(sqlite3_file* file) { return as_fault(file)->real; }

// The inner handle is closed only when the platform's open gave it methods; a handle that never
// opened has nothing to close.
int file_close(sqlite3_file* f) {
  sqlite3_file* real = real_of(f);
  return real->pMethods ? real->pMethods->xClose(real) : SQLITE_OK;
}
int file_read(sqlite3_file* f, void* buf, int amount, sqlite3_int64 offset) {
  // The fault check runs before the real read, so a failed read never touches the file or buf.
  if (int rc = as_fault(f)->owner->on_call(SQLITE_IOERR_READ, CallClass::Read); rc != SQLITE_OK) return rc;
  sqlite3_file* real = real_of(f);
  return real->pMethods->xRead(real, buf, amount, offset);
}
int file_write(sqlite3_file* f, const void* buf, int amount, sqlite3_int64 offset) {
  if (int rc = as_fault(f)->owner->on_call(SQLITE_IOERR_WRITE, CallClass::Write); rc != SQLITE_OK) return rc;
  sqlite3_file* real = real_of(f);
  return real->pMethods->xWrite(real, buf, amount, offset);
}
int file_truncate(sqlite3_file* f, sqlite3_int64 size) {
  // Truncates count in the Write class, so both IoError and DiskFull can fail them.
  if (int rc = as_fault(f)->owner->on_call(SQLITE_IOERR_TRUNCATE, CallClass::Write); rc != SQLITE_OK) return rc;
  sqlite3_file* real = real_of(f);
  return real->pMethods->xTruncate(real, size);
}
// Counted like any sync, but never reaches the disk: the tests simulate no
// power loss, and thousands of rounds of real syncs would cost minutes.
int file_sync(sqlite3_file* f, int) {
  // Returns on_call's code as the sync result: SQLITE_OK unless this is the armed call.
  return as_fault(f)->owner->on_call(SQLITE_IOERR_FSYNC, CallClass::Sync);
}
int file_size(sqlite3_file* f, sqlite3_int64* size) {
  sqlite3_file* real = real_of(f);
  return real->pMethods->xFileSize(real, size);
}
int file_lock(sqlite3_file* f, int level) {
  sqlite3_file* real = real_of(f);
  return real->pMethods->xLock(real, level);
}
int file_unlock(sqlite3_file* f, int level) {
  sqlite3_file* real = real_of(f);
  return real->pMethods->xUnlock(real, level);
}
int file_check_reserved(sqlite3_file* f, int* out) {
  sqlite3_file* real = real_of(f);
  return real->pMethods->xCheckReservedLock(real, out);
}
int file_control(sqlite3_file* f, int op, void* arg) {
  sqlite3_file* real = real_of(f);
  return real->pMethods->xFileControl(real, op, arg);
}
int file_sector_size(sqlite3_file* f) {
  sqlite3_file* real = real_of(f);
  return real->pMethods->xSectorSize(real);
}
int file_device_characteristics(sqlite3_file* f) {
  sqlite3_file* real = real_of(f);
  return real->pMethods->xDeviceCharacteristics(real);
}
int file_shm_map(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
  // On failure the out pointer is cleared, so SQLite sees no mapped region.
  if (int rc = as_fault(f)->owner->on_call(SQLITE_IOERR_SHMMAP, CallClass::SharedMemory);
      rc != SQLITE_OK) {
    *out = nullptr;
    return rc;
  }
  sqlite3_file* real = real_of(f);
  return real->pMethods->xShmMap(real, region, size, extend, out);
}
int file_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
  // Only taking a lock can fail; SQLite does not look at what an unlock returns.
  if (flags & SQLITE_SHM_LOCK) {
    if (int rc = as_fault(f)->owner->on_call(SQLITE_IOERR_SHMLOCK, CallClass::SharedMemory);
        rc != SQLITE_OK) {
      return rc;
    }
  }
  sqlite3_file* real = real_of(f);
  return real->pMethods->xShmLock(real, offset, n, flags);
}
void file_shm_barrier(sqlite3_file* f) {
  sqlite3_file* real = real_of(f);
  real->pMethods->xShmBarrier(real);
}
int file_shm_unmap(sqlite3_file* f, int delete_flag) {
  sqlite3_file* real = real_of(f);
  return real->pMethods->xShmUnmap(real, delete_flag);
}
// Memory-mapped reads would bypass xRead; refusing them keeps every read counted.
int file_fetch(sqlite3_file*, sqlite3_int64, int, void** out) {
  *out = nullptr;
  return SQLITE_OK;
}
int file_unfetch(sqlite3_file* f, sqlite3_int64 offset, void* page) {
  sqlite3_file* real = real_of(f);
  return real->pMethods->xUnfetch(real, offset, page);
}

// Version 3 of the method table is needed to carry the shared-memory and fetch methods. The
// initialization is positional, so the order must match sqlite3_io_methods exactly.
constexpr sqlite3_io_methods kFileMethods = {
    3,
    file_close,
    file_read,
    file_write,
    file_truncate,
    file_sync,
    file_size,
    file_lock,
    file_unlock,
    file_check_reserved,
    file_control,
    file_sector_size,
    file_device_characteristics,
    file_shm_map,
    file_shm_lock,
    file_shm_barrier,
    file_shm_unmap,
    file_fetch,
    file_unfetch,
};

FaultVfs* owner_of(sqlite3_vfs* vfs) { return static_cast<FaultVfs*>(vfs->pAppData); }
sqlite3_vfs* base_of(sqlite3_vfs* vfs) { return owner_of(vfs)->base(); }

int vfs_open(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* out_flags) {
  auto* ours = as_fault(file);
  // Cleared first: if the platform open fails without setting methods, SQLite sees none on our
  // handle either and never calls our close.
  ours->base.pMethods = nullptr;
  ours->owner = owner_of(vfs);
  // The inner handle starts right after our header. On a 64-bit build FaultFile is 24 bytes, so
  // real is file + 24, and szOsFile in the constructor reserves 24 plus the platform's size.
  ours->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + sizeof(FaultFile));
  sqlite3_vfs* base = base_of(vfs);
  int rc = base->xOpen(base, name, ours->real, flags, out_flags);
  // A failed open may still leave methods to close with; ours are set only
  // when the platform's are.
  if (ours->real->pMethods) ours->base.pMethods = &kFileMethods;
  return rc;
}
int vfs_delete(sqlite3_vfs* vfs, const char* name, int) {
  sqlite3_vfs* base = base_of(vfs);
  return base->xDelete(base, name, 0);
}
int vfs_access(sqlite3_vfs* vfs, const char* name, int flags, int* out) {
  sqlite3_vfs* base = base_of(vfs);
  return base->xAccess(base, name, flags, out);
}
int vfs_full_pathname(sqlite3_vfs* vfs, const char* name, int n, char* out) {
  sqlite3_vfs* base = base_of(vfs);
  return base->xFullPathname(base, name, n, out);
}
void* vfs_dl_open(sqlite3_vfs* vfs, const char* name) {
  sqlite3_vfs* base = base_of(vfs);
  return base->xDlOpen(base, name);
}
void vfs_dl_error(sqlite3_vfs* vfs, int n, char* out) {
  sqlite3_vfs* base = base_of(vfs);
  base->xDlError(base, n, out);
}
void (*vfs_dl_sym(sqlite3_vfs* vfs, void* handle, const char* symbol))(void) {
  sqlite3_vfs* base = base_of(vfs);
  return base->xDlSym(base, handle, symbol);
}
void vfs_dl_close(sqlite3_vfs* vfs, void* handle) {
  sqlite3_vfs* base = base_of(vfs);
  base->xDlClose(base, handle);
}
int vfs_randomness(sqlite3_vfs* vfs, int n, char* out) {
  sqlite3_vfs* base = base_of(vfs);
  return base->xRandomness(base, n, out);
}
int vfs_sleep(sqlite3_vfs* vfs, int micros) {
  sqlite3_vfs* base = base_of(vfs);
  return base->xSleep(base, micros);
}
int vfs_current_time(sqlite3_vfs* vfs, double* out) {
  sqlite3_vfs* base = base_of(vfs);
  return base->xCurrentTime(base, out);
}
int vfs_get_last_error(sqlite3_vfs* vfs, int n, char* out) {
  sqlite3_vfs* base = base_of(vfs);
  return base->xGetLastError(base, n, out);
}
int vfs_current_time_int64(sqlite3_vfs* vfs, sqlite3_int64* out) {
  sqlite3_vfs* base = base_of(vfs);
  return base->xCurrentTimeInt64(base, out);
}

}  // namespace

FaultVfs::FaultVfs() {
  base_ = sqlite3_vfs_find(nullptr);
  if (!base_) throw std::runtime_error("no default SQLite VFS");
  // Version 2 ends with xCurrentTimeInt64, the last method set here; the version 3 system-call
  // methods are left unset.
  vfs_.iVersion = 2;
  // Each file block SQLite allocates must hold our header and the platform's handle together;
  // vfs_open relies on this layout.
  vfs_.szOsFile = static_cast<int>(sizeof(FaultFile)) + base_->szOsFile;
  vfs_.mxPathname = base_->mxPathname;
  vfs_.zName = kVfsName;
  // The static callbacks recover this object from pAppData through owner_of.
  vfs_.pAppData = this;
  vfs_.xOpen = vfs_open;
  vfs_.xDelete = vfs_delete;
  vfs_.xAccess = vfs_access;
  vfs_.xFullPathname = vfs_full_pathname;
  vfs_.xDlOpen = vfs_dl_open;
  vfs_.xDlError = vfs_dl_error;
  vfs_.xDlSym = vfs_dl_sym;
  vfs_.xDlClose = vfs_dl_close;
  vfs_.xRandomness = vfs_randomness;
  vfs_.xSleep = vfs_sleep;
  vfs_.xCurrentTime = vfs_current_time;
  vfs_.xGetLastError = vfs_get_last_error;
  vfs_.xCurrentTimeInt64 = vfs_current_time_int64;
  // Passing 1 makes this VFS the default, so an engine opening a database without naming a VFS
  // goes through it.
  if (sqlite3_vfs_register(&vfs_, 1) != SQLITE_OK) {
    throw std::runtime_error("cannot register the fault VFS");
  }
}

FaultVfs::~FaultVfs() {
  sqlite3_vfs_unregister(&vfs_);
  // Unregistering the default leaves the next one in the list as default;
  // put the platform's back explicitly.
  sqlite3_vfs_register(base_, 1);
}

void FaultVfs::arm(FaultKind kind, uint64_t n) {
  // armed_ is dropped before the reset and raised only after target and counters are set, so I/O
  // on another connection never counts against a half-reset state.
  armed_ = false;
  kind_ = kind;
  target_ = n;
  counted_ = 0;
  fired_ = false;
  armed_ = true;
}

void FaultVfs::disarm() { armed_ = false; }

namespace {
// Decides which call classes count toward the target for each kind. OutOfMemory admits none, so a
// VFS armed with it never fires.
bool counts(FaultKind kind, CallClass call) {
  switch (kind) {
    case FaultKind::IoError: return call != CallClass::SharedMemory;
    case FaultKind::DiskFull: return call == CallClass::Write;
    case FaultKind::SharedMemory: return call == CallClass::SharedMemory;
    case FaultKind::OutOfMemory: return false;
  }
  return false;
}
}  // namespace

// Worked example for arm(DiskFull, 2): a read is not counted and passes. The first write makes the
// count 1 and passes. The second write makes it 2 and returns SQLITE_FULL. Every later call passes
// because fired_ is set.
int FaultVfs::on_call(int io_error_code, CallClass call) {
  if (!armed_ || fired_) return SQLITE_OK;
  if (!counts(kind_, call)) return SQLITE_OK;
  if (++counted_ != target_) return SQLITE_OK;
  // The exchange lets only one caller deliver the fault, even if another has already passed the
  // fired_ check at the top.
  if (fired_.exchange(true)) return SQLITE_OK;
  return kind_ == FaultKind::DiskFull ? SQLITE_FULL : io_error_code;
}

}  // namespace quorbindb::testing
