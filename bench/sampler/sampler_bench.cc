// The sampler's cost on the events of a large pgbench capture, decoded beforehand: events per
// sampler-thread CPU second through SampleStats (digest offers to a real queue, the whole filter
// chain, samples and outcome codes drained), against the decoder's own rate on the same capture;
// the fan-out's throughput with the sampler on an output against the same fan-out with a
// discarding consumer there; allocations per event once every digest is known and nothing is
// sampled. Figures are the best of alternating repetitions.
//
// The capture is bench/decode/make_capture.sh's (ZR_BENCH_CAPTURE names another, its server port
// in FILE.port).
#include <benchmark/benchmark.h>

#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "agents/proto/pcap/pcap.h"
#include "agents/proto/pgsql/state.h"
#include "agents/proto/tcp/sniffer/generator.h"
#include "agents/proto/tcp/sniffer/sniffer.h"
#include "agents/queries/fanout.h"
#include "agents/queryagent/sampler.h"
#include "core/digest/testing_defaults.h"
#include "log/log.h"
#include "support/decoded.h"
#include "support/support.h"

namespace {

namespace chan = zr::platform::chan;
namespace queryagent = zr::agents::queryagent;
namespace sniffer = zr::agents::proto::tcp::sniffer;
using zr::agents::proto::query::QueryEventPtr;
using Steady = std::chrono::steady_clock;

double ThreadCpu() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double Since(Steady::time_point t0) { return std::chrono::duration<double>(Steady::now() - t0).count(); }

// Sends every event on in, in batches, then closes it.
void Feed(const std::vector<QueryEventPtr>& evs, const queryagent::EventChan& in) {
  std::vector<QueryEventPtr> batch;
  for (size_t i = 0; i < evs.size(); i += 1024) {
    batch.assign(evs.begin() + static_cast<std::ptrdiff_t>(i),
                 evs.begin() + static_cast<std::ptrdiff_t>(std::min(evs.size(), i + 1024)));
    in->SendBatch(batch);
  }
  in->Close();
}

class NoUpload final : public queryagent::ApiClient {
 public:
  zr::api_client::CallResult BulkCreate(std::span<const zr::api_client::Query>) override {
    return {zr::api_client::ApiResponse{200, "200 OK", {}, 0}, std::nullopt};
  }
};

struct SamplerRun {
  double cpuRate = 0;         // events per sampler-thread CPU second
  double wallSeconds = 0;     // the whole pipeline: feeder, fan-out, sampler
  double allocsPerEvent = 0;  // every digest known, nothing new to sample
};

// The feeder into the fan-out of the agent (both outputs blocking, so none is lost); output 0 is
// discarded, output 1 goes to consume (on this thread). Returns the wall time.
template <class F>
double ThroughFanOut(const std::vector<QueryEventPtr>& evs, F consume) {
  auto in = chan::Make<QueryEventPtr>(1024);
  auto outs = zr::agents::queries::FanOut(in, 1024, 2, 0);
  std::thread discard([o = outs[0]] {
    while (o->Recv()) {
    }
  });
  const auto t0 = Steady::now();
  std::thread feeder([&] { Feed(evs, in); });
  consume(outs[1]);
  feeder.join();
  discard.join();
  return Since(t0);
}

// The sampler over the events twice (one queue, one chain), the second pass measured.
SamplerRun Sampler(const std::vector<QueryEventPtr>& evs) {
  auto ticks = chan::Make<zr::platform::clock::Time>(1);
  auto queue = queryagent::NewDigestQueue(500, 20000, 0, std::make_shared<NoUpload>(), ticks, nullptr,
                                          zr::platform::clock::Real());
  if (!queue) std::exit(1);
  const queryagent::SamplerConfig cfg = queryagent::ConfigFromSettings();
  auto samples = chan::Make<queryagent::SamplePtr>(102);
  auto states = chan::Make<queryagent::SampleDigestState>(500);
  std::thread drainSamples([&] {
    while (samples->Recv()) {
    }
  });
  std::thread drainStates([&] {
    while (states->Recv()) {
    }
  });
  SamplerRun r;
  for (int pass = 0; pass < 2; pass++) {
    double cpu = 0;
    uint64_t allocs = 0;
    r.wallSeconds = ThroughFanOut(evs, [&](const queryagent::EventChan& out) {
      const uint64_t a0 = zr::bench::Allocations();
      const double c0 = ThreadCpu();
      if (!queryagent::SampleStats(cfg, out, queue->get(), samples, states, false)) std::exit(1);
      cpu = ThreadCpu() - c0;
      allocs = zr::bench::Allocations() - a0;
    });
    r.cpuRate = double(evs.size()) / cpu;
    r.allocsPerEvent = double(allocs) / double(evs.size());
  }
  samples->Close();
  states->Close();
  drainSamples.join();
  drainStates.join();
  ticks->Close();
  (*queue)->Done().Wait();
  return r;
}

// The same fan-out with a discarding consumer in the sampler's place.
double BareFanOut(const std::vector<QueryEventPtr>& evs) {
  return ThroughFanOut(evs, [](const queryagent::EventChan& out) {
    while (out->Recv()) {
    }
  });
}

std::vector<QueryEventPtr> gEvents;
double gDecode = 0, gBareWall = 0, gSamplerWall = 0;
SamplerRun gSampler;

void BM_Sampler(benchmark::State& st) {
  SamplerRun r;
  for (auto _ : st) r = Sampler(gEvents);
  gSampler.cpuRate = std::max(gSampler.cpuRate, r.cpuRate);
  if (gSamplerWall == 0 || r.wallSeconds < gSamplerWall) gSamplerWall = r.wallSeconds;
  if (gSampler.allocsPerEvent == 0 || r.allocsPerEvent < gSampler.allocsPerEvent)
    gSampler.allocsPerEvent = r.allocsPerEvent;
  st.counters["events_per_cpu_s"] = r.cpuRate;
}

void BM_BareFanOut(benchmark::State& st) {
  double wall = 0;
  for (auto _ : st) wall = BareFanOut(gEvents);
  if (gBareWall == 0 || wall < gBareWall) gBareWall = wall;
  st.counters["events_per_s"] = double(gEvents.size()) / wall;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  zr::log::SetLevel(zr::log::WARN);
  zr::core::digest::fixtures::ApplyAgentDefaults();
  std::string file;
  int port = 0;
  if (!zr::bench::PgbenchCapture(ZR_BINARY_DIR, ZR_SOURCE_DIR, file, port)) return 1;
  // The decoder's rate: the best of two decodings (the events of the last are kept).
  for (int i = 0; i < 2; i++) {
    const double secs = zr::bench::DecodeCapture(file, port, gEvents);
    if (secs < 0) return 1;
    gDecode = std::max(gDecode, double(gEvents.size()) / secs);
  }
  std::printf("decoded %zu events\n", gEvents.size());
  for (int i = 0; i < 3; ++i) {
    benchmark::RegisterBenchmark("BM_Sampler", BM_Sampler)->Iterations(1)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_BareFanOut", BM_BareFanOut)->Iterations(1)->Unit(benchmark::kMillisecond);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  zr::bench::PrintBench("sampler", "events_per_s", gSampler.cpuRate, 0);
  zr::bench::PrintBench("sampler", "ratio_vs_decode", gSampler.cpuRate / gDecode, 2);
  // Events per second of the pipeline with the sampler over those of the bare fan-out.
  zr::bench::PrintBench("sampler", "ratio_vs_fanout", gBareWall / gSamplerWall, 2);
  zr::bench::PrintBench("sampler", "allocs_per_event", gSampler.allocsPerEvent, 3);
  return 0;
}
