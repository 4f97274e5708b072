// Capture path over one large capture file, in one run, on one core:
//   libpcap_read: a plain libpcap read loop (pcap_loop with an empty handler), the peer;
//   sniffer:      read + decode + track + reassemble into a handler that consumes every byte, in
//                 synchronous decoding;
//   perturbed:    the sniffer on a perturbed copy of the same capture (repeats, swaps, stale resends,
//                 resent SYNs, splits and merges, made by tests/tools/perturb);
//   idle:         what one tracked connection costs once its exchange is over.
// The sides alternate in rounds; each figure is the median of the rounds, each ratio the median of
// the rounds' ratios: the machine is shared.
// Prints besides Google Benchmark's table:
//   BENCH capture pkts_per_s <n>
//   BENCH capture ratio_vs_libpcap_read <r>
//   BENCH capture libpcap_read_per_s <n>         (the peer's packets/s)
//   BENCH capture allocs_per_packet <n>
//   BENCH capture perturbed_ratio_vs_clean <r>   (packets/s on the perturbed copy against the clean file)
//   BENCH capture perturbed_pkts_per_s <n>
//   BENCH capture bytes_per_idle_connection <n>
//
//   zr_bench_capture --capture=FILE [--perturbed=FILE] --binding=127.0.0.1:PORT [benchmark flags]
// (bench/capture/run.sh makes the capture from pgbench traffic and runs this.)
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <pcap/pcap.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "agents/proto/pcap/pcap.h"
#include "agents/proto/pcap/testing_pcap.h"
#include "agents/proto/tcp/sniffer/generator.h"
#include "agents/proto/tcp/sniffer/reader.h"
#include "agents/proto/tcp/sniffer/sniffer.h"
#include "agents/proto/tcp/sniffer/testing_frames.h"
#include "support/reporter.h"
#include "support/support.h"
#include "wirenet/bind.h"

namespace {

namespace zpcap = zr::agents::proto::pcap;
namespace tcp = zr::agents::proto::tcp;
using tcp::sniffer::DecoderConsumed;
using tcp::sniffer::DecoderResponse;
using tcp::sniffer::TcpReader;
using namespace std::string_literals;

std::string g_file;
std::string g_perturbed;
tcp::sniffer::TcpAddr g_bind;

// Reads every readable byte it is offered, as a decoder does, and empties the stream.
class Consumer : public tcp::sniffer::TcpConnectionHandler {
 public:
  void OnClear() override {}
  void OnConninfo(const zr::agents::common::MetricAgentData&) override {}
  void OnReset() override {}
  DecoderResponse OnRequest(zr::platform::clock::Time, TcpReader* r) override { return take(r); }
  DecoderResponse OnResponse(zr::platform::clock::Time, TcpReader* r) override { return take(r); }
  static uint64_t bytes;

 private:
  DecoderResponse take(TcpReader* r) {
    if (r == nullptr) return DecoderConsumed;
    uint8_t buf[2048];
    for (uint32_t left = r->RemainingBytes(); left > 0;) {
      const uint32_t n = std::min<uint32_t>(left, sizeof buf);
      r->Read(std::span<uint8_t>(buf, n));
      benchmark::DoNotOptimize(buf);
      bytes += n;
      left -= n;
    }
    r->Clear();
    return DecoderConsumed;
  }
};
uint64_t Consumer::bytes = 0;

// Packets per second of every round, in order.
struct Figures {
  std::vector<double> libpcapRate;
  std::vector<double> snifferRate;
  std::vector<double> perturbedRate;
  double allocsPerPacket = -1;
  double bytesPerIdle = -1;
} g_fig;

void BM_LibpcapRead(benchmark::State& state) {
  uint64_t packets = 0;
  for (auto _ : state) {
    char err[PCAP_ERRBUF_SIZE];
    pcap_t* p = pcap_open_offline(g_file.c_str(), err);
    if (p == nullptr) {
      state.SkipWithError(err);
      return;
    }
    uint64_t n = 0;
    pcap_loop(
        p, 0, [](u_char* u, const pcap_pkthdr* h, const u_char*) { *reinterpret_cast<uint64_t*>(u) += h->caplen != 0; },
        reinterpret_cast<u_char*>(&n));
    pcap_close(p);
    packets += n;
  }
  state.SetItemsProcessed(static_cast<int64_t>(packets));
  state.counters["pkts_per_s"] = benchmark::Counter(static_cast<double>(packets), benchmark::Counter::kIsRate);
}

void BM_Sniffer(benchmark::State& state, const std::string* file) {
  uint64_t packets = 0;
  uint64_t allocs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto h = zpcap::Pcap::OpenOffline(*file);
    if (!h) {
      state.SkipWithError(h.error().Text().c_str());
      return;
    }
    auto sniffer =
        tcp::sniffer::fixtures::NewSniffer("bench", std::make_shared<tcp::sniffer::LibpcapTcpPacketGenerator>(*h),
                                           g_bind, [] { return std::make_shared<Consumer>(); });
    state.ResumeTiming();
    const uint64_t before = zr::bench::Allocations();
    auto st = sniffer->Run(8000);
    allocs += zr::bench::Allocations() - before;
    if (!st) {
      state.SkipWithError(st.error().Text().c_str());
      return;
    }
    packets += (*h)->Counters().Captured;
  }
  state.SetItemsProcessed(static_cast<int64_t>(packets));
  state.counters["pkts_per_s"] = benchmark::Counter(static_cast<double>(packets), benchmark::Counter::kIsRate);
  state.counters["allocs_per_packet"] = packets ? static_cast<double>(allocs) / static_cast<double>(packets) : 0;
}

