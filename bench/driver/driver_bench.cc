// The whole agent against its peers. Replay: the agent over a large pgbench capture (at least
// 1,000,000 statements, made by bench/decode/make_capture.sh unless ZR_BENCH_CAPTURE names one),
// statements counted from what reached a text aggregator on loopback, against replay-events over
// the same file; the two alternate. Live (unless ZR_BENCH_NO_LIVE): the agent on lo beside a
// PostgreSQL server of its own under pgbench -M prepared -c 8 for 30 s, its executions against
// pg_stat_statements and its CPU against the server's.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/support.h"
#include "testing/child.h"
#include "testing/postgres.h"

// Declared here so posix_spawn in RunTimed can hand each child the benchmark's own environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Seconds = std::chrono::duration<double>;

// A UDP text aggregator: sums the executions of the q and e families as lines arrive.
class Aggregator {
 public:
  // Binding to loopback with port 0 lets the kernel pick a free port, which getsockname then reads
  // back into port_. The reader thread starts last, once fd_ and port_ are set.
  Aggregator() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
    // 32 << 20 is 33,554,432 bytes, so a burst of lines from a fast replay can queue while the
    // single reader thread parses.
    int big = 32 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    reader_ = std::thread([this] { Read(); });
  }
  // stop_ is set before the wake datagram goes out, so the reader sees it on waking and leaves
  // without parsing. join comes before close so the reader never uses a closed descriptor.
  ~Aggregator() {
    // A datagram to itself wakes the reader.
    stop_ = true;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port_));
    const int w = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ::sendto(w, "", 0, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::close(w);
    reader_.join();
    ::close(fd_);
  }
  int Port() const { return port_; }
  // Read from the benchmark thread while the reader thread adds to it, hence the atomic.
  int64_t Executions() const { return executions_.load(); }
  // Lines that arrive after Reset still count, so callers wait until the agent's earlier output
  // has settled before resetting.
  void Reset() { executions_ = 0; }

 private:
  // One datagram may carry several newline-separated "host name value" lines. Only a name of
  // exactly 36 characters counts: a 15-character prefix "host.queries.q." or "host.queries.e.", 16
  // characters, then ".tput".
  void Read() {
    std::vector<char> buf(1 << 16);
    for (;;) {
      const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
      // Checked before n is looked at, so the empty wake datagram from the destructor ends the
      // loop.
      if (stop_.load()) return;
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        std::fprintf(stderr, "aggregator: %s\n", std::strerror(errno));
        return;
      }
      // recv on a datagram socket drops whatever exceeds the 65,536-byte buffer, so only the first
      // n bytes are parsed.
      std::istringstream in(std::string(buf.data(), static_cast<size_t>(n)));
      for (std::string line; std::getline(in, line);) {
        std::istringstream f(line);
        std::string host, name, value;
        // Lines with fewer than three fields are skipped.
        if (!(f >> host >> name >> value)) continue;
        if (name.size() != 15 + 16 + 5 || name.compare(name.size() - 5, 5, ".tput") != 0) continue;
        if (name.rfind("host.queries.q.", 0) == 0 || name.rfind("host.queries.e.", 0) == 0) {
          // atoll stops at the first non-digit, so "3.5" adds 3 and a non-numeric value adds 0.
          executions_ += std::atoll(value.c_str());
        }
      }
    }
  }
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int64_t> executions_{0};
  std::atomic<bool> stop_{false};
  std::thread reader_;
};

// Runs argv with standard output and error sent to files (or /dev/null); the wall time.
double RunTimed(const std::vector<std::string>& argv, const std::string& out, const std::string& err, int* status) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Both files are truncated on each run, so a log holds only the latest run.
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) return -1;
  posix_spawn_file_actions_destroy(&fa);
  int st = 0;
  ::waitpid(pid, &st, 0);
  *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return Seconds(std::chrono::steady_clock::now() - start).count();
}

// main sets these before any benchmark runs. Live overwrites gBinding with its own server's
// address.
std::string gCapture, gBinding, gDir;

