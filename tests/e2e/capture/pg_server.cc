/*
 * Runs a throwaway PostgreSQL server and a tcpdump capture of its port for end-to-end capture
 * tests. Start checks that the tools are installed, makes a temporary directory, runs initdb, then
 * starts the server with pg_ctl on a free loopback port. Psql and Pgbench connect to that port
 * over TCP. The destructor stops the server only if Start got as far as starting it. Tcpdump runs
 * as a child process and is told to stop with SIGINT, after which its summary lines are parsed.
 */
#include "pg_server.h"

#include "agents/proto/pcap/pcaptest/pcaptest.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>
#include <stdexcept>

namespace zr::e2e {

namespace {

// As root the command is run through runuser as user postgres, because initdb and pg_ctl refuse to
// run as root; otherwise it runs unchanged as the current user.
std::vector<std::string> AsPostgres(std::vector<std::string> cmd) {
  if (geteuid() != 0) return cmd;
  std::vector<std::string> out = {"/usr/sbin/runuser", "-u", "postgres", "--"};
  out.insert(out.end(), cmd.begin(), cmd.end());
  return out;
}

// Every command in this file gets this environment: testing::EnvWith with PGPASSWORD and PGSERVICE
// mapped to std::nullopt.
std::vector<std::string> Env() { return testing::EnvWith({{"PGPASSWORD", std::nullopt}, {"PGSERVICE", std::nullopt}}); }

}  // namespace

bool HaveProgram(const std::string& path) { return access(path.c_str(), X_OK) == 0; }

std::unique_ptr<PgServer> PgServer::Start(std::string* reason) {
  const std::string bin = kPgBin;
  if (!HaveProgram(bin + "/initdb") || !HaveProgram("/usr/bin/psql") || !HaveProgram("/usr/bin/pgbench")) {
    *reason = "PostgreSQL is not installed";
    return nullptr;
  }
  // From here on, every early return of nullptr destroys s, and its destructor removes the
  // temporary directory.
  std::unique_ptr<PgServer> s(new PgServer());
  char tmpl[] = "/tmp/zr-capture-pg-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp");
  s->dir_ = tmpl;
  if (geteuid() == 0) {
    // mkdtemp makes the directory owned by root with mode 0700, so it is handed to postgres before
    // initdb writes data under it as that user.
    testing::Run({"/usr/bin/chown", "postgres:postgres", s->dir_}, Env());
  }
  auto init = testing::Run(
      AsPostgres({bin + "/initdb", "-D", s->dir_ + "/data", "-A", "trust", "-U", "postgres", "--no-sync"}), Env(),
      std::chrono::seconds(120));
  if (init.exit_status != 0) {
    *reason = "initdb failed: " + init.out;
    return nullptr;
  }
  // The port is only known to be free when it is probed, so another process could still take it
  // before pg_ctl binds it.
  s->port_ = agents::proto::pcap::pcaptest::FreePort(SOCK_STREAM);
  const std::string opts = "-p " + std::to_string(s->port_) + " -k " + s->dir_ +
                           " -c listen_addresses=127.0.0.1 -c fsync=off -c max_connections=50";
  auto start = testing::Run(
      AsPostgres({bin + "/pg_ctl", "-D", s->dir_ + "/data", "-l", s->dir_ + "/log", "-o", opts, "-w", "start"}), Env(),
      std::chrono::seconds(120));
  if (start.exit_status != 0) {
    *reason = "pg_ctl start failed: " + start.out;
    return nullptr;
  }
  // running_ is set only after a successful start, so a server that failed to start is never sent
  // a stop.
  s->running_ = true;
  return s;
}

PgServer::~PgServer() {
  if (running_) {
    // Immediate mode skips the orderly shutdown, and -w waits until the server is down before the
    // directory is removed.
    testing::Run(AsPostgres({std::string(kPgBin) + "/pg_ctl", "-D", dir_ + "/data", "-m", "immediate", "-w", "stop"}),
                 Env());
  }
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing when removal fails.
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

testing::RunResult PgServer::Psql(const std::string& sql) {
  // -X skips the user's psqlrc. With ON_ERROR_STOP=0, psql keeps going after an SQL error, so the
  // caller reads the failure from the RunResult.
  return testing::Run({"/usr/bin/psql", "-X", "-q", "-h", "127.0.0.1", "-p", std::to_string(port_), "-U", "postgres",
                       "-d", "postgres", "-v", "ON_ERROR_STOP=0", "-c", sql},
                      Env());
}

testing::RunResult PgServer::Pgbench(const std::vector<std::string>& args) {
  std::vector<std::string> cmd = {"/usr/bin/pgbench", "-h", "127.0.0.1", "-p", std::to_string(port_), "-U", "postgres"};
  cmd.insert(cmd.end(), args.begin(), args.end());
  // The database name goes last, after the caller's arguments, as pgbench's positional argument.
  cmd.push_back("postgres");
  return testing::Run(cmd, Env(), std::chrono::seconds(300));
}

Tcpdump::Tcpdump(int port, const std::string& file) : file_(file) {
  // tcpdump reports on standard error; the shell puts it where the child's output is read.
  const std::string cmd = "exec /usr/bin/tcpdump -i lo -U -s 0 -B 32768 -n " + std::string(geteuid() == 0 ? "-Z root " : "") + "-w '" + file + "' 'tcp port " +
                          std::to_string(port) + "' 2>&1";
  child_ = std::make_unique<testing::Child>(std::vector<std::string>{"/usr/bin/sh", "-c", cmd}, Env());
  auto line = child_->ReadLine(std::chrono::seconds(20));
  // The first line tcpdump prints must say it is listening, which it does only once capture has
  // begun.
  if (!line || line->find("listening on") == std::string::npos) {
    throw std::runtime_error("tcpdump did not start: " + line.value_or(""));
  }
}

Tcpdump::~Tcpdump() { Stop(); }

bool Tcpdump::WaitFor(const std::string& marker) {
  // tcpdump writes each packet as it reads it (-U); a packet still in the kernel's buffer when
  // it is stopped is lost, so a test waits for its last packet to be in the file first.
  for (int i = 0; i < 1500; i++) {
    std::ifstream in(file_, std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (data.find(marker) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

long Tcpdump::Stop() {
  if (!child_) return -1;
  kill(child_->pid(), SIGINT);
  long captured = -1;
  // Lines are read until ReadLine returns nothing. For example, the line "12 packets captured"
  // gives 12.
  while (auto line = child_->ReadLine(std::chrono::seconds(20))) {
    const size_t at = line->find(" packets captured");
    if (at != std::string::npos) captured = std::stol(line->substr(0, at));
  }
  // Resetting child_ makes a second Stop, such as the destructor's call after an explicit one,
  // return -1 at once.
  child_.reset();
  return captured;
}

}  // namespace zr::e2e
