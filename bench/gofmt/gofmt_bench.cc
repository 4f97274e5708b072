// Sprintf on log-line shaped formats, against snprintf and libfmt rendering the same text.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "platform/gofmt/gofmt.h"
#include "support/support.h"

namespace gofmt = zr::platform::gofmt;
using namespace std::chrono_literals;

namespace {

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
    int n = std::snprintf(buf, sizeof buf, "connection %s:%d closed after %d queries, %.2f ms", kHost.c_str(), 5432,
                          1234, 17.256);
    std::string s(buf, static_cast<size_t>(n));
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_SnprintfLogLine);

void BM_LibfmtLogLine(benchmark::State& state) {
  for (auto _ : state) {
    std::string s = fmt::format("connection {}:{} closed after {} queries, {:.2f} ms", kHost, 5432, 1234, 17.256);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_LibfmtLogLine);

void BM_GofmtValues(benchmark::State& state) {
  const std::vector<int> list = {1, 2, 3, 4};
  for (auto _ : state) {
    std::string s = gofmt::Sprintf("took %v, ratio %v, ids %v, name %q", 1500ms, 0.333, list, kHost);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_GofmtValues);

void BM_GofmtAppendReused(benchmark::State& state) {
  std::string buf;
  for (auto _ : state) {
    buf.clear();
    gofmt::Appendf(buf, "connection %s:%d closed after %d queries, %.2f ms", kHost, 5432, 1234, 17.256);
    benchmark::DoNotOptimize(buf);
  }
}
BENCHMARK(BM_GofmtAppendReused);

}  // namespace

// Runs the suite, then prints the BENCH lines: nanoseconds per log line and the ratio to the peers.
class Collect : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // With repetitions the median stands for the benchmark; single runs stand for themselves.
    for (const auto& r : runs) {
      const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
      if (r.run_type == Run::RT_Aggregate && !median) continue;
      if (median || !ns_.count(r.run_name.function_name)) ns_[r.run_name.function_name] = r.GetAdjustedCPUTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> ns_;
};

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Collect rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  auto& ns = rep.ns_;
  if (ns.count("BM_GofmtLogLine") && ns.count("BM_SnprintfLogLine") && ns.count("BM_LibfmtLogLine")) {
    zr::bench::PrintBench("gofmt", "sprintf_log_line_ns", ns["BM_GofmtLogLine"], 1);
    zr::bench::PrintBench("gofmt", "sprintf_vs_snprintf_ratio", ns["BM_GofmtLogLine"] / ns["BM_SnprintfLogLine"], 2);
    zr::bench::PrintBench("gofmt", "sprintf_vs_libfmt_ratio", ns["BM_GofmtLogLine"] / ns["BM_LibfmtLogLine"], 2);
    zr::bench::PrintBench("gofmt", "sprintf_values_ns", ns["BM_GofmtValues"], 1);
    zr::bench::PrintBench("gofmt", "appendf_reused_ns", ns["BM_GofmtAppendReused"], 1);
  }
  benchmark::Shutdown();
  return 0;
}