// The API URI uses a port from FreePort on which nothing in this file listens. The extra flags go
// after the fixed ones. The aggregator address points the agent's output at an Aggregator whose
// line parser expects text.
std::vector<std::string> AgentArgs(int aggrPort, std::vector<std::string> extra) {
  const std::string closed = std::to_string(zr::testing::FreePort());
  std::vector<std::string> a = {ZR_AGENT,
                                "-host-id=1",
                                "-api-token=bench",
                                "-fetch-config=false",
                                "-log-type=stderr",
                                "-api-uri=http://127.0.0.1:" + closed,
                                "-lock-dir=" + gDir + "/lock",
                                "-run-dir=" + gDir + "/run",
                                "-aggr-uri=127.0.0.1:" + std::to_string(aggrPort),
                                "-aggr-bin-proto=false",
                                "-binding=" + gBinding};
  a.insert(a.end(), extra.begin(), extra.end());
  return a;
}

// seconds is the child's wall time, or -1 if it could not be spawned. statements is the count from
// the aggregator or from the peer's output.
struct Replay {
  double seconds = 0;
  int64_t statements = 0;
};

// Reset comes first because main reuses one Aggregator over all rounds.
Replay RunAgentReplay(Aggregator& aggr) {
  aggr.Reset();
  int st = 0;
  Replay r;
  r.seconds =
      RunTimed(AgentArgs(aggr.Port(), {"-dump-file=" + gCapture}), "/dev/null", gDir + "/agent-replay.log", &st);
  // The last lines went out before the agent ended; the reader may still be on them: taken once
  // the count stays the same for 200 ms.
  for (int i = 0; i < 100; i++) {
    // Up to 100 polls of 200 ms, at most 20 s. The "> 0" condition keeps waiting while nothing has
    // arrived yet. After the last poll, whatever count is current is taken.
    const int64_t before = aggr.Executions();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    r.statements = aggr.Executions();
    if (r.statements == before && r.statements > 0) break;
  }
  // A failed run is only reported; its time and count are still returned.
  if (st != 0) std::fprintf(stderr, "agent replay ended with status %d (see %s/agent-replay.log)\n", st, gDir.c_str());
  return r;
}

Replay RunReplayEvents() {
  int st = 0;
  Replay r;
  const std::string err = gDir + "/replay-events.err";
  r.seconds = RunTimed({ZR_REPLAY_EVENTS, "--binding=" + gBinding, gCapture}, gDir + "/replay-events.out", err, &st);
  // "events=<n>" is its last line.
  std::ifstream in(gDir + "/replay-events.out");
  for (std::string line; std::getline(in, line);) {
    // The last line starting "events=" wins; the 7 skips that prefix. With no such line,
    // statements stays 0.
    if (line.rfind("events=", 0) == 0) r.statements = std::atoll(line.c_str() + 7);
  }
  fs::remove(gDir + "/replay-events.out");
  return r;
}

// With Iterations(1) and UseManualTime, the reported time is the child's wall time from RunTimed,
// not the loop's.
void BM_AgentReplay(benchmark::State& state) {
  Aggregator aggr;
  for (auto _ : state) {
    const Replay r = RunAgentReplay(aggr);
    state.SetIterationTime(r.seconds);
    state.counters["statements"] = static_cast<double>(r.statements);
  }
}

void BM_ReplayEvents(benchmark::State& state) {
  for (auto _ : state) {
    const Replay r = RunReplayEvents();
    state.SetIterationTime(r.seconds);
    state.counters["events"] = static_cast<double>(r.statements);
  }
}

