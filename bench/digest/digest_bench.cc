// Digester throughput against libpg_query's pg_query_normalize on the same statements (the
// captured psql and pgbench corpus), allocations per statement, and the worst time per MiB over
// adversarial texts.
//
// Prints Google Benchmark's table, then, from rounds that alternate the two sides (each figure
// the median over the rounds, so that a neighbour's burst on the shared machine moves one round
// of both sides rather than one side only):
//   BENCH digest statements_per_s <ours>
//   BENCH digest pg_query_per_s <pg_query_normalize's statements per second>
//   BENCH digest ratio_vs_pg_query <ours statements/s over pg_query's, the median of the rounds' ratios>
//   BENCH digest mb_per_s <statement bytes digested per second, in millions>
//   BENCH digest ns_per_statement <n>
//   BENCH digest allocs_per_statement <n>   (statements without comment tags)
//   BENCH digest worst_ms_per_mib <n>
#include <benchmark/benchmark.h>
#include <pg_query.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <new>
#include <string>
#include <vector>

#include <time.h>

#include <nlohmann/json.hpp>

#include "core/digest/pgsql/pgsql.h"
#include "core/digest/testing_defaults.h"
#include "support/reporter.h"
#include "support/support.h"

namespace {

namespace pg = zr::core::digest::pgsql;

struct Statement {
  std::string text;
  bool tagged;
};

std::vector<Statement>& Corpus() {
  static std::vector<Statement> corpus = [] {
    std::vector<Statement> out;
    std::ifstream in(std::string(ZR_SOURCE_DIR) + "/testdata/digest/corpus.jsonl");
    std::string line;
    while (std::getline(in, line)) {
      const auto row = nlohmann::json::parse(line);
      out.push_back({row["text"].get<std::string>(), !row["tags"].empty()});
    }
    if (out.empty()) {
      std::fprintf(stderr, "no statements in testdata/digest/corpus.jsonl\n");
      std::exit(1);
    }
    return out;
  }();
  return corpus;
}

size_t CorpusBytes() {
  size_t n = 0;
  for (const auto& s : Corpus()) n += s.text.size();
  return n;
}

// Buffers the digests are written into, reused so that copying a statement allocates nothing.
std::vector<std::string>& Buffers() {
  static std::vector<std::string> buffers = [] {
    std::vector<std::string> b;
    for (const auto& s : Corpus()) {
      b.emplace_back();
      b.back().reserve(s.text.size());
    }
    return b;
  }();
  return buffers;
}

void DigestAll() {
  auto& corpus = Corpus();
  auto& buffers = Buffers();
  for (size_t i = 0; i < corpus.size(); ++i) {
    buffers[i].assign(corpus[i].text);
    const pg::DigestResult r = pg::CustomDigest(buffers[i], 0);
    benchmark::DoNotOptimize(r.digest.data());
  }
}

void BM_Digest(benchmark::State& state) {
  for (auto _ : state) DigestAll();
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * Corpus().size()));
}

// pg_query_exit frees a memory context that only a first normalisation sets up: called without
// one, as when a filter leaves pg_query's benchmark out, it crashes.
bool gPgQueryRan = false;

void NormalizeAll() {
  gPgQueryRan = true;
  for (const auto& s : Corpus()) {
    PgQueryNormalizeResult r = pg_query_normalize(s.text.c_str());
    benchmark::DoNotOptimize(r.normalized_query);
    pg_query_free_normalize_result(r);
  }
}

void BM_PgQueryNormalize(benchmark::State& state) {
  auto& corpus = Corpus();
  for (auto _ : state) NormalizeAll();
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * corpus.size()));
}

std::string Repeat(const std::string& unit, size_t bytes) {
  std::string s;
  s.reserve(bytes + unit.size());
  while (s.size() < bytes) s += unit;
  return s;
}

// Texts whose cost would grow faster than their length under a careless digester.
size_t gAdversarialBytes = 24u << 20;

const std::vector<std::pair<std::string, std::string>>& Adversarial() {
  static const std::vector<std::pair<std::string, std::string>> texts = [] {
    const size_t n = gAdversarialBytes;
    return std::vector<std::pair<std::string, std::string>>{
        {"statements", Repeat("select 1;", n)},
        {"subqueries", Repeat("(select ", n)},
        {"groups", Repeat("(a)(b)", n)},
        {"in_lists", Repeat("x in (1, 2) and ", n)},
    };
  }();
  return texts;
}

