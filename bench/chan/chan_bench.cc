// The query-event hop: one producer -> a 1024-slot channel -> a fan-out task (blocking send to the
// first output, non-blocking to the second) -> two consumers that discard.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "platform/chan/chan.h"
#include "platform/task/task.h"
#include "support/support.h"

namespace {

namespace chan = zr::platform::chan;
namespace task = zr::platform::task;

struct Event {
  std::uint64_t id;
  std::uint64_t duration_ns;
  std::string user;
};
using EventPtr = std::shared_ptr<const Event>;

constexpr std::size_t kBatch = 256;

// Runs n events through the pipeline; returns the seconds from the first send to the last
// event consumed on the blocking output.
double RunFanout(std::int64_t n) {
  auto in = chan::Make<EventPtr>(1024);
  auto first = chan::Make<EventPtr>(1024);
  auto second = chan::Make<EventPtr>(1024);
  auto consume = [](std::shared_ptr<chan::Chan<EventPtr>> ch) {
    std::vector<EventPtr> batch;
    batch.reserve(kBatch);
    while (ch->RecvBatch(batch, kBatch) > 0) batch.clear();
  };
  task::Task fan = task::Go("fanout", [&] {
    std::vector<EventPtr> batch, copy;
    batch.reserve(kBatch);
    copy.reserve(kBatch);
    while (in->RecvBatch(batch, kBatch) > 0) {
      copy.assign(batch.begin(), batch.end());
      first->SendBatch(copy);
      second->TrySendBatch(batch);
      batch.clear();
    }
    first->Close();
    second->Close();
  });
  task::Task a = task::Go("consumer-1", [&] { consume(first); });
  task::Task b = task::Go("consumer-2", [&] { consume(second); });
  auto start = std::chrono::steady_clock::now();
  for (std::int64_t i = 0; i < n; i++) {
    in->Send(std::make_shared<const Event>(Event{static_cast<std::uint64_t>(i), 1000, "app"}));
  }
  in->Close();
  fan.Join();
  a.Join();
  auto end = std::chrono::steady_clock::now();
  b.Join();
  return std::chrono::duration<double>(end - start).count();
}

std::vector<double> rates;  // events/s of each run

void BM_Fanout(benchmark::State& state) {
  const std::int64_t n = state.range(0);
  for (auto _ : state) {
    double s = RunFanout(n);
    state.SetIterationTime(s);
    rates.push_back(static_cast<double>(n) / s);
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_Fanout)->Arg(1 << 20)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2);

void BM_SendRecvUncontended(benchmark::State& state) {
  auto ch = chan::Make<int>(1024);
  for (auto _ : state) {
    ch->Send(1);
    benchmark::DoNotOptimize(ch->Recv());
  }
}
BENCHMARK(BM_SendRecvUncontended);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The median run: the machine is shared, and one preempted thread stalls the whole pipeline.
  double median = 0;
  if (!rates.empty()) {
    std::sort(rates.begin(), rates.end());
    median = rates[rates.size() / 2];
  }
  // The benchmark tables go to std::cout too; keep the summary after them.
  zr::bench::PrintBench("chan", "fanout_events_per_s", static_cast<uint64_t>(median));
  return 0;
}
