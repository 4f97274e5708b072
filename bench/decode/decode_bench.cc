// Decoding a large pgbench capture (select-only and TPC-B-like transactions, prepared and simple
// protocol) from the file to query events, against reading the same file with libpcap alone and
// against tshark's PostgreSQL dissector over the same packets, and the heap that open connections
// hold with their decoders. Prints the BENCH lines of the decode suite after Google Benchmark's
// table.
//
// The capture is made once by make_capture.sh (a PostgreSQL server of its own and pgbench) and kept
// in the build directory; ZR_BENCH_CAPTURE names another one (its server port in FILE.port).
#include <benchmark/benchmark.h>
#include <pcap/pcap.h>

#include <arpa/inet.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "agents/proto/pcap/pcap.h"
#include "agents/proto/pcap/testing_pcap.h"
#include "agents/proto/pgsql/state.h"
#include "agents/proto/pgsql/testing_decoder.h"
#include "agents/proto/tcp/sniffer/generator.h"
#include "agents/proto/tcp/sniffer/sniffer.h"
#include "agents/proto/tcp/sniffer/testing_frames.h"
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
// Every round's runs, in order: round i of one side pairs with round i of the other.
std::vector<Run> gLibpcapRuns, gDecodeRuns;
// Allocations per event of the last decoding run: the pools are warm after the first.
double gDecodeWarmAllocs = 0;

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

// Events (or, with packets, packets) per second of a run.
double PerS(const Run& r, uint64_t items) { return r.seconds > 0 ? double(items) / r.seconds : 0; }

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
  gLibpcapRuns.push_back(r);
  gLibpcap = r;
  state.counters["packets_per_s"] = double(r.packets) / r.seconds;
}

void BM_Decode(benchmark::State& state) {
  Run r;
  for (auto _ : state) r = Decode(gCapture);
  gDecodeRuns.push_back(r);
  gDecodeWarmAllocs = double(r.allocs) / double(r.events ? r.events : 1);
  state.counters["events_per_s"] = double(r.events) / r.seconds;
  state.counters["events"] = double(r.events);
  state.counters["allocs_per_event"] = double(r.allocs) / double(r.events ? r.events : 1);
}

// Drops every event at once.
class DropSink final : public zr::agents::proto::pgsql::EventSink {
 public:
  void Put(zr::agents::proto::query::QueryEventPtr) override {}
};

double gBytesPerOpenConnection = -1;

// Many clients each log in and run one query; every connection then stays open with its decoder.
// The heap bytes that remain per connection are read inside the run, before the first and after
// the last packet.
void BM_OpenConnections(benchmark::State& state) {
  namespace fx = zr::agents::proto::pgsql::fixtures;
  namespace zpcap = zr::agents::proto::pcap;
  const int clients = static_cast<int>(state.range(0));
  const auto server = zpcap::fixtures::Ep("10.0.0.1:5432");
  auto text = [](const fx::Bytes& b) { return std::string(b.begin(), b.end()); };
  const std::string login =
      text(fx::startup({{"user", "postgres"}, {"database", "pgbench"}, {"application_name", "pgbench"}}));
  const std::string welcome =
      text(fx::cat({fx::authOk(), fx::paramStatus("server_version", "15.4"), fx::paramStatus("client_encoding", "UTF8"),
                    fx::keyData(4242, 99), fx::ready()}));
  const std::string ask = text(fx::query("SELECT abalance FROM pgbench_accounts WHERE aid = 42"));
  const std::string answer =
      text(fx::cat({fx::rowDesc({"abalance"}), fx::dataRow({"0"}), fx::complete("SELECT 1"), fx::ready()}));
  for (auto _ : state) {
    auto src = std::make_shared<sniffer::fixtures::FrameSource>();
    src->frames.reserve(4 * size_t(clients));
    for (int c = 0; c < clients; c++) {
      zpcap::fixtures::Endpoint client;
      const uint32_t addr = htonl(0x0A010000u + static_cast<uint32_t>(c));
      std::memcpy(client.ip.data(), &addr, 4);
      client.port = 40000;
      const uint32_t cs = 1000, ss = 7;
      const auto l1 = uint32_t(login.size()), l2 = uint32_t(welcome.size()), l3 = uint32_t(ask.size());
      src->frames.push_back(zpcap::fixtures::Frame(1, {client, server, cs, ss, 0x18, login}));
      src->frames.push_back(zpcap::fixtures::Frame(1, {server, client, ss, cs + l1, 0x18, welcome}));
      src->frames.push_back(zpcap::fixtures::Frame(1, {client, server, cs + l1, ss + l2, 0x18, ask}));
      src->frames.push_back(zpcap::fixtures::Frame(1, {server, client, ss + l2, cs + l1 + l3, 0x18, answer}));
    }
    int64_t before = 0, delta = 0;
    src->onStart = [&] { before = zr::bench::LiveBytes(); };
    src->onEnd = [&] { delta = zr::bench::LiveBytes() - before; };
    auto s = sniffer::fixtures::NewSniffer(
        "open", src, {{10, 0, 0, 1}, 5432},
        zr::agents::proto::pgsql::NewConnectionHandlerFactory(std::make_shared<DropSink>()));
    (void)s->Run(2 * int64_t(clients));
    gBytesPerOpenConnection = double(delta) / clients;
  }
  state.counters["bytes_per_open_connection"] = gBytesPerOpenConnection;
}

