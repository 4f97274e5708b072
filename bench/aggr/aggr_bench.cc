// The aggregator senders against the bare system calls they wrap: samples of 20,000 points through
// the packet, stream and text senders, and the same datagrams or records pre-encoded and written
// with sendto/send on the same kind of socket. Each repetition runs a sender and its bare peer back
// to back (the order alternating), each on a fresh thread, so both see the same load on a shared
// machine. Prints BENCH aggr packet_ratio_vs_sendto, stream_ratio_vs_write, text_ratio_vs_sendto
// (bare CPU seconds / sender CPU seconds of the sending thread, median over the repetitions), the
// same in wall time, and allocs_per_point.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "core/aggregator/encode.h"
#include "core/aggregator/sender.h"
#include "support/support.h"

namespace {

using namespace std::chrono_literals;
using zr::core::aggregator::Client;
using zr::core::telemetry::Observation;
using zr::core::telemetry::Sample;
namespace agg = zr::core::aggregator;

constexpr int kPoints = 20000;
constexpr int kSamples = 10;

std::vector<std::string> Names() {
  std::vector<std::string> out;
  char buf[64];
  for (int i = 0; i < kPoints; i++) {
    std::snprintf(buf, sizeof buf, "host.queries.q.%016x.%s", i * 2654435761u, i % 2 ? "count" : "latency");
    out.emplace_back(buf);
  }
  return out;
}

std::vector<Sample> Samples() {
  static const std::vector<std::string> names = Names();
  std::vector<Sample> out;
  for (int s = 0; s < kSamples; s++) {
    Sample sm = zr::core::telemetry::NewSample(42, {1});  // an earlier second: sent at once, unpaced
    sm.Points.reserve(kPoints + 1);
    for (int i = 0; i < kPoints; i++) sm.Add(names[i], i * 0.25, i % 3 ? 'c' : 'g');
    out.push_back(std::move(sm));
  }
  return out;
}

// The datagrams or records the senders would write for these samples.
std::vector<std::string> PreEncoded(const std::vector<Sample>& samples, size_t cap, bool text) {
  std::vector<std::string> out;
  std::vector<uint8_t> buf(cap);
  for (const Sample& s : samples) {
    const auto obs = s.GetObservations();
    if (text) {
      std::string d;
      for (const Observation& o : obs) {
        agg::encodeObservation(o, d);
        if (d.size() >= 508) {
          out.push_back(d);
          d.clear();
        } else {
          d += '\n';
        }
      }
      if (!d.empty()) out.push_back(d);
      continue;
    }
    size_t pos = 0;
    while (pos < obs.size()) {
      const auto r = agg::encodeObservationsBinbuf(std::span(obs).subspan(pos), buf);
      out.emplace_back(reinterpret_cast<const char*>(buf.data()), r.Len);
      pos += r.Consumed;
    }
  }
  return out;
}

struct UdpSink {
  UdpSink() {
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  }
  ~UdpSink() { ::close(fd); }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(ntohs(sa.sin_port)); }
  int fd;
  sockaddr_in sa{};
};

// A UNIX listener whose every connection is read to its end on a thread.
struct UnixSink {
  UnixSink() {
    char tmpl[] = "/tmp/zr-aggr-bench-XXXXXX";
    dir = mkdtemp(tmpl);
    path = dir + "/s";
    fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path, path.c_str(), path.size());
    bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    listen(fd, 16);
    reader = std::thread([this] {
      for (;;) {
        const int c = accept(fd, nullptr, nullptr);
        if (c < 0) return;
        std::vector<char> b(1 << 16);
        while (read(c, b.data(), b.size()) > 0) {
        }
        ::close(c);
      }
    });
  }
  ~UnixSink() {
    shutdown(fd, SHUT_RDWR);
    ::close(fd);
    reader.join();
    std::filesystem::remove_all(dir);
  }
  std::string dir, path;
  int fd;
  std::thread reader;
};

