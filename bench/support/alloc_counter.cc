// The replaced global allocator of the benchmarks: malloc and free, with a count of every
// operator new and new[]. ZR_BENCH_TRACE_ALLOCS writes a stack every 200003rd allocation to
// standard error, to find who allocates.
#include <execinfo.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "support/support.h"

namespace {

std::atomic<uint64_t> gAllocations{0};
const bool gTrace = std::getenv("ZR_BENCH_TRACE_ALLOCS") != nullptr;

void* Allocate(std::size_t n) {
  const uint64_t k = gAllocations.fetch_add(1, std::memory_order_relaxed);
  if (gTrace && k % 200003 == 0) {
    void* frames[12];
    const int depth = backtrace(frames, 12);
    backtrace_symbols_fd(frames, depth, 2);
    (void)!write(2, "--\n", 3);
  }
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}

}  // namespace

namespace zr::bench {

uint64_t Allocations() { return gAllocations.load(std::memory_order_relaxed); }

}  // namespace zr::bench

// Out of line in their own file, so no caller sees a malloc paired with a delete.
void* operator new(std::size_t n) { return Allocate(n); }
void* operator new[](std::size_t n) { return Allocate(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
