// The replaced global allocator of the benchmarks: malloc and free, with a count of every
// operator new and new[] and of the bytes they hold while alive. ZR_BENCH_TRACE_ALLOCS writes a
// stack every 200003rd allocation (or every Nth with ZR_BENCH_TRACE_ALLOCS=N) to standard error,
// to find who allocates.
#include <execinfo.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "support/support.h"

namespace {

std::atomic<uint64_t> gAllocations{0};
std::atomic<int64_t> gLive{0};

uint64_t traceEvery() {
  const char* v = std::getenv("ZR_BENCH_TRACE_ALLOCS");
  if (v == nullptr) return 0;
  const long n = std::atol(v);
  return n > 1 ? uint64_t(n) : 200003;
}
const uint64_t gTraceEvery = traceEvery();

void* Allocate(std::size_t n) {
  const uint64_t k = gAllocations.fetch_add(1, std::memory_order_relaxed);
  if (gTraceEvery != 0 && k % gTraceEvery == 0) {
    void* frames[12];
    const int depth = backtrace(frames, 12);
    backtrace_symbols_fd(frames, depth, 2);
    (void)!write(2, "--\n", 3);
  }
  if (void* p = std::malloc(n ? n : 1)) {
    gLive.fetch_add(int64_t(malloc_usable_size(p)), std::memory_order_relaxed);
    return p;
  }
  throw std::bad_alloc();
}

void Free(void* p) {
  if (p != nullptr) gLive.fetch_sub(int64_t(malloc_usable_size(p)), std::memory_order_relaxed);
  std::free(p);
}

}  // namespace

namespace zr::bench {

uint64_t Allocations() { return gAllocations.load(std::memory_order_relaxed); }

int64_t LiveBytes() { return gLive.load(std::memory_order_relaxed); }

}  // namespace zr::bench

// Out of line in their own file, so no caller sees a malloc paired with a delete.
void* operator new(std::size_t n) { return Allocate(n); }
void* operator new[](std::size_t n) { return Allocate(n); }
void operator delete(void* p) noexcept { Free(p); }
void operator delete[](void* p) noexcept { Free(p); }
void operator delete(void* p, std::size_t) noexcept { Free(p); }
void operator delete[](void* p, std::size_t) noexcept { Free(p); }