class NullLogger final : public zr::core::log::Logger {
 public:
  [[noreturn]] void Fatal(zr::core::log::Args) override { std::abort(); }
  [[noreturn]] void Fatalf(std::string_view, zr::core::log::Args) override { std::abort(); }
  [[noreturn]] void Fatalln(zr::core::log::Args) override { std::abort(); }
  [[noreturn]] void Panic(zr::core::log::Args) override { std::abort(); }
  [[noreturn]] void Panicf(std::string_view, zr::core::log::Args) override { std::abort(); }
  [[noreturn]] void Panicln(zr::core::log::Args) override { std::abort(); }
  void Print(zr::core::log::Args) override {}
  void Printf(std::string_view, zr::core::log::Args) override {}
  void Println(zr::core::log::Args) override {}
};

using Loop = void (*)(const agg::SampleChan&, zr::core::log::Logger&, Client&, std::string_view,
                      const agg::SenderOptions&);

double ThreadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Seconds for the sender to take and write every sample; its thread's CPU seconds (on a shared
// machine a waiting thread's wall time says more about the neighbours than about the code) go to
// *cpu, allocations per point to *allocsPerPoint.
double RunSender(Loop loop, Client& client, bool paced, double* allocsPerPoint, double* cpu) {
  std::vector<Sample> samples = Samples();
  zr::platform::clock::FakeClock clock;
  agg::SenderOptions opts;
  opts.Clock = &clock;
  opts.Seed = 1;
  auto ch = zr::platform::chan::Make<Sample>(400);
  NullLogger logger;
  std::thread t([&] {
    const double c0 = ThreadCpuSeconds();
    loop(ch, logger, client, "bench", opts);
    *cpu = ThreadCpuSeconds() - c0;
  });
  if (paced) {
    clock.BlockUntilWaiters(1);
    clock.Advance(29ms);  // past the start offset
  }
  clock.BlockUntilWaiters(1);
  const uint64_t a0 = zr::bench::Allocations();
  const auto start = std::chrono::steady_clock::now();
  for (Sample& s : samples) ch->Send(std::move(s));
  ch->Close();
  t.join();
  const auto end = std::chrono::steady_clock::now();
  if (allocsPerPoint != nullptr) {
    *allocsPerPoint = static_cast<double>(zr::bench::Allocations() - a0) / (static_cast<double>(kPoints) * kSamples);
  }
  return std::chrono::duration<double>(end - start).count();
}

// The sending socket of the bare peer: what UDPConn::Listen("udp") makes (dual-stack IPv6, the
// IPv4 sink's address mapped; IPv4 on a host without IPv6), so both sides take the same path
// through the kernel.
struct BareUdpSocket {
  explicit BareUdpSocket(const UdpSink& sink) {
    fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
      const int only6 = 0;
      setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only6, sizeof only6);
      sockaddr_in6 any{};
      any.sin6_family = AF_INET6;
      bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any);
      auto* d = reinterpret_cast<sockaddr_in6*>(&dst);
      d->sin6_family = AF_INET6;
      d->sin6_port = sink.sa.sin_port;
      d->sin6_addr.s6_addr[10] = 0xFF;
      d->sin6_addr.s6_addr[11] = 0xFF;
      std::memcpy(&d->sin6_addr.s6_addr[12], &sink.sa.sin_addr, 4);
      len = sizeof(sockaddr_in6);
    } else {
      fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      std::memcpy(&dst, &sink.sa, sizeof sink.sa);
      len = sizeof sink.sa;
    }
  }
  ~BareUdpSocket() { ::close(fd); }
  int fd;
  sockaddr_storage dst{};
  socklen_t len = 0;
};

// Runs f on a thread of its own, as each sender runs; its CPU seconds go to *cpu, and the wall
// seconds it took are returned.
template <class F>
double OnFreshThread(F f, double* cpu) {
  double wall = 0;
  std::thread t([&] {
    const double c0 = ThreadCpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    f();
    wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    *cpu = ThreadCpuSeconds() - c0;
  });
  t.join();
  return wall;
}

double RunSendto(const std::vector<std::string>& datagrams, const UdpSink& sink, double* cpu) {
  const BareUdpSocket sock(sink);
  return OnFreshThread(
      [&] {
        for (const auto& d : datagrams) {
          sendto(sock.fd, d.data(), d.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&sock.dst), sock.len);
        }
      },
      cpu);
}