// Seconds of one run of cmd (wall clock); negative when it fails.
double TimeCommand(const std::string& cmd) {
  const auto t0 = Clock::now();
  const int rc = std::system(cmd.c_str());
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  return rc == 0 ? secs : -1;
}

// Our decoder against tshark's PostgreSQL dissector over the same packets, the first ones of the
// file: the same statements decoded, so the ratio of statements per second is the ratio of the
// times. tshark's start-up (the same command stopped after the first packet) is not counted as
// decoding time. The two alternate in rounds; the medians of our and tshark's statements per
// second and of the rounds' ratios. Ratio 0 when tshark or tcpdump fails.
struct VsTshark {
  uint64_t statements = 0;
  double oursPerS = 0, tsharkPerS = 0, ratio = 0;
};
VsTshark RatioVsTshark() {
  VsTshark out;
  const std::string slice = gCapture + ".slice.pcap";
  const int kSlicePackets = 300000;
  if (TimeCommand("tcpdump -r '" + gCapture + "' -c " + std::to_string(kSlicePackets) + " -w '" + slice +
                  "' 2>/dev/null") < 0)
    return out;
  const std::string tshark = "tshark -r '" + slice + "' -d tcp.port==" + std::to_string(gPort) + ",pgsql -Y pgsql";
  std::vector<double> ours, theirs, ratios;
  for (int i = 0; i < 3; ++i) {
    const Run r = Decode(slice);
    const double whole = TimeCommand(tshark + " > /dev/null 2>&1");
    const double startup = TimeCommand(tshark + " -c 1 > /dev/null 2>&1");
    if (whole < 0 || startup < 0 || r.events == 0 || whole <= startup || r.seconds <= 0) break;
    out.statements = r.events;
    ours.push_back(PerS(r, r.events));
    theirs.push_back(double(r.events) / (whole - startup));
    ratios.push_back((whole - startup) / r.seconds);
  }
  std::filesystem::remove(slice);
  if (ratios.size() < 3) return VsTshark{};
  out.oursPerS = zr::bench::Median(ours);
  out.tsharkPerS = zr::bench::Median(theirs);
  out.ratio = zr::bench::Median(ratios);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  zr::log::SetLevel(zr::log::WARN);
  zr::core::digest::fixtures::ApplyAgentDefaults();
  if (!zr::bench::PgbenchCapture(ZR_BINARY_DIR, ZR_SOURCE_DIR, gCapture, gPort)) return 1;
  if (std::getenv("ZR_BENCH_SNIFFER_ONLY"))
    benchmark::RegisterBenchmark("BM_SnifferOnly", BM_SnifferOnly)->Iterations(1)->Unit(benchmark::kMillisecond);
  // Five rounds, as the api and sampler benches take on a shared machine: with three, two rounds
  // slowed by a neighbour decided the median. ZR_BENCH_REPS=1 for profiling runs.
  const int reps = std::getenv("ZR_BENCH_REPS") ? std::atoi(std::getenv("ZR_BENCH_REPS")) : 5;
  for (int i = 0; i < reps; ++i) {
    benchmark::RegisterBenchmark("BM_LibpcapRead", BM_LibpcapRead)->Iterations(1)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_Decode", BM_Decode)->Iterations(1)->Unit(benchmark::kMillisecond);
  }
  benchmark::RegisterBenchmark("BM_OpenConnections", BM_OpenConnections)
      ->Arg(200000)
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  // The sides alternated in rounds: the median of each side and of the rounds' ratios.
  std::vector<double> events, packets, libpcap, ratios;
  for (size_t i = 0; i < gDecodeRuns.size() && i < gLibpcapRuns.size(); ++i) {
    const uint64_t n = gLibpcapRuns[i].packets;
    events.push_back(PerS(gDecodeRuns[i], gDecodeRuns[i].events));
    packets.push_back(PerS(gDecodeRuns[i], n));
    libpcap.push_back(PerS(gLibpcapRuns[i], n));
    ratios.push_back(libpcap.back() > 0 ? packets.back() / libpcap.back() : 0);
  }
  if (!gDecodeRuns.empty()) gDecode = gDecodeRuns.back();
  const VsTshark tshark = std::getenv("ZR_BENCH_NO_TSHARK") ? VsTshark{} : RatioVsTshark();
  std::printf("decoded %llu events from %llu packets\n", (unsigned long long)gDecode.events,
              (unsigned long long)gLibpcap.packets);
  zr::bench::PrintBench("decode", "events_per_s", zr::bench::Median(events), 0);
  zr::bench::PrintBench("decode", "ratio_vs_libpcap_read", zr::bench::Median(ratios), 3);
  zr::bench::PrintBench("decode", "pkts_per_s", zr::bench::Median(packets), 0);
  zr::bench::PrintBench("decode", "libpcap_read_per_s", zr::bench::Median(libpcap), 0);
  zr::bench::PrintBench("decode", "allocs_per_event", gDecodeWarmAllocs, 4);
  if (tshark.ratio > 0) {
    std::printf("tshark slice: %llu statements\n", (unsigned long long)tshark.statements);
    zr::bench::PrintBench("decode", "ratio_vs_tshark", tshark.ratio, 1);
    zr::bench::PrintBench("decode", "slice_events_per_s", tshark.oursPerS, 0);
    zr::bench::PrintBench("decode", "tshark_per_s", tshark.tsharkPerS, 0);
  }
  if (gBytesPerOpenConnection >= 0)
    zr::bench::PrintBench("decode", "bytes_per_open_connection", gBytesPerOpenConnection, 0);
  return 0;
}
