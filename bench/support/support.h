#pragma once
// Shared by the benchmarks: an allocation counter, live heap bytes, the BENCH summary line and
// the median of rounds.
//
// Calling Allocations() or LiveBytes() links in the replaced global operator new and new[] (alloc_counter.cc),
// which count every call of the process; a benchmark that never calls it keeps the library's own
// allocator.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zr::bench {

// How many times operator new or new[] ran in this process so far.
uint64_t Allocations();
// The usable bytes of the blocks operator new and new[] handed out that are not freed yet.
int64_t LiveBytes();

// "BENCH <suite> <metric> <value>" on standard output, value with the given number of decimals,
// flushed at once so that it follows Google Benchmark's table in order.
void PrintBench(std::string_view suite, std::string_view metric, double value, int decimals = 2);
// The same with an integer value.
void PrintBench(std::string_view suite, std::string_view metric, uint64_t value);

// The middle value of repeated measurements (the upper middle of an even count); 0 for none.
double Median(std::vector<double> v);

// The large pgbench capture the decoding benchmarks share: ZR_BENCH_CAPTURE, else the one in the
// build directory, made by bench/decode/make_capture.sh when missing. Its server port (from
// FILE.port) goes to port; false, after a line on standard error, when either is unavailable.
bool PgbenchCapture(const std::string& buildDir, const std::string& sourceDir, std::string& file, int& port);

}  // namespace zr::bench
