// The aggregator senders against the bare system calls they wrap: samples of 20,000 points through
// the packet, stream and text senders, and the same datagrams or records pre-encoded and written
// with sendto/write. Prints BENCH aggr packet_ratio_vs_sendto, stream_ratio_vs_write,
// text_ratio_vs_sendto (sender throughput / bare throughput, medians) and allocs_per_point.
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
#include <iostream>
#include <new>
#include <thread>
#include <vector>

#include "core/aggregator/encode.h"
#include "core/aggregator/sender.h"

// Every operator new is counted; GCC cannot see that the operator delete below matches it.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {
std::atomic<uint64_t> allocations{0};
}  // namespace

void* operator new(std::size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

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

// CPU seconds of the sending thread of each run: on a shared machine a waiting thread's wall time
// says more about the neighbours than about the code.
std::vector<double> packetSenderCpu, packetBareCpu, streamSenderCpu, streamBareCpu, textSenderCpu, textBareCpu;

// Seconds for the sender to take and write every sample (its CPU seconds to *cpu); allocations per
// point go to *allocsPerPoint.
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
  const uint64_t a0 = allocations.load();
  const auto start = std::chrono::steady_clock::now();
  for (Sample& s : samples) ch->Send(std::move(s));
  ch->Close();
  t.join();
  const auto end = std::chrono::steady_clock::now();
  if (allocsPerPoint != nullptr) {
    *allocsPerPoint = static_cast<double>(allocations.load() - a0) / (static_cast<double>(kPoints) * kSamples);
  }
  return std::chrono::duration<double>(end - start).count();
}

double RunSendto(const std::vector<std::string>& datagrams, const UdpSink& sink, double* cpu) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const double c0 = ThreadCpuSeconds();
  const auto start = std::chrono::steady_clock::now();
  for (const auto& d : datagrams) {
    sendto(fd, d.data(), d.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&sink.sa), sizeof sink.sa);
  }
  const auto end = std::chrono::steady_clock::now();
  *cpu = ThreadCpuSeconds() - c0;
  ::close(fd);
  return std::chrono::duration<double>(end - start).count();
}

double RunWrite(const std::vector<std::string>& records, const UnixSink& sink, double* cpu) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, sink.path.c_str(), sink.path.size());
  connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  const double c0 = ThreadCpuSeconds();
  const auto start = std::chrono::steady_clock::now();
  for (const auto& r : records) {
    size_t off = 0;
    while (off < r.size()) {
      const ssize_t n = send(fd, r.data() + off, r.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
  }
  const auto end = std::chrono::steady_clock::now();
  *cpu = ThreadCpuSeconds() - c0;
  ::close(fd);
  return std::chrono::duration<double>(end - start).count();
}

std::vector<double> packetSender, packetBare, streamSender, streamBare, textSender, textBare, allocs;

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void BM_PacketSender(benchmark::State& state) {
  UdpSink sink;
  auto client = agg::NewClient("udp", sink.Addr());
  for (auto _ : state) {
    double a = 0, cpu = 0;
    const double s = RunSender(&agg::sendGobsToAggregatorPacket, **client, true, &a, &cpu);
    state.SetIterationTime(s);
    packetSender.push_back(s);
    packetSenderCpu.push_back(cpu);
    allocs.push_back(a);
  }
  state.SetItemsProcessed(state.iterations() * kPoints * kSamples);
}
void BM_PacketSendto(benchmark::State& state) {
  UdpSink sink;
  const auto d = PreEncoded(Samples(), agg::kPacketRecordCap, false);
  for (auto _ : state) {
    double cpu = 0;
    const double s = RunSendto(d, sink, &cpu);
    state.SetIterationTime(s);
    packetBare.push_back(s);
    packetBareCpu.push_back(cpu);
  }
  state.SetItemsProcessed(state.iterations() * kPoints * kSamples);
}
void BM_StreamSender(benchmark::State& state) {
  UnixSink sink;
  for (auto _ : state) {
    agg::UnixClient client(sink.path);
    double cpu = 0;
    const double s = RunSender(&agg::sendGobsToAggregatorStream, client, false, nullptr, &cpu);
    state.SetIterationTime(s);
    streamSender.push_back(s);
    streamSenderCpu.push_back(cpu);
  }
  state.SetItemsProcessed(state.iterations() * kPoints * kSamples);
}
void BM_StreamWrite(benchmark::State& state) {
  UnixSink sink;
  const auto r = PreEncoded(Samples(), agg::kStreamRecordCap, false);
  for (auto _ : state) {
    double cpu = 0;
    const double s = RunWrite(r, sink, &cpu);
    state.SetIterationTime(s);
    streamBare.push_back(s);
    streamBareCpu.push_back(cpu);
  }
  state.SetItemsProcessed(state.iterations() * kPoints * kSamples);
}
void BM_TextSender(benchmark::State& state) {
  UdpSink sink;
  auto client = agg::NewClient("udp", sink.Addr());
  for (auto _ : state) {
    double cpu = 0;
    const double s = RunSender(&agg::sendTextToAggregator, **client, false, nullptr, &cpu);
    state.SetIterationTime(s);
    textSender.push_back(s);
    textSenderCpu.push_back(cpu);
  }
  state.SetItemsProcessed(state.iterations() * kPoints * kSamples);
}
void BM_TextSendto(benchmark::State& state) {
  UdpSink sink;
  const auto d = PreEncoded(Samples(), 0, true);
  for (auto _ : state) {
    double cpu = 0;
    const double s = RunSendto(d, sink, &cpu);
    state.SetIterationTime(s);
    textBare.push_back(s);
    textBareCpu.push_back(cpu);
  }
  state.SetItemsProcessed(state.iterations() * kPoints * kSamples);
}

BENCHMARK(BM_PacketSender)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(7);
BENCHMARK(BM_PacketSendto)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(7);
BENCHMARK(BM_StreamSender)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(7);
BENCHMARK(BM_StreamWrite)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(7);
BENCHMARK(BM_TextSender)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(7);
BENCHMARK(BM_TextSendto)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(7);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Throughput ratios of the medians: the same bytes, so time_bare / time_sender, in CPU seconds of
  // the sending thread; the wall-clock ratios follow for comparison.
  auto ratio = [](const std::vector<double>& sender, const std::vector<double>& bare) {
    const double s = Median(sender);
    return s > 0 ? Median(bare) / s : 0;
  };
  std::cout << "BENCH aggr packet_ratio_vs_sendto " << ratio(packetSenderCpu, packetBareCpu) << "\n"
            << "BENCH aggr stream_ratio_vs_write " << ratio(streamSenderCpu, streamBareCpu) << "\n"
            << "BENCH aggr text_ratio_vs_sendto " << ratio(textSenderCpu, textBareCpu) << "\n"
            << "BENCH aggr packet_wall_ratio_vs_sendto " << ratio(packetSender, packetBare) << "\n"
            << "BENCH aggr stream_wall_ratio_vs_write " << ratio(streamSender, streamBare) << "\n"
            << "BENCH aggr text_wall_ratio_vs_sendto " << ratio(textSender, textBare) << "\n"
            << "BENCH aggr allocs_per_point " << Median(allocs) << std::endl;
  return 0;
}
