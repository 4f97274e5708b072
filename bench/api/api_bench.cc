// The service API client against a Go HTTPS server on 127.0.0.1: check-in POSTs (40 tasks, 4
// callers) over kept-alive TLS, compared with Go's net/http doing the same, and with a new TLS
// connection per request; JSON + gzip of a 500-digest upload compared with encoding/json +
// compress/gzip.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "api-client/client.h"
#include "api-client/records.h"
#include "api-client/records_json.h"
#include "api-client/services.h"
#include "platform/http/testing_fake.h"
#include "support/support.h"
#include "testing/child.h"
#include "wirenet/netsetup.h"

namespace {

using namespace zr;
using Clock = std::chrono::steady_clock;
namespace fake = platform::http::testing;

// Number of threads that issue check-ins at once in CheckinRate; each caller's share of n is n /
// kCallers, rounded down.
constexpr int kCallers = 4;
constexpr int kTasks = 40;

// Forty task statuses; every third one (i % 3 == 0) carries "busy" in its third field and the rest
// carry an empty string, so the body mixes both forms.
std::vector<api_client::AgentTaskStatus> Tasks() {
  std::vector<api_client::AgentTaskStatus> t;
  for (int i = 0; i < kTasks; i++) t.push_back({"task-" + std::to_string(i), "OK", i % 3 ? "" : "busy", 1700000000u});
  return t;
}

// Five hundred queries for the upload body. Ids come from i * 2654435761 + 1 in size_t, so they
// are distinct and none is zero: id 1 for i = 0, id 2654435762 for i = 1. Each digest differs only
// by its table name.
std::vector<api_client::Query> Digests() {
  std::vector<api_client::Query> qs(500);
  for (size_t i = 0; i < qs.size(); i++) {
    qs[i].Id = i * 2654435761u + 1;
    qs[i].Digest = "SELECT a, b, c FROM table_" + std::to_string(i) +
                   " WHERE id = $1 AND name <> $2 ORDER BY created_at DESC LIMIT $3";
  }
  return qs;
}

// The Go peer: a server that keeps connections alive, a server started with "close", and the
// binary that also runs the Go client and body figures. ok is set only after every step has
// succeeded.
struct Peers {
  fake::TempDir dir;
  std::string goPeer;
  std::unique_ptr<testing::Child> keep, close;
  int keepPort = 0, closePort = 0;
  bool ok = false;

