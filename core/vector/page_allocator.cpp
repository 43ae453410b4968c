#include "core/vector/page_allocator.h"

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace quorbindb::page_memory {

namespace {

constexpr size_t kHugePage = size_t{1} << 21;
constexpr std::align_val_t kLine{64};
constexpr std::align_val_t kHuge{kHugePage};

bool is_large(size_t bytes) { return bytes >= kHugePage; }

}  // namespace

void* allocate(size_t bytes) {
  if (!is_large(bytes)) return ::operator new(bytes, kLine);
  // Whole huge pages, so that the advice covers the block's last bytes too.
  const size_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
  void* p = ::operator new(rounded, kHuge);
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  // Only advice: refused or ignored, the memory works the same.
  (void)madvise(p, rounded, MADV_HUGEPAGE);
#endif
  return p;
}

void deallocate(void* p, size_t bytes) noexcept {
  ::operator delete(p, is_large(bytes) ? kHuge : kLine);
}

}  // namespace quorbindb::page_memory
