#pragma once
// Shared by the benchmarks: an allocation counter, the BENCH summary line and the median of rounds.
//
// Calling Allocations() links in the replaced global operator new and new[] (alloc_counter.cc),
// which count every call of the process; a benchmark that never calls it keeps the library's own
// allocator.
#include <cstdint>
#include <string_view>
#include <vector>

namespace zr::bench {

// How many times operator new or new[] ran in this process so far.
uint64_t Allocations();

// "BENCH <suite> <metric> <value>" on standard output, value with the given number of decimals,
// flushed at once so that it follows Google Benchmark's table in order.
void PrintBench(std::string_view suite, std::string_view metric, double value, int decimals = 2);
// The same with an integer value.
void PrintBench(std::string_view suite, std::string_view metric, uint64_t value);

// The middle value of repeated measurements (the upper middle of an even count); 0 for none.
double Median(std::vector<double> v);

}  // namespace zr::bench
