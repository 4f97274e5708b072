#pragma once
// The reporter every benchmark runs under: Google Benchmark's table on standard output, without
// colours (their escape codes would run into the BENCH lines that follow it), keeping the figures
// of each run for those summary lines.
#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace zr::bench {

// One reported run; times are per iteration.
struct RunFigures {
  std::string name;       // the run's name as the table shows it: "BM_Push/8000", "BM_X/iterations:3"
  std::string aggregate;  // "" for a measured run, else the statistic ("mean", "median", ...)
  double realNs = 0;      // wall time
  double cpuNs = 0;       // processor time: the one to use on a shared machine
  std::map<std::string, double> counters;

  double Counter(std::string_view counter) const;  // 0 when the run has none of that name
};

class Reporter : public benchmark::ConsoleReporter {
 public:
  Reporter() : ConsoleReporter(OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override;

  // Every run, in the order reported.
  const std::vector<RunFigures>& Runs() const { return runs_; }
  // The run that stands for the benchmark of that name: the median of its repetitions when it was
  // repeated, else its first measured run; null when none ran.
  const RunFigures* Find(std::string_view name) const;

 private:
  std::vector<RunFigures> runs_;
};

}  // namespace zr::bench