double RunWrite(const std::vector<std::string>& records, const UnixSink& sink, double* cpu) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, sink.path.c_str(), sink.path.size());
  connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  const double wall = OnFreshThread(
      [&] {
        for (const auto& r : records) {
          size_t off = 0;
          while (off < r.size()) {
            const ssize_t n = send(fd, r.data() + off, r.size() - off, MSG_NOSIGNAL);
            if (n <= 0) break;
            off += static_cast<size_t>(n);
          }
        }
      },
      cpu);
  ::close(fd);
  return wall;
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The per-repetition ratios bare / sender, in CPU and in wall seconds.
struct Ratios {
  std::vector<double> cpu, wall;
  void Add(double senderCpu, double bareCpu, double senderWall, double bareWall) {
    cpu.push_back(senderCpu > 0 ? bareCpu / senderCpu : 0);
    wall.push_back(senderWall > 0 ? bareWall / senderWall : 0);
  }
};

Ratios packetRatios, streamRatios, textRatios;
std::vector<double> allocs;

// Runs sender and bare once each, the bare one first on odd repetitions; the sender's wall time is
// the iteration's time.
template <class S, class B>
void Alternate(benchmark::State& state, Ratios& out, S sender, B bare) {
  int64_t i = 0;
  for (auto _ : state) {
    double sCpu = 0, bCpu = 0, sWall = 0, bWall = 0;
    if (i++ % 2 == 0) {
      sWall = sender(&sCpu);
      bWall = bare(&bCpu);
    } else {
      bWall = bare(&bCpu);
      sWall = sender(&sCpu);
    }
    state.SetIterationTime(sWall);
    out.Add(sCpu, bCpu, sWall, bWall);
  }
  state.SetItemsProcessed(state.iterations() * kPoints * kSamples);
}

void BM_PacketSenderVsSendto(benchmark::State& state) {
  UdpSink sink;
  auto client = agg::NewClient("udp", sink.Addr());  // the kind "auto" makes for an IP address
  const auto d = PreEncoded(Samples(), agg::kPacketRecordCap, false);
  Alternate(
      state, packetRatios,
      [&](double* cpu) {
        double a = 0;
        const double s = RunSender(&agg::sendGobsToAggregatorPacket, **client, true, &a, cpu);
        allocs.push_back(a);
        return s;
      },
      [&](double* cpu) { return RunSendto(d, sink, cpu); });
}
void BM_StreamSenderVsWrite(benchmark::State& state) {
  UnixSink sink;
  const auto r = PreEncoded(Samples(), agg::kStreamRecordCap, false);
  Alternate(
      state, streamRatios,
      [&](double* cpu) {
        agg::UnixClient client(sink.path);
        return RunSender(&agg::sendGobsToAggregatorStream, client, false, nullptr, cpu);
      },
      [&](double* cpu) { return RunWrite(r, sink, cpu); });
}
void BM_TextSenderVsSendto(benchmark::State& state) {
  UdpSink sink;
  auto client = agg::NewClient("udp", sink.Addr());
  const auto d = PreEncoded(Samples(), 0, true);
  Alternate(
      state, textRatios,
      [&](double* cpu) { return RunSender(&agg::sendTextToAggregator, **client, false, nullptr, cpu); },
      [&](double* cpu) { return RunSendto(d, sink, cpu); });
}

BENCHMARK(BM_PacketSenderVsSendto)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(15);
BENCHMARK(BM_StreamSenderVsWrite)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(15);
BENCHMARK(BM_TextSenderVsSendto)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(15);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  using zr::bench::PrintBench;
  PrintBench("aggr", "packet_ratio_vs_sendto", Median(packetRatios.cpu));
  PrintBench("aggr", "stream_ratio_vs_write", Median(streamRatios.cpu));
  PrintBench("aggr", "text_ratio_vs_sendto", Median(textRatios.cpu));
  PrintBench("aggr", "packet_wall_ratio_vs_sendto", Median(packetRatios.wall));
  PrintBench("aggr", "stream_wall_ratio_vs_write", Median(streamRatios.wall));
  PrintBench("aggr", "text_wall_ratio_vs_sendto", Median(textRatios.wall));
  PrintBench("aggr", "allocs_per_point", Median(allocs), 6);
  return 0;
}
