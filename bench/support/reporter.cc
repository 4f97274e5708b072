/*
 * Records, for each run it passes on to the console table, its name, aggregate kind, times in
 * nanoseconds and counters, so that Find can pick the figure that stands for a benchmark.
 */
#include "support/reporter.h"

namespace zr::bench {

double RunFigures::Counter(std::string_view counter) const {
  const auto it = counters.find(std::string(counter));
  return it == counters.end() ? 0.0 : it->second;
}

void Reporter::ReportRuns(const std::vector<Run>& runs) {
  for (const Run& r : runs) {
    RunFigures f;
    f.name = r.run_name.str();
    if (r.run_type == Run::RT_Aggregate) f.aggregate = r.aggregate_name;
    // Factor to nanoseconds: for milliseconds the multiplier is 1e3, so 1e9/1e3 = 1e6 and 2.5 ms
    // becomes 2.5e6 ns.
    const double toNs = 1e9 / benchmark::GetTimeUnitMultiplier(r.time_unit);
    f.realNs = r.GetAdjustedRealTime() * toNs;
    f.cpuNs = r.GetAdjustedCPUTime() * toNs;
    for (const auto& [k, c] : r.counters) f.counters[k] = static_cast<double>(c);
    runs_.push_back(std::move(f));
  }
  ConsoleReporter::ReportRuns(runs);
}

const RunFigures* Reporter::Find(std::string_view name) const {
  const RunFigures* first = nullptr;
  for (const RunFigures& f : runs_) {
    if (f.name != name) continue;
    // A median wins even when a measured run of that name came earlier.
    if (f.aggregate == "median") return &f;
    // Other aggregates such as mean are never chosen.
    if (first == nullptr && f.aggregate.empty()) first = &f;
  }
  return first;
}

}  // namespace zr::bench