  Peers() {
    const fake::Certs& certs = fake::Certs::Get();
    if (!certs.ok) return;
    goPeer = dir.File("peer");
    // Builds offline with the local Go toolchain. The Go cache and GOPATH sit in the temporary
    // directory, so the build leaves nothing behind.
    std::string build = "cd " + std::string(ZR_SOURCE_DIR) + "/bench/api/peer && GOCACHE=" + dir.File("gocache") +
                        " GOPATH=" + dir.File("gopath") +
                        " GOFLAGS=-mod=mod GOPROXY=off GOTOOLCHAIN=local go build -o " + goPeer + " .";
    auto r = testing::Run({"/bin/sh", "-c", build}, testing::EnvWith({}), std::chrono::seconds(600));
    if (r.exit_status != 0) {
      std::fprintf(stderr, "go build failed: %s%s\n", r.out.c_str(), r.err.c_str());
      return;
    }
    keep = std::make_unique<testing::Child>(std::vector<std::string>{goPeer, "server", certs.server, certs.serverKey},
                                            testing::EnvWith({}));
    close = std::make_unique<testing::Child>(
        std::vector<std::string>{goPeer, "server", certs.server, certs.serverKey, "close"}, testing::EnvWith({}));
    // Each server prints its port as its first line. If either server gives no line, ok stays
    // false. A line that is not a number gives port 0.
    auto a = keep->ReadLine(), b = close->ReadLine();
    if (!a || !b) return;
    keepPort = std::atoi(a->c_str());
    closePort = std::atoi(b->c_str());
    ok = true;
  }
  // Runs the peer binary with these arguments and returns only its standard output; the exit
  // status is not checked. Output that does not parse gives 0 under atof, and the ratio guards in
  // main turn that into 0.
  std::string Run(std::vector<std::string> args) {
    args.insert(args.begin(), goPeer);
    return testing::Run(args, testing::EnvWith({}), std::chrono::seconds(600)).out;
  }
};

// Destroyed at exit, so the Go servers go with the bench.
Peers& GetPeers() {
  // Built on first use, so the Go build runs inside whichever of BM_CheckinKeptAlive or main calls
  // this first.
  static Peers p;
  return p;
}

// Check-in POSTs by kCallers threads; requests per second.
double CheckinRate(api_client::Client& c, int n) {
  const auto tasks = Tasks();
  // One untimed check-in per caller before the clock starts.
  for (int i = 0; i < kCallers; i++) c.Agents().CheckIn(7, "zr-pgsql-query", 1, "1.0", 1, "sha", 2, tasks);
  std::atomic<int> failures{0};
  auto start = Clock::now();
  std::vector<std::thread> ts;
  for (int t = 0; t < kCallers; t++) {
    ts.emplace_back([&] {
      for (int i = 0; i < n / kCallers; i++)
        if (c.Agents().CheckIn(7, "zr-pgsql-query", 1, "1.0", 1, "sha", 2, tasks).Err) failures++;
    });
  }
  for (auto& t : ts) t.join();
  double s = std::chrono::duration<double>(Clock::now() - start).count();
  if (failures) std::fprintf(stderr, "%d check-ins failed\n", failures.load());
  // Counts only the requests actually issued, including failed ones. For example, n = 250 gives 62
  // per caller, so 248 requests.
  return (n / kCallers * kCallers) / s;
}

// Megabytes per second of uncompressed JSON. The timed span covers both the marshalling and the
// gzip step, but only the JSON size is added to total.
double BodyRate(int n) {
  const auto qs = Digests();
  size_t total = 0;
  auto start = Clock::now();
  for (int i = 0; i < n; i++) {
    auto js = api_client::MarshalList(std::span<const api_client::Query>(qs));
    auto z = api_client::GzipBody(*js);
    benchmark::DoNotOptimize(z);
    total += js->size();
  }
  return total / 1e6 / std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_CheckinKeptAlive(benchmark::State& state) {
  Peers& p = GetPeers();
  if (!p.ok) return state.SkipWithError("no Go peer");
  // The base URI is set before the client is made; main follows the same order for each of its
  // clients.
  api_client::SetAPIBaseURI("https://127.0.0.1:" + std::to_string(p.keepPort));
  auto c = api_client::NewClient("bench-token");
  const auto tasks = Tasks();
  for (auto _ : state) benchmark::DoNotOptimize(c->Agents().CheckIn(7, "a", 1, "1.0", 1, "sha", 2, tasks));
}
BENCHMARK(BM_CheckinKeptAlive)->UseRealTime();

void BM_DigestUploadBody(benchmark::State& state) {
  const auto qs = Digests();
  for (auto _ : state) {
    auto js = api_client::MarshalList(std::span<const api_client::Query>(qs));
    benchmark::DoNotOptimize(api_client::GzipBody(*js));
  }
}
BENCHMARK(BM_DigestUploadBody);

}  // namespace

int main(int argc, char** argv) {
  // Points the default certificate file at the fake CA, overwriting any value, before any client
  // is made.
  setenv("SSL_CERT_FILE", fake::Certs::Get().ca.c_str(), 1);
  if (!wirenet::NetSetup("", false, false)) return 1;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  Peers& p = GetPeers();
  // Without the peer, the program exits with status 1 after the benchmark table and prints no
  // comparison figures.
  if (!p.ok) {
    std::fprintf(stderr, "Go peer unavailable: no comparison figures\n");
    return 1;
  }
  // Rounds alternate ours kept-alive, Go's net/http on the same body, ours with a new TLS
  // connection per request; each ratio is of the medians.
  constexpr int kRounds = 5, kRequests = 2000;
  api_client::SetAPIBaseURI("https://127.0.0.1:" + std::to_string(p.keepPort));
  auto keep = api_client::NewClient("bench-token");
  api_client::AgentStatus st{1, "1.0", 1, "sha", 2, Tasks()};
  // The same status, marshalled and gzipped once, is written to a file that the Go client posts
  // unchanged.
  auto body = api_client::GzipBody(*api_client::Marshal(st));
  std::string bodyFile = p.dir.File("body.gz");
  std::ofstream(bodyFile, std::ios::binary) << *body;
  const std::string goURL = "https://127.0.0.1:" + std::to_string(p.keepPort) + "/v2/hosts/7/agents/a/checkin";
  api_client::SetAPIBaseURI("https://127.0.0.1:" + std::to_string(p.closePort));
  auto fresh = api_client::NewClient("bench-token");
  std::vector<double> keepRounds, goClientRounds, freshRounds;
  for (int i = 0; i < kRounds; i++) {
    // Switches back to the kept-alive server before each kept-alive run, and to the closing server
    // before each new-TLS run.
    api_client::SetAPIBaseURI("https://127.0.0.1:" + std::to_string(p.keepPort));
    keepRounds.push_back(CheckinRate(*keep, kRequests));
    goClientRounds.push_back(std::atof(
        p.Run({"client", goURL, std::to_string(kRequests), std::to_string(kCallers), fake::Certs::Get().ca, bodyFile})
            .c_str()));
    api_client::SetAPIBaseURI("https://127.0.0.1:" + std::to_string(p.closePort));
    // An eighth of the requests, since every request opens a new TLS connection; 2000 / 8 = 250,
    // of which 248 are issued.
    freshRounds.push_back(CheckinRate(*fresh, kRequests / 8));
    std::fprintf(stderr, "check-in round %d: ours %.1f/s, Go %.1f/s, ours new TLS %.1f/s\n", i, keepRounds.back(),
                 goClientRounds.back(), freshRounds.back());
  }
  const double ours = bench::Median(keepRounds), goRate = bench::Median(goClientRounds),
               newTLS = bench::Median(freshRounds);

  // Rounds of our body and Go's alternate, so the load of a shared machine falls on both alike; the
  // ratio is of the medians. Both compress at level 6: zlib's default (-1) and Go's
  // gzip.DefaultCompression (-1) both mean 6.
  constexpr int kBodyRounds = 7, kBodies = 400;
  std::vector<double> oursRounds, goRounds;
  for (int i = 0; i < kBodyRounds; i++) {
    oursRounds.push_back(BodyRate(kBodies));
    goRounds.push_back(std::atof(p.Run({"body", std::to_string(kBodies)}).c_str()));
    std::fprintf(stderr, "body round %d: ours %.1f MB/s, Go %.1f MB/s\n", i, oursRounds.back(), goRounds.back());
  }
  const double bodyOurs = bench::Median(oursRounds), bodyGo = bench::Median(goRounds);

  bench::PrintBench("api", "requests_per_s", ours, 1);
  // A zero peer median, from failed or unparsed output, gives a ratio of 0 instead of a division
  // by zero.
  bench::PrintBench("api", "ratio_vs_go_client", goRate > 0 ? ours / goRate : 0.0);
  bench::PrintBench("api", "ratio_keepalive_vs_new_tls", newTLS > 0 ? ours / newTLS : 0.0);
  bench::PrintBench("api", "body_mb_per_s", bodyOurs, 1);
  bench::PrintBench("api", "ratio_body_vs_go", bodyGo > 0 ? bodyOurs / bodyGo : 0.0);
  return 0;
}
