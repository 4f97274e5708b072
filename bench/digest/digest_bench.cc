// Digester throughput against libpg_query's pg_query_normalize on the same statements (the
// captured psql and pgbench corpus), allocations per statement, and the worst time per MiB over
// adversarial texts.
//
// Prints Google Benchmark's table, then:
//   BENCH digest ratio_vs_pg_query <ours statements/s over pg_query's>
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

void BM_PgQueryNormalize(benchmark::State& state) {
  auto& corpus = Corpus();
  for (auto _ : state) {
    for (const auto& s : corpus) {
      PgQueryNormalizeResult r = pg_query_normalize(s.text.c_str());
      benchmark::DoNotOptimize(r.normalized_query);
      pg_query_free_normalize_result(r);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * corpus.size()));
}

std::string Repeat(const std::string& unit, size_t bytes) {
  std::string s;
  s.reserve(bytes + unit.size());
  while (s.size() < bytes) s += unit;
  return s;
}

// Texts whose cost would grow faster than their length under a careless digester.
const std::vector<std::pair<std::string, std::string>>& Adversarial() {
  static const std::vector<std::pair<std::string, std::string>> texts = [] {
    const size_t n = 24u << 20;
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

}  // namespace

int main(int argc, char** argv) {
  zr::core::digest::fixtures::ApplyAgentDefaults();
  Corpus();
  Buffers();
  benchmark::Initialize(&argc, argv);
  // Processor time: the machine may be shared, so wall time would measure the neighbours as well.
  zr::bench::Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  const double n = static_cast<double>(Corpus().size());
  const zr::bench::RunFigures* ours = reporter.Find("BM_Digest");
  const zr::bench::RunFigures* theirs = reporter.Find("BM_PgQueryNormalize");
  if (ours != nullptr && theirs != nullptr) {
    const double seconds = ours->cpuNs / 1e9;
    zr::bench::PrintBench("digest", "ratio_vs_pg_query", theirs->cpuNs / ours->cpuNs, 1);
    zr::bench::PrintBench("digest", "mb_per_s", static_cast<double>(CorpusBytes()) / seconds / 1e6, 0);
    zr::bench::PrintBench("digest", "ns_per_statement", ours->cpuNs / n, 0);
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
  pg_query_exit();
  return 0;
}
