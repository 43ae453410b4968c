// An allocator for the vector index's large arrays. A search touches a few
// lines of one node record after another at random across the whole array;
// with small pages nearly every one of them also misses the address
// translation cache. Blocks of 2 MiB and more are therefore aligned to
// 2 MiB and marked for transparent huge pages where the system offers them
// on request; smaller blocks come from the ordinary heap.
#pragma once

#include <cstddef>
#include <new>

namespace quorbindb {

namespace page_memory {

void* allocate(size_t bytes);
void deallocate(void* p, size_t bytes) noexcept;

}  // namespace page_memory

template <class T>
struct HugePageAllocator {
  using value_type = T;

  HugePageAllocator() = default;
  template <class U>
  HugePageAllocator(const HugePageAllocator<U>&) noexcept {}

  T* allocate(size_t n) {
    if (n > static_cast<size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(page_memory::allocate(n * sizeof(T)));
  }
  void deallocate(T* p, size_t n) noexcept { page_memory::deallocate(p, n * sizeof(T)); }

  template <class U>
  bool operator==(const HugePageAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace quorbindb
