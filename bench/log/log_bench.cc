// Cost of a debug line while debug lines are off: the level test alone, no formatting, no
// allocation. Prints BENCH lines besides Google Benchmark's table.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

#include "log/log.h"

namespace {
std::atomic<long> allocations{0};
}  // namespace

// Out of line, so that GCC does not pair an inlined malloc with free and warn.
[[gnu::noinline]] void* operator new(std::size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

void BM_DisabledDebugf(benchmark::State& state) {
  const std::string name = "10.0.0.1:5432";
  const double took = 1.25;
  long seq = 0;
  for (auto _ : state) {
    zr::log::Debugf("conn %s seq %d took %v", name, seq, took);
    ++seq;
  }
}
BENCHMARK(BM_DisabledDebugf);

void BM_DisabledDebugfMacro(benchmark::State& state) {
  const std::string name = "10.0.0.1:5432";
  long seq = 0;
  for (auto _ : state) {
    ZR_DEBUGF("conn %s seq %d took %v", name, seq, 1.25);
    ++seq;
  }
}
BENCHMARK(BM_DisabledDebugfMacro);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  zr::log::SetLevel(zr::log::INFO);
  const std::string name = "10.0.0.1:5432";
  const double took = 1.25;
  constexpr long kCalls = 100'000'000;
  const long before = allocations.load();
  const auto t0 = std::chrono::steady_clock::now();
  for (long i = 0; i < kCalls; ++i) zr::log::Debugf("conn %s seq %d took %v", name, i, took);
  const auto t1 = std::chrono::steady_clock::now();
  const long allocs = allocations.load() - before;
  const double ns = std::chrono::duration<double, std::nano>(t1 - t0).count() / kCalls;
  std::printf("BENCH log disabled_debug_ns %.3f\n", ns);
  std::printf("BENCH log disabled_debug_allocs %g\n", static_cast<double>(allocs) / kCalls);
  return 0;
}