// Plays crafted exchanges of many clients: each connection's request and response are consumed
// at once, then the connection stays tracked, idle. Live bytes are read before the first and
// after the last packet, inside the run.
void BM_IdleConnection(benchmark::State& state) {
  const int clients = static_cast<int>(state.range(0));
  const auto server = zpcap::fixtures::Ep("10.0.0.1:5432");
  double perConn = 0;
  for (auto _ : state) {
    auto src = std::make_shared<tcp::sniffer::fixtures::FrameSource>();
    for (int c = 0; c < clients; c++) {
      zpcap::fixtures::Endpoint client;
      const uint32_t addr = htonl(0x0A010000u + static_cast<uint32_t>(c));
      std::memcpy(client.ip.data(), &addr, 4);
      client.port = 40000;
      src->frames.push_back(zpcap::fixtures::Frame(1, {client, server, 1000, 7, 0x18, "Q\0\0\0\x0dselect 1\0"s}));
      src->frames.push_back(zpcap::fixtures::Frame(1, {server, client, 7, 1014, 0x18, "Z\0\0\0\x05I"s}));
    }
    int64_t before = 0, liveDelta = 0;
    src->onStart = [&] { before = zr::bench::LiveBytes(); };
    src->onEnd = [&] { liveDelta = zr::bench::LiveBytes() - before; };
    auto sniffer = tcp::sniffer::fixtures::NewSniffer("idle", src, {{10, 0, 0, 1}, 5432},
                                                      [] { return std::make_shared<Consumer>(); });
    sniffer->Run(clients);
    perConn = static_cast<double>(liveDelta) / clients;
  }
  state.counters["bytes_per_idle_connection"] = perConn;
  g_fig.bytesPerIdle = perConn;
}

// Keeps the rate of each round for the summary lines.
void KeepFigures(const zr::bench::Reporter& reporter) {
  for (const zr::bench::RunFigures& r : reporter.Runs()) {
    if (r.name.starts_with("BM_LibpcapRead")) g_fig.libpcapRate.push_back(r.Counter("pkts_per_s"));
    if (r.name.starts_with("BM_SnifferPerturbed")) {
      g_fig.perturbedRate.push_back(r.Counter("pkts_per_s"));
    } else if (r.name.starts_with("BM_Sniffer")) {
      g_fig.snifferRate.push_back(r.Counter("pkts_per_s"));
      g_fig.allocsPerPacket = r.Counter("allocs_per_packet");
    }
  }
}

// Five, as the api and sampler benches take: with three, two rounds slowed by a neighbour decided
// the median.
constexpr int kRounds = 5;

// The median of the rounds' ratios of ours to the peer's; 0 without a pair.
double RoundRatio(const std::vector<double>& ours, const std::vector<double>& peer) {
  std::vector<double> r;
  for (size_t i = 0; i < ours.size() && i < peer.size(); i++) r.push_back(peer[i] > 0 ? ours[i] / peer[i] : 0.0);
  return zr::bench::Median(std::move(r));
}

bool ParseBinding(std::string_view text, tcp::sniffer::TcpAddr& out) {
  const auto bound = zr::wirenet::ParseBinding(text);
  if (!bound) return false;
  out.IP = bound->first.Bytes();
  out.Port = bound->second;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> rest = {argv[0]};
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a.rfind("--capture=", 0) == 0) {
      g_file = a.substr(10);
    } else if (a.rfind("--perturbed=", 0) == 0) {
      g_perturbed = a.substr(12);
    } else if (a.rfind("--binding=", 0) == 0) {
      if (!ParseBinding(a.substr(10), g_bind)) {
        std::fprintf(stderr, "bad --binding %s\n", a.c_str());
        return 2;
      }
    } else {
      rest.push_back(argv[i]);
    }
  }
  if (!g_file.empty()) {
    for (int round = 0; round < kRounds; round++) {
      benchmark::RegisterBenchmark("BM_LibpcapRead", BM_LibpcapRead)->Unit(benchmark::kMillisecond)->Iterations(1);
      benchmark::RegisterBenchmark("BM_Sniffer", BM_Sniffer, &g_file)->Unit(benchmark::kMillisecond)->Iterations(1);
      if (!g_perturbed.empty()) {
        benchmark::RegisterBenchmark("BM_SnifferPerturbed", BM_Sniffer, &g_perturbed)
            ->Unit(benchmark::kMillisecond)
            ->Iterations(1);
      }
    }
  } else {
    std::fprintf(stderr, "no --capture=FILE: only the idle-connection figure is measured\n");
  }
  benchmark::RegisterBenchmark("BM_IdleConnection", BM_IdleConnection)->Arg(20000)->Iterations(1);
  int n = static_cast<int>(rest.size());
  benchmark::Initialize(&n, rest.data());
  zr::bench::Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  KeepFigures(reporter);
  if (!g_file.empty()) {
    zr::bench::PrintBench("capture", "pkts_per_s", zr::bench::Median(g_fig.snifferRate), 0);
    zr::bench::PrintBench("capture", "ratio_vs_libpcap_read", RoundRatio(g_fig.snifferRate, g_fig.libpcapRate));
    zr::bench::PrintBench("capture", "libpcap_read_per_s", zr::bench::Median(g_fig.libpcapRate), 0);
    zr::bench::PrintBench("capture", "allocs_per_packet", g_fig.allocsPerPacket, 4);
    if (!g_perturbed.empty()) {
      zr::bench::PrintBench("capture", "perturbed_ratio_vs_clean", RoundRatio(g_fig.perturbedRate, g_fig.snifferRate));
      zr::bench::PrintBench("capture", "perturbed_pkts_per_s", zr::bench::Median(g_fig.perturbedRate), 0);
    }
  }
  zr::bench::PrintBench("capture", "bytes_per_idle_connection", g_fig.bytesPerIdle, 0);
  benchmark::Shutdown();
  return 0;
}
