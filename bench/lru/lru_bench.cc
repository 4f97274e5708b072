// LRU set costs at 8000 and at a million entries (BENCH lines: the plain metric names are the
// million, "_cap8000" names the small set):
//   moveback: Push of a value already in the set (it becomes the newest), values drawn at random;
//   push:     Push of a new value into a full set (the oldest is pushed out).
// Every allocation after New is counted (the benchmarks' allocation counter); there must be none.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "agents/proto/utils/u64lru/u64lru.h"
#include "support/reporter.h"
#include "support/support.h"

namespace {

using zr::agents::proto::utils::u64lru::Lru;
using zr::agents::proto::utils::u64lru::New;

uint64_t gAllocsAfterNew = 0;

// A full set holding the values 0 .. capacity-1.
Lru Full(uint32_t capacity) {
  Lru s = New(capacity);
  for (uint64_t v = 0; v < capacity; ++v) s.Push(v);
  return s;
}

void BM_MoveBack(benchmark::State& state) {
  const auto capacity = static_cast<uint32_t>(state.range(0));
  std::vector<uint64_t> picks(1 << 20);
  std::mt19937_64 rng(42);
  for (auto& p : picks) p = rng() % capacity;
  const uint64_t before = zr::bench::Allocations();
  Lru s = Full(capacity);
  const uint64_t after_new = zr::bench::Allocations();
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(s.Push(picks[i++ & (picks.size() - 1)]));
  }
  gAllocsAfterNew += zr::bench::Allocations() - after_new;
  state.counters["allocs_in_new"] = static_cast<double>(after_new - before);
}

void BM_Push(benchmark::State& state) {
  const auto capacity = static_cast<uint32_t>(state.range(0));
  Lru s = Full(capacity);
  const uint64_t after_new = zr::bench::Allocations();
  uint64_t next = capacity;
  for (auto _ : state) {
    benchmark::DoNotOptimize(s.Push(next++));
  }
  gAllocsAfterNew += zr::bench::Allocations() - after_new;
}

BENCHMARK(BM_MoveBack)->Arg(8000)->Arg(1000000)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_Push)->Arg(8000)->Arg(1000000)->Unit(benchmark::kNanosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  zr::bench::Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  const auto line = [&](const char* metric, const std::string& run) {
    if (const zr::bench::RunFigures* r = reporter.Find(run)) zr::bench::PrintBench("lru", metric, r->realNs, 1);
  };
  line("moveback_ns", "BM_MoveBack/1000000");
  line("moveback_ns_cap8000", "BM_MoveBack/8000");
  line("push_ns", "BM_Push/1000000");
  line("push_ns_cap8000", "BM_Push/8000");
  zr::bench::PrintBench("lru", "allocs_after_new", gAllocsAfterNew);
  return 0;
}
