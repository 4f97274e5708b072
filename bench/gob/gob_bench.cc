// The link's sample record through our gob codec, against Go's encoding/gob built and run in the
// same run (bench/gob/go): nanoseconds per record and the ratio Go / ours.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "agents/common/link_codec.h"
#include "support/reporter.h"
#include "support/support.h"

namespace {

namespace common = zr::agents::common;
namespace gob = zr::platform::gob;

// A fixed record. Its Text is "SELECT ", forty "col, ", then a 22-character tail: 229 characters.
zr::api_client::QuerySample Sample() {
  zr::api_client::QuerySample s;
  s.Query = 0x1122334455667788;
  s.Database = "postgres";
  s.User = "app";
  s.Origin = "10.0.0.1:5000";
  s.ApplicationName = "psql";
  s.Host = 42;
  s.Ts = 1700000000;
  s.Latency = 0.0125;
  s.Text = "SELECT ";
  for (int i = 0; i < 40; i++) s.Text += "col, ";
  s.Text += "x FROM t WHERE id = $1";
  s.ConnectionId = "c-1";
  return s;
}

// The first encode outside the loop sends the type definitions once, so the loop times only value
// records. Clearing out each time keeps one record per iteration.
void BM_GobEncodeSample(benchmark::State& state) {
  auto s = Sample();
  gob::Encoder enc;
  std::string out;
  common::EncodeQuerySample(enc, s, out);  // the definitions go once
  for (auto _ : state) {
    out.clear();
    common::EncodeQuerySample(enc, s, out);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_GobEncodeSample);

// One encoder writes 100,000 records, so the definitions sit only at the start of the stream. When
// the stream runs out, a fresh decoder is built with timing paused. left is n - 1 because the
// decode right after the rebuild uses the first record.
void BM_GobDecodeSample(benchmark::State& state) {
  auto s = Sample();
  gob::Encoder enc;
  std::string stream;
  const int n = 100000;
  for (int i = 0; i < n; i++) common::EncodeQuerySample(enc, s, stream);
  auto dec = std::make_unique<gob::Decoder>(std::string_view(stream));
  int left = n;
  zr::api_client::QuerySample got;
  for (auto _ : state) {
    if (left-- == 0) {
      state.PauseTiming();
      dec = std::make_unique<gob::Decoder>(std::string_view(stream));
      left = n - 1;
      state.ResumeTiming();
    }
    if (!common::DecodeQuerySample(*dec, got)) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(got.Query);
  }
}
BENCHMARK(BM_GobDecodeSample);

// Builds and runs Go's side; returns its figures by name, empty without Go.
std::map<std::string, double> RunGo() {
  std::map<std::string, double> m;
  std::string work = std::string(ZR_BINARY_DIR) + "/bench/gob-go";
  std::string cmd = "command -v go >/dev/null 2>&1 && mkdir -p " + work +
                    " && cd " ZR_SOURCE_DIR "/bench/gob/go && GOCACHE=" + work + "/cache GOPATH=" + work +
                    "/path GOFLAGS=-mod=mod GOPROXY=off GOTOOLCHAIN=local go build -o " + work + "/gob-bench . && " +
                    work + "/gob-bench";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return m;
  char name[64];
  double v;
  while (std::fscanf(p, "%63s %lf", name, &v) == 2) m[name] = v;
  pclose(p);
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  zr::bench::Reporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  // Find gives null when a benchmark did not run, for example when it was filtered out. In that
  // case nothing is printed.
  const zr::bench::RunFigures* encode = rep.Find("BM_GobEncodeSample");
  const zr::bench::RunFigures* decode = rep.Find("BM_GobDecodeSample");
  if (encode != nullptr && decode != nullptr) {
    zr::bench::PrintBench("gob", "encode_ns", encode->realNs, 1);
    zr::bench::PrintBench("gob", "decode_ns", decode->realNs, 1);
    auto go = RunGo();
    if (go.count("encode_ns") && go.count("decode_ns")) {
      // Go's time over ours, so above 1 means ours is faster; for example, 400 ns against 200 ns
      // gives 2.00.
      zr::bench::PrintBench("gob", "encode_ratio_vs_go", go["encode_ns"] / encode->realNs, 2);
      zr::bench::PrintBench("gob", "decode_ratio_vs_go", go["decode_ns"] / decode->realNs, 2);
    } else {
      std::printf("go not available: no ratios\n");
    }
  }
  benchmark::Shutdown();
  return 0;
}
