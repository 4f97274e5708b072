// Decoding a large pgbench capture (select-only transactions, prepared and simple protocol) from
// the file to query events, against reading the same file with libpcap alone and against tshark's
// PostgreSQL dissector. Prints the BENCH lines of the decode suite after Google Benchmark's table.
//
// The capture is made once by make_capture.sh (a PostgreSQL server of its own and pgbench) and kept
// in the build directory; ZR_BENCH_CAPTURE names another one (its server port in FILE.port).
#include <benchmark/benchmark.h>
#include <pcap/pcap.h>

#include <unistd.h>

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

#include "agents/proto/pcap/pcap.h"
#include "agents/proto/pgsql/state.h"
#include "agents/proto/tcp/sniffer/generator.h"
#include "agents/proto/tcp/sniffer/sniffer.h"
#include "core/digest/testing_defaults.h"
#include "log/log.h"
#include "platform/task/task.h"
#include "support/support.h"

namespace {

namespace sniffer = zr::agents::proto::tcp::sniffer;
using Clock = std::chrono::steady_clock;

std::string gCapture;
int gPort = 0;

struct Run {
  double seconds = 0;
  uint64_t packets = 0;
  uint64_t events = 0;
  uint64_t allocs = 0;
};
Run gLibpcap, gDecode;

Run ReadWithLibpcap(const std::string& file) {
  char err[PCAP_ERRBUF_SIZE];
  pcap_t* p = pcap_open_offline(file.c_str(), err);
  if (p == nullptr) {
    std::fprintf(stderr, "pcap_open_offline: %s\n", err);
    std::exit(1);
  }
  Run r;
  const auto t0 = Clock::now();
  pcap_pkthdr* h;
  const u_char* data;
  uint64_t bytes = 0;
  while (pcap_next_ex(p, &h, &data) == 1) {
    ++r.packets;
    bytes += h->caplen;
  }
  r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  benchmark::DoNotOptimize(bytes);
  pcap_close(p);
  return r;
}

// The agent's path: file, sniffer, one decoder per connection, events to a consumer that drops them.
Run Decode(const std::string& file) {
  auto h = zr::agents::proto::pcap::Pcap::OpenOffline(file);
  if (!h) {
    std::fprintf(stderr, "OpenOffline: %s\n", h.error().Text().c_str());
    std::exit(1);
  }
  auto events = zr::platform::chan::Make<zr::agents::proto::query::QueryEventPtr>(1024);
  auto s = std::make_shared<sniffer::TcpConnectionSniffer>();
  s->device = file;
  s->handle = std::make_shared<sniffer::LibpcapTcpPacketGenerator>(*h);
  s->bindings = {sniffer::TcpAddr{{127, 0, 0, 1}, gPort}};
  s->handlerFactory =
      zr::agents::proto::pgsql::NewConnectionHandlerFactory(std::getenv("ZR_BENCH_NO_CONSUMER") ? nullptr : events);
  std::atomic<uint64_t> n{0};
  // Takes what has arrived in batches and naps when little has: a consumer that keeps up would
  // otherwise be woken for every single event.
  auto consumer = zr::platform::task::Go("consumer", [&] {
    std::vector<zr::agents::proto::query::QueryEventPtr> batch;
    for (;;) {
      batch.clear();
      const size_t got = events->RecvBatch(batch, 1024);
      if (got == 0) break;
      n.fetch_add(got, std::memory_order_relaxed);
      if (got < 256) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  Run r;
  const uint64_t a0 = zr::bench::Allocations();
  const auto t0 = Clock::now();
  (void)s->Run(1 << 16);
  events->Close();
  consumer.Join();
  r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  r.events = n.load();
  r.allocs = zr::bench::Allocations() - a0;
  return r;
}

// The machine is shared: each figure is the best of its repetitions.
void Keep(Run& best, const Run& r) {
  if (best.seconds == 0 || r.seconds < best.seconds) best = r;
}

// The capture path alone: every run consumed at once, no decoding.
class Drop : public sniffer::TcpConnectionHandler {
 public:
  void OnClear() override {}
  void OnConninfo(const zr::agents::common::MetricAgentData&) override {}
  sniffer::DecoderResponse OnRequest(zr::platform::clock::Time, sniffer::TcpReader*) override {
    return sniffer::DecoderConsumed;
  }
  void OnReset() override {}
  sniffer::DecoderResponse OnResponse(zr::platform::clock::Time, sniffer::TcpReader*) override {
    return sniffer::DecoderConsumed;
  }
};

void BM_SnifferOnly(benchmark::State& state) {
  double secs = 0;
  for (auto _ : state) {
    auto h = zr::agents::proto::pcap::Pcap::OpenOffline(gCapture);
    auto s = std::make_shared<sniffer::TcpConnectionSniffer>();
    s->device = gCapture;
    s->handle = std::make_shared<sniffer::LibpcapTcpPacketGenerator>(*h);
    s->bindings = {sniffer::TcpAddr{{127, 0, 0, 1}, gPort}};
    s->handlerFactory = [] { return std::make_shared<Drop>(); };
    const auto t0 = Clock::now();
    (void)s->Run(1 << 16);
    secs = std::chrono::duration<double>(Clock::now() - t0).count();
  }
  state.counters["packets_per_s"] = double(gLibpcap.packets) / secs;
}

void BM_LibpcapRead(benchmark::State& state) {
  Run r;
  for (auto _ : state) r = ReadWithLibpcap(gCapture);
  Keep(gLibpcap, r);
  state.counters["packets_per_s"] = double(r.packets) / r.seconds;
}

void BM_Decode(benchmark::State& state) {
  Run r;
  for (auto _ : state) r = Decode(gCapture);
  Keep(gDecode, r);
  state.counters["events_per_s"] = double(r.events) / r.seconds;
  state.counters["events"] = double(r.events);
  state.counters["allocs_per_event"] = double(r.allocs) / double(r.events ? r.events : 1);
}

// tshark over the first packets of the file: statements per second, counted as the decoder's
// events over the same prefix.
double TsharkStatementsPerSecond() {
  const std::string prefix = gCapture + ".prefix.pcap";
  const int kPrefixPackets = 200000;
  const std::string cut =
      "tcpdump -r '" + gCapture + "' -c " + std::to_string(kPrefixPackets) + " -w '" + prefix + "' 2>/dev/null";
  if (std::system(cut.c_str()) != 0) return 0;
  const Run ours = Decode(prefix);
  const std::string cmd =
      "tshark -r '" + prefix + "' -d tcp.port==" + std::to_string(gPort) + ",pgsql -Y pgsql > /dev/null 2>&1";
  const auto t0 = Clock::now();
  const int rc = std::system(cmd.c_str());
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  std::filesystem::remove(prefix);
  if (rc != 0 || ours.events == 0) return 0;
  return double(ours.events) / secs;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  zr::log::SetLevel(zr::log::WARN);
  zr::core::digest::fixtures::ApplyAgentDefaults();
  const zr::bench::PgbenchCapture capture = zr::bench::OpenPgbenchCapture();
  gCapture = capture.file;
  gPort = capture.port;
  if (std::getenv("ZR_BENCH_SNIFFER_ONLY"))
    benchmark::RegisterBenchmark("BM_SnifferOnly", BM_SnifferOnly)->Iterations(1)->Unit(benchmark::kMillisecond);
  for (int i = 0; i < 3; ++i) {
    benchmark::RegisterBenchmark("BM_LibpcapRead", BM_LibpcapRead)->Iterations(1)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_Decode", BM_Decode)->Iterations(1)->Unit(benchmark::kMillisecond);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  const double eventsPerS = double(gDecode.events) / gDecode.seconds;
  const double libpcapRate = double(gLibpcap.packets) / gLibpcap.seconds;
  const double decodeRate = double(gLibpcap.packets) / gDecode.seconds;
  const double tshark = std::getenv("ZR_BENCH_NO_TSHARK") ? 0 : TsharkStatementsPerSecond();
  std::printf("decoded %llu events from %llu packets\n", (unsigned long long)gDecode.events,
              (unsigned long long)gLibpcap.packets);
  zr::bench::PrintBench("decode", "events_per_s", eventsPerS, 0);
  zr::bench::PrintBench("decode", "ratio_vs_libpcap_read", decodeRate / libpcapRate, 3);
  if (tshark > 0) zr::bench::PrintBench("decode", "ratio_vs_tshark", eventsPerS / tshark, 1);
  return 0;
}
