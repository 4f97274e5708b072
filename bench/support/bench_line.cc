/*
 * Writes the "BENCH suite metric value" lines the benchmark mains print, flushing each so it keeps
 * its place among other output, and gives the median their summaries take.
 */
#include <algorithm>
#include <cstdio>

#include "support/support.h"

namespace zr::bench {

void PrintBench(std::string_view suite, std::string_view metric, double value, int decimals) {
  std::printf("BENCH %.*s %.*s %.*f\n", int(suite.size()), suite.data(), int(metric.size()), metric.data(), decimals,
              value);
  std::fflush(stdout);
}

void PrintBench(std::string_view suite, std::string_view metric, uint64_t value) {
  std::printf("BENCH %.*s %.*s %llu\n", int(suite.size()), suite.data(), int(metric.size()), metric.data(),
              static_cast<unsigned long long>(value));
  std::fflush(stdout);
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // Upper middle for an even count: {1, 2, 3, 4} gives 3.
  return v[v.size() / 2];
}

}  // namespace zr::bench
