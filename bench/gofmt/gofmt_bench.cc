// Sprintf on log-line shaped formats, against snprintf and libfmt rendering the same text.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "platform/gofmt/gofmt.h"
#include "support/reporter.h"
#include "support/support.h"

namespace gofmt = zr::platform::gofmt;
using namespace std::chrono_literals;

namespace {

// One string for every benchmark here, so all render the same host; gofmt and libfmt take the
// std::string, snprintf its c_str.
const std::string kHost = "db-primary-01";

void BM_GofmtLogLine(benchmark::State& state) {
  for (auto _ : state) {
    std::string s = gofmt::Sprintf("connection %s:%d closed after %d queries, %.2f ms", kHost, 5432, 1234, 17.256);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_GofmtLogLine);

void BM_SnprintfLogLine(benchmark::State& state) {
  for (auto _ : state) {
    char buf[128];
    // 128 bytes hold the rendered line, so n, the length snprintf reports, is the length written;
    // building s from it gives this peer the same std::string result the others return.
    int n = std::snprintf(buf, sizeof buf, "connection %s:%d closed after %d queries, %.2f ms", kHost.c_str(), 5432,
                          1234, 17.256);
    std::string s(buf, static_cast<size_t>(n));
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_SnprintfLogLine);

void BM_LibfmtLogLine(benchmark::State& state) {
  for (auto _ : state) {
    // The same text in libfmt's syntax; {:.2f} rounds to two decimals as %.2f does.
    std::string s = fmt::format("connection {}:{} closed after {} queries, {:.2f} ms", kHost, 5432, 1234, 17.256);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_LibfmtLogLine);

void BM_GofmtValues(benchmark::State& state) {
  const std::vector<int> list = {1, 2, 3, 4};
  for (auto _ : state) {
    // Not a peer of the log line: %v on a duration, a double and a vector, and %q on a string.
    std::string s = gofmt::Sprintf("took %v, ratio %v, ids %v, name %q", 1500ms, 0.333, list, kHost);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_GofmtValues);

void BM_GofmtAppendReused(benchmark::State& state) {
  std::string buf;
  for (auto _ : state) {
    // Clearing keeps the capacity, so after the first pass Appendf writes into storage already
    // grown and the figure leaves out the result string's allocation.
    buf.clear();
    gofmt::Appendf(buf, "connection %s:%d closed after %d queries, %.2f ms", kHost, 5432, 1234, 17.256);
    benchmark::DoNotOptimize(buf);
  }
}
BENCHMARK(BM_GofmtAppendReused);

}  // namespace

// Runs the suite, then prints the BENCH lines: nanoseconds per log line and the ratio to the peers.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  zr::bench::Reporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  const auto* line = rep.Find("BM_GofmtLogLine");
  const auto* libc = rep.Find("BM_SnprintfLogLine");
  const auto* libfmt = rep.Find("BM_LibfmtLogLine");
  const auto* values = rep.Find("BM_GofmtValues");
  const auto* reused = rep.Find("BM_GofmtAppendReused");
  // The two ratios need all three peers; the values and reused figures print 0 when their run is
  // absent.
  if (line && libc && libfmt) {
    zr::bench::PrintBench("gofmt", "sprintf_log_line_ns", line->cpuNs, 1);
    // CPU time over CPU time: 200 ns against 100 ns prints 2.00, above 1 meaning gofmt is slower.
    zr::bench::PrintBench("gofmt", "sprintf_vs_snprintf_ratio", line->cpuNs / libc->cpuNs, 2);
    zr::bench::PrintBench("gofmt", "sprintf_vs_libfmt_ratio", line->cpuNs / libfmt->cpuNs, 2);
    zr::bench::PrintBench("gofmt", "sprintf_values_ns", values ? values->cpuNs : 0.0, 1);
    zr::bench::PrintBench("gofmt", "appendf_reused_ns", reused ? reused->cpuNs : 0.0, 1);
  }
  benchmark::Shutdown();
  return 0;
}
