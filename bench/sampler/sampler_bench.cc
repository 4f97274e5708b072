// The sampler's cost on the events of a large pgbench capture, decoded beforehand: events per
// sampler-thread CPU second through SampleStats (digest offers to a real queue, the whole filter
// chain, samples and outcome codes drained), against the decoder's own rate on the same capture;
// the fan-out's throughput with the sampler on an output against the same fan-out with a
// discarding consumer there; allocations per event once every digest is known and nothing is
// sampled.
//
// The machine may be busy with other work, so every figure comes from rounds that interleave the
// measurements: each round decodes the capture (the decoder's rate, and the events the round
// replays), then runs the sampler pipeline and the bare fan-out, in alternating order; a first
// decoding warms the file cache and the event pool. A ratio is
// taken within its round, against its peer of that round; the figures printed are the medians
// over the rounds (ZR_BENCH_ROUNDS, default 5).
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
  // The samples and codes are taken in batches, so their readers cost the machine little.
  std::thread drainSamples([&] {
    std::vector<queryagent::SamplePtr> got;
    while (samples->RecvBatch(got, 256) > 0) got.clear();
  });
  std::thread drainStates([&] {
    std::vector<queryagent::SampleDigestState> got;
    while (states->RecvBatch(got, 1024) > 0) got.clear();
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
std::string gCapture;
int gPort = 0;

// One round's measurements.
struct Round {
  double decodeRate = 0;  // events per decoding wall second
  SamplerRun sampler;
  double bareWall = 0;
};
std::vector<Round> gRounds;

void BM_Decode(benchmark::State& st, std::size_t round) {
  double secs = 0;
  for (auto _ : st) secs = zr::bench::DecodeCapture(gCapture, gPort, gEvents);
  if (secs <= 0) {
    st.SkipWithError("decoding failed");
    return;
  }
  gRounds[round].decodeRate = double(gEvents.size()) / secs;
  st.counters["events_per_s"] = gRounds[round].decodeRate;
}

void BM_Sampler(benchmark::State& st, std::size_t round) {
  SamplerRun r;
  for (auto _ : st) r = Sampler(gEvents);
  gRounds[round].sampler = r;
  st.counters["events_per_cpu_s"] = r.cpuRate;
  st.counters["events_per_s"] = double(gEvents.size()) / r.wallSeconds;
}

void BM_BareFanOut(benchmark::State& st, std::size_t round) {
  double wall = 0;
  for (auto _ : st) wall = BareFanOut(gEvents);
  gRounds[round].bareWall = wall;
  st.counters["events_per_s"] = double(gEvents.size()) / wall;
}

template <class F>
double MedianOf(F f) {
  std::vector<double> v;
  for (const Round& r : gRounds) v.push_back(f(r));
  return zr::bench::Median(std::move(v));
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  zr::log::SetLevel(zr::log::WARN);
  zr::core::digest::fixtures::ApplyAgentDefaults();
  if (!zr::bench::PgbenchCapture(ZR_BINARY_DIR, ZR_SOURCE_DIR, gCapture, gPort)) return 1;
  std::size_t rounds = 5;
  if (const char* env = std::getenv("ZR_BENCH_ROUNDS"); env && std::atoi(env) > 0) {
    rounds = static_cast<std::size_t>(std::atoi(env));
  }
  gRounds.resize(rounds);
  // The first decoding reads the file from disk and grows the event pool: not a round's figure.
  if (zr::bench::DecodeCapture(gCapture, gPort, gEvents) < 0) return 1;
  for (std::size_t i = 0; i < rounds; ++i) {
    benchmark::RegisterBenchmark("BM_Decode", BM_Decode, i)->Iterations(1)->Unit(benchmark::kMillisecond);
    auto sampler = [i] {
      benchmark::RegisterBenchmark("BM_Sampler", BM_Sampler, i)->Iterations(1)->Unit(benchmark::kMillisecond);
    };
    auto bare = [i] {
      benchmark::RegisterBenchmark("BM_BareFanOut", BM_BareFanOut, i)->Iterations(1)->Unit(benchmark::kMillisecond);
    };
    if (i % 2 == 0) {
      sampler();
      bare();
    } else {
      bare();
      sampler();
    }
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("replayed %zu events per run\n", gEvents.size());
  zr::bench::PrintBench("sampler", "events_per_s", MedianOf([](const Round& r) { return r.sampler.cpuRate; }), 0);
  zr::bench::PrintBench("sampler", "ratio_vs_decode",
                        MedianOf([](const Round& r) { return r.sampler.cpuRate / r.decodeRate; }), 2);
  // Events per second of the pipeline with the sampler over those of the bare fan-out.
  zr::bench::PrintBench("sampler", "ratio_vs_fanout",
                        MedianOf([](const Round& r) { return r.bareWall / r.sampler.wallSeconds; }), 2);
  zr::bench::PrintBench("sampler", "allocs_per_event",
                        MedianOf([](const Round& r) { return r.sampler.allocsPerEvent; }), 3);
  return 0;
}