void BM_Adversarial(benchmark::State& state) {
  const auto& [name, text] = Adversarial()[static_cast<size_t>(state.range(0))];
  state.SetLabel(name);
  std::string buf;
  for (auto _ : state) {
    buf = text;
    const pg::DigestResult r = pg::CustomDigest(buf, zr::core::digest::SqlDigestFlags::no_length_limits);
    benchmark::DoNotOptimize(r.digest.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

BENCHMARK(BM_Digest)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PgQueryNormalize)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Adversarial)->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->Iterations(3);

double ThreadSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Processor seconds per corpus pass of one side: as many passes as fill about the given time.
// The clock is read once per batch of passes, and batches double until one fills a fiftieth of the
// time: a read of the thread's clock is a system call (1.6 us on a virtual machine with page-table
// isolation, a twentieth of one of our passes), which a read per pass would count in our time.
template <typename F>
double SecondsPerPass(F&& pass, double budget) {
  long passes = 0, batch = 1;
  const double start = ThreadSeconds();
  double last = start, spent = 0;
  do {
    for (long i = 0; i < batch; ++i) pass();
    passes += batch;
    const double now = ThreadSeconds();
    if (now - last < budget / 50) batch *= 2;
    last = now;
    spent = now - start;
  } while (spent < budget);
  return spent / static_cast<double>(passes);
}

struct Rounds {
  double ours = 0, theirs = 0, ratio = 0;  // seconds per corpus pass, and theirs over ours
};

// The two sides one after the other in every round; medians over the rounds.
Rounds AlternatingRounds(int rounds) {
  std::vector<double> ours, theirs, ratios;
  for (int i = 0; i < rounds; ++i) {
    ours.push_back(SecondsPerPass(DigestAll, 0.1));
    theirs.push_back(SecondsPerPass(NormalizeAll, 0.2));
    ratios.push_back(theirs.back() / ours.back());
  }
  return {zr::bench::Median(ours), zr::bench::Median(theirs), zr::bench::Median(ratios)};
}

double AllocationsPerUntaggedStatement() {
  auto& corpus = Corpus();
  auto& buffers = Buffers();
  uint64_t count = 0, statements = 0;
  for (int round = 0; round < 10; ++round) {
    for (size_t i = 0; i < corpus.size(); ++i) {
      if (corpus[i].tagged) continue;
      buffers[i].assign(corpus[i].text);
      const uint64_t before = zr::bench::Allocations();
      {
        const pg::DigestResult r = pg::CustomDigest(buffers[i], 0);
        benchmark::DoNotOptimize(r.digest.data());
      }
      count += zr::bench::Allocations() - before;
      ++statements;
    }
  }
  return static_cast<double>(count) / static_cast<double>(statements);
}

// The digests that bench/digest/instructions.sh counts the instructions of, under callgrind,
// which counts only inside these two functions.
[[gnu::noinline]] void CountedCorpus(int rounds) {
  for (int i = 0; i < rounds; ++i) DigestAll();
}
[[gnu::noinline]] void CountedAdversarial(std::string& buf) {
  const pg::DigestResult r = pg::CustomDigest(buf, zr::core::digest::SqlDigestFlags::no_length_limits);
  benchmark::DoNotOptimize(r.digest.data());
}

// Short statements, each digested in a call of its own, as a client's simple queries arrive: the
// per-call cost, which dominates real traffic.
[[gnu::noinline]] void CountedCalls(const std::string& text, long calls) {
  std::string buf;
  buf.reserve(text.size());
  for (long i = 0; i < calls; ++i) {
    buf.assign(text);
    const pg::DigestResult r = pg::CustomDigest(buf, 0);
    benchmark::DoNotOptimize(r.digest.data());
  }
}

// --instructions=corpus,ROUNDS digests the corpus ROUNDS times; --instructions=calls,N and
// pgbench_calls,N digest a short statement N times, in calls of their own; --instructions=NAME,BYTES one adversarial
// text of BYTES bytes. Prints the bytes digested (and the calls).
int CountingRun(std::string_view arg) {
  const size_t comma = arg.find(',');
  const std::string what(arg.substr(0, comma));
  const long n = comma == std::string_view::npos ? 1 : std::atol(std::string(arg.substr(comma + 1)).c_str());
  if (what == "corpus") {
    DigestAll();  // warm
    CountedCorpus(static_cast<int>(std::max(1L, n)));
    std::printf("bytes %zu\n", CorpusBytes() * static_cast<size_t>(std::max(1L, n)));
    return 0;
  }
  if (what == "calls" || what == "pgbench_calls") {
    const std::string text = what == "calls" ? "select 1;" : "SELECT abalance FROM pgbench_accounts WHERE aid = 4711;";
    CountedCalls(text, 2);  // warm
    CountedCalls(text, std::max(1L, n));
    std::printf("calls %ld\n", std::max(1L, n));
    return 0;
  }
  gAdversarialBytes = static_cast<size_t>(std::max(1L, n));
  for (const auto& [name, text] : Adversarial()) {
    if (name != what) continue;
    std::string buf = text;
    CountedAdversarial(buf);
    std::printf("bytes %zu\n", text.size());
    return 0;
  }
  std::fprintf(stderr, "no adversarial text %s\n", what.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  zr::core::digest::fixtures::ApplyAgentDefaults();
  if (argc == 2 && std::string_view(argv[1]).starts_with("--instructions=")) {
    return CountingRun(std::string_view(argv[1]).substr(15));
  }
  Corpus();
  Buffers();
  benchmark::Initialize(&argc, argv);
  // Processor time: the machine may be shared, so wall time would measure the neighbours as well.
  zr::bench::Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  const double n = static_cast<double>(Corpus().size());
  if (reporter.Find("BM_Digest") != nullptr && reporter.Find("BM_PgQueryNormalize") != nullptr) {
    const Rounds r = AlternatingRounds(7);
    zr::bench::PrintBench("digest", "statements_per_s", n / r.ours, 0);
    zr::bench::PrintBench("digest", "pg_query_per_s", n / r.theirs, 0);
    zr::bench::PrintBench("digest", "ratio_vs_pg_query", r.ratio, 1);
    zr::bench::PrintBench("digest", "mb_per_s", static_cast<double>(CorpusBytes()) / r.ours / 1e6, 0);
    zr::bench::PrintBench("digest", "ns_per_statement", r.ours / n * 1e9, 0);
  }
  zr::bench::PrintBench("digest", "allocs_per_statement", AllocationsPerUntaggedStatement());
  double worst = 0;
  for (size_t i = 0; i < Adversarial().size(); ++i) {
    const zr::bench::RunFigures* r = reporter.Find("BM_Adversarial/" + std::to_string(i) + "/iterations:3");
    if (r == nullptr) continue;
    const double mib = static_cast<double>(Adversarial()[i].second.size()) / (1 << 20);
    worst = std::max(worst, r->cpuNs / 1e6 / mib);
  }
  if (worst > 0) zr::bench::PrintBench("digest", "worst_ms_per_mib", worst);
  if (gPgQueryRan) pg_query_exit();
  return 0;
}
