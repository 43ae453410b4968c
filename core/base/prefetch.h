// A hint that memory is read soon, for passes whose next reads lie far
// apart (graph records, rids, vector rows).
#pragma once

namespace quorbindb {

// An instruction of its own rather than __builtin_prefetch: GCC counts that
// builtin free of effects and deletes a loop made only of such hints, or a
// call to a function holding one. Never faults, whatever the address.
inline void prefetch(const void* p) {
#if defined(__GNUC__) && defined(__x86_64__)
  asm volatile("prefetcht0 (%0)" : : "r"(p));
#elif defined(__GNUC__)
  __builtin_prefetch(p);
#else
  (void)p;
#endif
}

}  // namespace quorbindb
