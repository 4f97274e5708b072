// The metric aggregator's cost: prebuilt pgbench-like events through a fan-out output into the
// aggregator, rates per aggregator-thread CPU second; allocations per event in steady state; bytes
// per family; the tick of 20,000 families; the pipeline against the same fan-out with discarding
// consumers; the decode bench's capture decoded once, then its events through the aggregator, against
// that decoding in the same run. Prints "BENCH metrics <name> <value>" lines after Google
// Benchmark's table.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "agents/dbagent/aggregator.h"
#include "agents/dbagent/testing_event.h"
#include "agents/proto/pcap/pcap.h"
#include "agents/proto/pgsql/state.h"
#include "agents/proto/tcp/sniffer/generator.h"
#include "agents/proto/tcp/sniffer/sniffer.h"
#include "agents/queries/fanout.h"
#include "core/digest/testing_defaults.h"
#include "log/log.h"
#include "platform/task/task.h"
#include "support/decoded.h"
#include "support/support.h"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace {
std::atomic<bool> counting{false};
thread_local uint64_t allocs = 0;
thread_local uint64_t bytes = 0;
}  // namespace

void* operator new(std::size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  if (counting.load(std::memory_order_relaxed)) {
    allocs++;
    bytes += malloc_usable_size(p);
  }
  return p;
}
void operator delete(void* p) noexcept {
  if (p && counting.load(std::memory_order_relaxed)) bytes -= malloc_usable_size(p);
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace {

using namespace zr::agents::dbagent;
using zr::agents::proto::query::QueryEventPtr;
using Clock = zr::platform::clock::FakeClock;

double ThreadCpu() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The aggregators' settings, made by Settings before each run.
MetricsSettings settings;

void Settings(bool dimensions) {
  settings = MetricsSettings{};
  settings.agentMetricName = "zr_pgsql_query";
  settings.dbType = "pgsql";
  settings.hostID = 1;
  settings.disableDbMetrics = settings.disableUserMetrics = settings.disableCallerMetrics = !dimensions;
}

std::vector<QueryEventPtr> Events(size_t ids, size_t n, bool tagged) {
  const char* verbs[] = {"update", "select", "update", "update", "insert"};
  std::vector<QueryEventPtr> out;
  out.reserve(n);
  for (size_t i = 0; i < n; i++) {
    auto e = std::make_shared<testing::FakeEvent>();
    e->action = "execute";
    e->id = 0x9e3779b97f4a7c15ull * (i % ids + 1);
    e->verb = verbs[i % 5];
    e->duration = std::chrono::nanoseconds(20000 + i % 5000);
    e->affected = 1;
    e->database = "postgres";
    e->user = "postgres";
    e->origin = "127.0.0.1:" + std::to_string(40000 + i % 2);
    if (tagged) e->tags = {{"app", "a" + std::to_string(i % 50)}, {"route", "r" + std::to_string(i % 7 * 7 % 50)}};
    out.push_back(e);
  }
  return out;
}

// What the metrics loop takes from its input at one wake-up.
constexpr size_t kLoopBatch = 256;
// Runs of each event rate.
constexpr int kRuns = 5;

// Events per aggregator-thread CPU second, through one blocking fan-out output.
double Rate(const std::vector<QueryEventPtr>& evs, int rounds, uint64_t* allocsPerEvent = nullptr) {
  auto in = zr::platform::chan::Make<QueryEventPtr>(1024);
  auto outs = zr::agents::queries::FanOut(in, 1024, 1, 0);
  double cpu = 0;
  uint64_t counted = 0, seen = 0;
  std::thread consumer([&] {
    Clock clock;
    Aggregator a(settings, nullptr, nullptr, nullptr, clock);
    // Taken as the metrics loop takes them: whatever is waiting, up to its batch, under one lock.
    std::vector<QueryEventPtr> batch;
    batch.reserve(kLoopBatch);
    size_t warm = 0;
    while (warm < evs.size() && outs[0]->RecvBatch(batch, std::min(kLoopBatch, evs.size() - warm)) > 0) {
      for (const auto& e : batch) a.Event(*e);
      warm += batch.size();
      batch.clear();
    }
    const double t0 = ThreadCpu();
    const uint64_t a0 = allocs;
    while (outs[0]->RecvBatch(batch, kLoopBatch) > 0) {
      a.Events(batch);
      seen += batch.size();
      batch.clear();
    }
    cpu = ThreadCpu() - t0;
    counted = allocs - a0;
  });
  for (int r = 0; r <= rounds; r++)
    for (const auto& e : evs) in->Send(e);
  in->Close();
  consumer.join();
  if (allocsPerEvent) *allocsPerEvent = seen ? counted / seen : 0;
  return static_cast<double>(seen) / cpu;
}

void BM_Events1k(benchmark::State& st) {
  Settings(false);
  auto evs = Events(1000, 100000, false);
  double rate = 0;
  for (auto _ : st) rate = Rate(evs, 5);
  st.counters["events_per_s"] = rate;
}
BENCHMARK(BM_Events1k)->Iterations(1)->Unit(benchmark::kMillisecond);

// The metrics step over the decoded events in their order, a tick at each new second of their
// time. Returns the wall seconds.
double Replay(const std::vector<QueryEventPtr>& evs) {
  Aggregator a(settings, nullptr, nullptr, nullptr, zr::platform::clock::Real());
  auto second =
      std::chrono::floor<std::chrono::seconds>(evs.empty() ? zr::platform::clock::Time{} : evs[0]->Timestamp());
  const auto t0 = std::chrono::steady_clock::now();
  for (const auto& e : evs) {
    const auto at = std::chrono::floor<std::chrono::seconds>(e->Timestamp());
    if (at > second) {
      benchmark::DoNotOptimize(a.Tick(at));
      second = at;
    }
    a.Event(*e);
  }
  benchmark::DoNotOptimize(a.Tick(second + std::chrono::seconds(1)));
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Decoding and replaying alternate five times; each rate is the best of its runs.
double DecodeRatio() {
  std::string cap;
  int port = 0;
  if (!zr::bench::PgbenchCapture(ZR_BINARY_DIR, ZR_SOURCE_DIR, cap, port)) return 0;
  zr::core::digest::fixtures::ApplyAgentDefaults();
  std::vector<QueryEventPtr> evs;
  double decode = 0, replay = 0;
  for (int r = 0; r < 5; r++) {
    const double d = zr::bench::DecodeCapture(cap, port, evs);
    if (d < 0) return 0;
    const double m = Replay(evs);
    if (decode == 0 || d < decode) decode = d;
    if (replay == 0 || m < replay) replay = m;
  }
  std::printf("decoded %zu events in %.3f s, their metrics step took %.3f s\n", evs.size(), decode, replay);
  return !evs.empty() && replay > 0 ? decode / replay : 0;
}

double g1k, g100k, gTagged, gBytes, gTick, gPipeline;
uint64_t gAllocs;

void Summary() {
  zr::log::SetLevel(zr::log::WARN);
  Settings(false);
  counting = true;
  // Each rate is the median of its runs: the machine is shared, and a run whose consumer was
  // descheduled or starved by its producer says little about the aggregator.
  const auto median = [](int runs, auto&& run) {
    std::vector<double> v;
    for (int r = 0; r < runs; r++) v.push_back(run(r));
    return zr::bench::Median(std::move(v));
  };
  {
    const auto evs = Events(1000, 100000, false);
    g1k = median(kRuns, [&](int r) { return Rate(evs, 10, r == 0 ? &gAllocs : nullptr); });
  }
  {
    const auto evs = Events(100000, 200000, false);
    g100k = median(kRuns, [&](int) { return Rate(evs, 5); });
  }
  Settings(true);
  {
    const auto evs = Events(1000, 100000, true);
    gTagged = median(kRuns, [&](int) { return Rate(evs, 5); });
  }
  Settings(false);
  {
    Clock clock;
    auto evs = Events(100000, 100000, false);
    const uint64_t b0 = bytes;
    auto a = std::make_unique<Aggregator>(settings, nullptr, nullptr, nullptr, clock);
    for (const auto& e : evs) {
      clock.Advance(std::chrono::milliseconds(1));  // every event passes the quantile throttle
      a->Event(*e);
    }
    gBytes = static_cast<double>(bytes - b0) / 100000.0;
  }
  {
    Clock clock;
    auto evs = Events(20000, 20000, false);
    Aggregator a(settings, nullptr, nullptr, nullptr, clock);
    // The median tick: the steady second, not the first one's page faults or a descheduled one.
    std::vector<double> ticks;
    for (int t = 0; t < 21; t++) {
      for (const auto& e : evs) a.Event(*e);
      clock.Advance(std::chrono::seconds(1));
      const double t0 = ThreadCpu();
      auto s = a.Tick(clock.Now());
      ticks.push_back(ThreadCpu() - t0);
      benchmark::DoNotOptimize(s);
    }
    gTick = zr::bench::Median(std::move(ticks)) * 1000;
  }
  {
    // Wall-clock throughput of the producer: the fan-out into the aggregator and the sampler
    // drain, against the same fan-out with both consumers discarding.
    auto evs = Events(1000, 100000, false);
    auto run = [&](bool aggregate) {
      auto in = zr::platform::chan::Make<QueryEventPtr>(1024);
      auto outs = zr::agents::queries::FanOut(in, 1024, 1, 1);
      // Both consumers take what is waiting in batches, as the metrics loop and the sampler do.
      std::thread c0([&] {
        Clock clock;
        Aggregator a(settings, nullptr, nullptr, nullptr, clock);
        std::vector<QueryEventPtr> batch;
        batch.reserve(kLoopBatch);
        while (outs[0]->RecvBatch(batch, kLoopBatch) > 0) {
          if (aggregate) a.Events(batch);
          batch.clear();
        }
      });
      std::thread c1([&] {
        std::vector<QueryEventPtr> batch;
        batch.reserve(kLoopBatch);
        while (outs[1]->RecvBatch(batch, kLoopBatch) > 0) batch.clear();
      });
      const auto t0 = std::chrono::steady_clock::now();
      for (int r = 0; r < 10; r++)
        for (const auto& e : evs) in->Send(e);
      in->Close();
      c0.join();
      c1.join();
      return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    };
    // Alternated, the best of each: the machine is shared.
    double bare = 0, full = 0;
    for (int r = 0; r < 11; r++) {
      const double b = run(false), f = run(true);
      if (bare == 0 || b < bare) bare = b;
      if (full == 0 || f < full) full = f;
    }
    gPipeline = bare / full;
  }
  counting = false;
  Settings(false);
  const double vsDecode = DecodeRatio();
  using zr::bench::PrintBench;
  PrintBench("metrics", "events_per_s_1k", g1k, 0);
  PrintBench("metrics", "events_per_s_100k", g100k, 0);
  PrintBench("metrics", "events_per_s_tagged", gTagged, 0);
  PrintBench("metrics", "allocs_per_event", gAllocs);
  PrintBench("metrics", "bytes_per_family", gBytes, 0);
  PrintBench("metrics", "tick_ms_20k", gTick);
  PrintBench("metrics", "pipeline_ratio_vs_bare_fanout", gPipeline);
  if (vsDecode > 0) PrintBench("metrics", "ratio_vs_decode", vsDecode);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  Summary();
  return 0;
}
