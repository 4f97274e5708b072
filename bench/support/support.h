#pragma once
// Shared by the benchmarks: an allocation counter and the BENCH summary line.
//
// Calling Allocations() links in the replaced global operator new and new[] (alloc_counter.cc),
// which count every call of the process; a benchmark that never calls it keeps the library's own
// allocator.
#include <cstdint>
#include <string>
#include <string_view>

namespace zr::bench {

// How many times operator new or new[] ran in this process so far.
uint64_t Allocations();

// "BENCH <suite> <metric> <value>" on standard output, value with the given number of decimals,
// flushed at once so that it follows Google Benchmark's table in order.
void PrintBench(std::string_view suite, std::string_view metric, double value, int decimals = 2);
// The same with an integer value.
void PrintBench(std::string_view suite, std::string_view metric, uint64_t value);

// The large pgbench capture of bench/decode/make_capture.sh: ZR_BENCH_CAPTURE, else the build
// directory's bench/decode-pgbench.pcap, made when missing; the server's port from FILE.port.
// Ends the process when neither can be had.
struct PgbenchCapture {
  std::string file;
  int port = 0;
};
PgbenchCapture OpenPgbenchCapture();

}  // namespace zr::bench