// utime + stime of a process in seconds; 0 when it is gone.
double ProcessCpu(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream f(text.substr(close + 2));
  std::string field;
  double ut = 0, stime = 0;
  // i starts at 3 to match the field number of the first token after ") ".
  for (int i = 3; i <= 15 && f >> field; i++) {
    if (i == 14) ut = std::atof(field.c_str());
    if (i == 15) stime = std::atof(field.c_str());
  }
  return (ut + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Every process whose command line names the server's data directory, or whose parent does.
double ServerCpu(const std::string& dataDir) {
  double sum = 0;
  std::vector<pid_t> roots;
  DIR* d = ::opendir("/proc");
  if (!d) return 0;
  std::vector<pid_t> all;
  while (dirent* e = ::readdir(d)) {
    // Entries such as "self" parse to 0 and are dropped.
    const pid_t pid = std::atoi(e->d_name);
    if (pid > 0) all.push_back(pid);
  }
  ::closedir(d);
  for (pid_t pid : all) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
    std::string cmd((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (cmd.find(dataDir) != std::string::npos && cmd.find("postgres") != std::string::npos) roots.push_back(pid);
  }
  for (pid_t pid : all) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream f(text.substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    // After ") " the fields are the state, then the parent pid.
    f >> state >> ppid;
    bool mine = false;
    for (pid_t r : roots) mine |= pid == r || ppid == r;
    if (mine) sum += ProcessCpu(pid);
  }
  return sum;
}

// Messages and early returns cover a server that fails to start or a pgbench -i that fails. Scale
// 10 sizes the tables that the select-only run reads.
void Live() {
  zr::testing::PostgresServer pg;
  if (!pg.Error().empty()) {
    std::fprintf(stderr, "live: %s\n", pg.Error().c_str());
    return;
  }
  pg.Psql("CREATE EXTENSION IF NOT EXISTS pg_stat_statements;");
  if (pg.Pgbench({"-i", "-q", "-s", "10"}).exit_status != 0) {
    std::fprintf(stderr, "live: pgbench -i failed\n");
    return;
  }
  Aggregator aggr;
  const std::string binding = "127.0.0.1:" + std::to_string(pg.Port());
  // AgentArgs reads gBinding, so this points the agent at this server.
  gBinding = binding;
  std::vector<std::string> a = AgentArgs(aggr.Port(), {"-capture-device=lo"});
  // The shell sends the agent's stderr into stdout so ReadLine sees its log. exec replaces the
  // shell, so agent.pid() is the agent itself, both for ProcessCpu and for SIGTERM.
  a.insert(a.begin(), {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1"});
  zr::testing::Child agent(a, zr::testing::EnvWith({{"__ZR_SUPERVISOR", std::nullopt}}));
  // Each wait for a line is up to 60 s. The loop also ends when ReadLine returns nothing, and the
  // run goes on either way.
  while (auto line = agent.ReadLine(std::chrono::seconds(60))) {
    if (line->find("sniffer agent for device 1 of 1") != std::string::npos) break;
  }
  // The capture opens a moment after that line: statements until the agent counts them.
  for (int i = 0; i < 200 && aggr.Executions() == 0; i++) pg.Psql("SELECT 1;");
  // This reset and the aggregator reset below drop the warm-up SELECT 1s from both sides of the
  // comparison.
  pg.Psql("SELECT pg_stat_statements_reset();");
  std::this_thread::sleep_for(std::chrono::seconds(2));  // the counts of the warm-up have been sent
  aggr.Reset();
  // Baselines, so only CPU spent during the timed run is compared.
  const double agentCpu0 = ProcessCpu(agent.pid()), serverCpu0 = ServerCpu(pg.Dir());
  // pgbench's own connections end with it: the server's CPU is read while they still run.
  double agentCpu1 = 0, serverCpu1 = 0;
  // Sampling at 29 s of the 30 s run catches pgbench's connections before they exit and take their
  // CPU with them.
  std::thread sampler([&] {
    std::this_thread::sleep_for(std::chrono::seconds(29));
    agentCpu1 = ProcessCpu(agent.pid());
    serverCpu1 = ServerCpu(pg.Dir());
  });
  // -S runs the select-only script, -n skips the vacuum, and -M prepared uses prepared statements.
  auto r = pg.Pgbench({"-n", "-M", "prepared", "-c", "8", "-j", "8", "-T", "30", "-S"});
  sampler.join();
  // The filter leaves out the pg_stat_statements queries themselves, such as the reset.
  auto calls = pg.Psql("SELECT sum(calls) FROM pg_stat_statements WHERE query NOT LIKE '%pg_stat_statements%';");
  const int64_t server = std::atoll(calls.out.c_str());
  // Every counted execution has been sent once the count stays the same for two ticks.
  int64_t seen = aggr.Executions();
  // At most 15 ticks of 2 s, so 30 s.
  for (int i = 0; i < 15; i++) {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const int64_t now = aggr.Executions();
    if (now == seen) break;
    seen = now;
  }
  ::kill(agent.pid(), SIGTERM);
  // Output is drained until it ends or 20 s pass without a line.
  while (agent.ReadLine(std::chrono::seconds(20))) {
  }
  // Checked only after the agent is stopped, so a failed run still terminates it.
  if (r.exit_status != 0 || server == 0) {
    std::fprintf(stderr, "live: pgbench failed: %s\n", r.err.c_str());
    return;
  }
  std::fprintf(stderr, "live: agent %ld executions, server %ld calls, agent cpu %.2f s, server cpu %.2f s\n",
               static_cast<long>(seen), static_cast<long>(server), agentCpu1 - agentCpu0, serverCpu1 - serverCpu0);
  // For example, 980,000 seen against 1,000,000 calls prints 0.9800.
  zr::bench::PrintBench("driver", "live_completeness", static_cast<double>(seen) / static_cast<double>(server), 4);
  // Guards against a zero or negative divisor when the server's processes were not found.
  if (serverCpu1 > serverCpu0) {
    zr::bench::PrintBench("driver", "live_cpu_ratio_vs_server", (agentCpu1 - agentCpu0) / (serverCpu1 - serverCpu0), 3);
  }
}

}  // namespace

// The temporary directory holds the lock dir, the run dir and the logs. It is removed at the end
// unless ZR_BENCH_KEEP is set.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  char tmpl[] = "/tmp/zr-driver-bench-XXXXXX";
  gDir = ::mkdtemp(tmpl);
  const char* env = std::getenv("ZR_BENCH_CAPTURE");
  gCapture = env ? env : ZR_BINARY_DIR "/bench/decode-pgbench.pcap";
  if (!fs::exists(gCapture)) {
    // Both paths are single-quoted for the shell that std::system runs.
    const std::string make = std::string("'" ZR_SOURCE_DIR "/bench/decode/make_capture.sh' '") + gCapture + "'";
    if (std::system(make.c_str()) != 0) {
      std::fprintf(stderr, "making the capture failed\n");
      return 1;
    }
  }
  int port = 0;
  // The server port comes from a file beside the capture. A missing or unreadable file leaves port
  // at 0.
  std::ifstream(gCapture + ".port") >> port;
  if (port == 0) {
    std::fprintf(stderr, "no port for %s\n", gCapture.c_str());
    return 1;
  }
  gBinding = "127.0.0.1:" + std::to_string(port);
  benchmark::RegisterBenchmark("BM_AgentReplay", BM_AgentReplay)
      ->Iterations(1)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_ReplayEvents", BM_ReplayEvents)
      ->Iterations(1)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  // Runs only Live, then returns at once, skipping the replay rounds and the registered
  // benchmarks.
  if (std::getenv("ZR_BENCH_ONLY_LIVE")) {
    Live();
    return 0;
  }
  benchmark::RunSpecifiedBenchmarks();
  // Alternating runs; the best of each side.
  Aggregator aggr;
  double agentRate = 0, peerRate = 0;
  int64_t statements = 0;
  // Each of three rounds runs the peer first, then the agent. Each side keeps its best rate; for
  // example, 1,000,000 statements in 4 s is 250,000/s. statements keeps the agent count from the
  // last round.
  for (int round = 0; round < 3; round++) {
    const Replay p = RunReplayEvents();
    const Replay a = RunAgentReplay(aggr);
    // seconds > 0 leaves out a failed spawn, whose time is -1.
    if (p.seconds > 0) peerRate = std::max(peerRate, static_cast<double>(p.statements) / p.seconds);
    if (a.seconds > 0) agentRate = std::max(agentRate, static_cast<double>(a.statements) / a.seconds);
    statements = a.statements;
    std::fprintf(stderr, "round %d: agent %ld statements in %.2f s, replay-events %ld events in %.2f s\n", round,
                 static_cast<long>(a.statements), a.seconds, static_cast<long>(p.statements), p.seconds);
  }
  zr::bench::PrintBench("driver", "replay_statements", static_cast<uint64_t>(statements));
  zr::bench::PrintBench("driver", "replay_statements_per_s", agentRate, 0);
  if (peerRate > 0) zr::bench::PrintBench("driver", "ratio_vs_replay_events", agentRate / peerRate, 3);
  if (!std::getenv("ZR_BENCH_NO_LIVE")) Live();
  benchmark::Shutdown();
  if (!std::getenv("ZR_BENCH_KEEP")) fs::remove_all(gDir);
  return 0;
}
