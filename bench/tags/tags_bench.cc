// The tag upload loop against the decoder on the same capture: events decoded once from a pgbench
// capture (the decode bench's, made by bench/decode/make_capture.sh; ZR_BENCH_CAPTURE names
// another), each event giving the tags the metrics aggregator offers for it (database, user,
// client), and ProcessTags taking them all from its channel. Decoding and tag runs alternate; each
// figure is the best of its runs. Prints BENCH tags ratio_vs_decode: tags/s over decoded events/s.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "agents/dbagent/tags.h"
#include "agents/proto/pcap/pcap.h"
#include "agents/proto/pgsql/state.h"
#include "agents/proto/tcp/sniffer/generator.h"
#include "agents/proto/tcp/sniffer/sniffer.h"
#include "core/digest/testing_defaults.h"
#include "log/log.h"
#include "platform/task/task.h"
#include "support/decoded.h"
#include "support/support.h"

namespace {

namespace dbagent = zr::agents::dbagent;
namespace sniffer = zr::agents::proto::tcp::sniffer;
using Clock = std::chrono::steady_clock;
using zr::agents::proto::query::QueryEventPtr;

std::string gCapture;
int gPort = 0;
std::vector<QueryEventPtr> gEvents;
std::vector<dbagent::QueryTag> gTags;
double gDecodeSeconds = 0, gTagSeconds = 0;

double Best(double best, double s) { return best == 0 || s < best ? s : best; }

// The dimension tags the aggregator offers for one event, and its comment tags.
std::vector<dbagent::QueryTag> TagsOf(const std::vector<QueryEventPtr>& events) {
  std::vector<dbagent::QueryTag> out;
  out.reserve(events.size() * 3);
  for (const auto& e : events) {
    const uint64_t id = e->QueryID();
    out.push_back({id, "db", std::string(e->Database())});
    out.push_back({id, "user", std::string(e->User())});
    out.push_back({id, "origin", std::string(e->Origin())});
    for (const auto& t : e->Tags()) out.push_back({id, t.Name, t.Value});
  }
  return out;
}

class NoReport final : public dbagent::ResultReporter {
 public:
  void Report(std::span<const zr::api_client::Query>) override {}
};

// Every tag through ProcessTags' channel; the time until the loop has taken the last one.
double RunTags() {
  auto tags = zr::platform::chan::Make<dbagent::QueryTag>(dbagent::kQueryTagSlots);
  auto tick = zr::platform::chan::Make<zr::platform::clock::Time>(1);
  std::vector<dbagent::QueryTag> copy = gTags;
  NoReport reporter;
  const auto t0 = Clock::now();
  dbagent::TagSettings settings;
  // As the driver fills it from the default tag-denylist.
  settings.denylist = {{"uuid", true}};
  auto loop = zr::platform::task::Go("ProcessTags", [&] {
    if (auto st = dbagent::ProcessTags(settings, tags, tick, nullptr, reporter, "bench", nullptr); !st) std::exit(1);
  });
  for (std::size_t i = 0; i < copy.size(); i += 1024) {
    tags->SendBatch(std::span(copy).subspan(i, std::min<std::size_t>(1024, copy.size() - i)));
  }
  tags->Close();
  loop.Join();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

void BM_Decode(benchmark::State& state) {
  double secs = 0;
  for (auto _ : state) {
    secs = zr::bench::DecodeCapture(gCapture, gPort, gEvents);
    if (secs < 0) std::exit(1);
  }
  gDecodeSeconds = Best(gDecodeSeconds, secs);
  state.counters["events"] = double(gEvents.size());
}

void BM_ProcessTags(benchmark::State& state) {
  if (gTags.empty()) gTags = TagsOf(gEvents);
  double secs = 0;
  for (auto _ : state) secs = RunTags();
  gTagSeconds = Best(gTagSeconds, secs);
  state.counters["tags_per_s"] = double(gTags.size()) / secs;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  zr::log::SetLevel(zr::log::WARN);
  zr::core::digest::fixtures::ApplyAgentDefaults();
  if (!zr::bench::PgbenchCapture(ZR_BINARY_DIR, ZR_SOURCE_DIR, gCapture, gPort)) return 1;
  for (int i = 0; i < 3; ++i) {
    benchmark::RegisterBenchmark("BM_Decode", BM_Decode)->Iterations(1)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_ProcessTags", BM_ProcessTags)->Iterations(1)->Unit(benchmark::kMillisecond);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (gEvents.empty() || gTagSeconds == 0) {
    std::fprintf(stderr, "no events decoded\n");
    return 1;
  }
  const double eventsPerS = double(gEvents.size()) / gDecodeSeconds;
  const double tagsPerS = double(gTags.size()) / gTagSeconds;
  std::printf("decoded %zu events, %zu tags\n", gEvents.size(), gTags.size());
  zr::bench::PrintBench("tags", "tags_per_s", tagsPerS, 0);
  zr::bench::PrintBench("tags", "ratio_vs_decode", tagsPerS / eventsPerS, 2);
  // The events go back to their decoders' pools while those still exist.
  gEvents.clear();
  return 0;
}
