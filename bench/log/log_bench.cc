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
#include "support/support.h"

namespace {

void BM_DisabledDebugf(benchmark::State& state) {
  const std::string name = "10.0.0.1:5432";
  const double took = 1.25;
  long seq = 0;
  for (auto _ : state) {
    // These runs come before main sets a level, so they time Debugf at whatever level the logger
    // starts with.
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

  // INFO turns debug lines off for the hand-timed loop, which runs after Google Benchmark has shut
  // down so the counter and the clock see only these calls.
  zr::log::SetLevel(zr::log::INFO);
  const std::string name = "10.0.0.1:5432";
  const double took = 1.25;
  constexpr long kCalls = 100'000'000;
  const uint64_t before = zr::bench::Allocations();
  const auto t0 = std::chrono::steady_clock::now();
  for (long i = 0; i < kCalls; ++i) zr::log::Debugf("conn %s seq %d took %v", name, i, took);
  const auto t1 = std::chrono::steady_clock::now();
  // Allocations is one process-wide count, so allocs includes anything else that allocates during
  // the loop.
  const uint64_t allocs = zr::bench::Allocations() - before;
  // Mean over the calls: 150,000,000 ns in all prints 1.500; three decimals keep sub-nanosecond
  // differences.
  const double ns = std::chrono::duration<double, std::nano>(t1 - t0).count() / kCalls;
  zr::bench::PrintBench("log", "disabled_debug_ns", ns, 3);
  zr::bench::PrintBench("log", "disabled_debug_allocs", static_cast<double>(allocs) / kCalls, 3);
  return 0;
}
