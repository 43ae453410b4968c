#include "tests/cpp/fault_malloc.h"

namespace quorbindb::testing {

namespace {

FaultAllocator* owner(void* app_data) { return static_cast<FaultAllocator*>(app_data); }

// The methods SQLite calls; pAppData of ours is the allocator object.
FaultAllocator* g_allocator = nullptr;

void* fault_malloc(int size) {
  if (g_allocator->fail_now()) return nullptr;
  return g_allocator->base().xMalloc(size);
}
void fault_free(void* p) { g_allocator->base().xFree(p); }
void* fault_realloc(void* p, int size) {
  if (g_allocator->fail_now()) return nullptr;
  return g_allocator->base().xRealloc(p, size);
}
int fault_size(void* p) { return g_allocator->base().xSize(p); }
int fault_roundup(int size) { return g_allocator->base().xRoundup(size); }
int fault_init(void* app_data) {
  const sqlite3_mem_methods& base = owner(app_data)->base();
  return base.xInit(base.pAppData);
}
void fault_shutdown(void* app_data) {
  const sqlite3_mem_methods& base = owner(app_data)->base();
  base.xShutdown(base.pAppData);
}

}  // namespace

bool FaultAllocator::install() {
  if (sqlite3_config(SQLITE_CONFIG_GETMALLOC, &base_) != SQLITE_OK) return false;
  g_allocator = this;
  const sqlite3_mem_methods ours = {fault_malloc,  fault_free,     fault_realloc, fault_size,
                                    fault_roundup, fault_init,     fault_shutdown, this};
  if (sqlite3_config(SQLITE_CONFIG_MALLOC, &ours) != SQLITE_OK) {
    g_allocator = nullptr;
    return false;
  }
  return true;
}

void FaultAllocator::arm(uint64_t n) {
  armed_ = false;
  target_ = n;
  counted_ = 0;
  fired_ = false;
  armed_ = true;
}

void FaultAllocator::disarm() { armed_ = false; }

bool FaultAllocator::fail_now() {
  if (!armed_ || fired_) return false;
  if (++counted_ != target_) return false;
  return !fired_.exchange(true);
}

namespace {
// Test-only process state: SQLite's allocator hooks are plain functions, and
// SQLite must be given them before it starts, which is while the binary loads.
FaultAllocator g_instance;
const bool g_installed = g_instance.install();
}  // namespace

FaultAllocator* FaultAllocator::installed() { return g_installed ? &g_instance : nullptr; }

}  // namespace quorbindb::testing
