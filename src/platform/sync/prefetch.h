#pragma once
// Asking for a cache line ahead of writing it. A record handed between threads (a pooled event)
// comes back with its lines shared with, or owned by, the core that let go of it: a plain prefetch
// only brings a shared copy, and the first write then waits for the other copies to be dropped.
#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace zr::platform::sync {

#if defined(__x86_64__)
// PREFETCHW is a hint on the CPUs that report it; older ones may fault on it.
inline const bool kHasPrefetchW = [] {
  unsigned a = 0, b = 0, c = 0, d = 0;
  return __get_cpuid(0x80000001u, &a, &b, &c, &d) != 0 && (c & (1u << 8)) != 0;
}();
#endif

// Brings the line holding p towards this core, for writing.
inline void PrefetchForWrite(const void* p) {
#if defined(__x86_64__)
  if (kHasPrefetchW) {
    asm volatile("prefetchw %0" ::"m"(*static_cast<const char*>(p)));
    return;
  }
#endif
  __builtin_prefetch(p, 1, 3);
}

}  // namespace zr::platform::sync
