#include "testing/postgres.h"

#include <netinet/in.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace zr::testing {

namespace {

std::string Bin(const char* name) { return std::string(kPgBin) + "/" + name; }

// Connections go where the arguments say and never ask for a password.
std::vector<std::string> PgEnv() {
  return EnvWith({{"PGSSLMODE", "disable"},
                  {"PGGSSENCMODE", "disable"},
                  {"PGPASSWORD", std::nullopt},
                  {"PGPASSFILE", "/dev/null"},
                  {"PGSERVICE", std::nullopt},
                  {"PGHOST", std::nullopt},
                  {"PGPORT", std::nullopt},
                  {"PGUSER", std::nullopt},
                  {"PGDATABASE", std::nullopt},
                  {"PGOPTIONS", std::nullopt}});
}

// Waiting on a loaded machine (sanitizer builds beside other tests) can take long; these only
// bound a server that never comes up or never goes.
constexpr std::chrono::seconds kStartLimit{300};
constexpr const char* kPgCtlWait = "300";

}  // namespace

int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

bool HaveProgram(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

std::vector<std::string> PostgresServer::AsPostgres(std::vector<std::string> argv) const {
  if (::geteuid() != 0) return argv;
  std::vector<std::string> out = {"/usr/bin/setpriv", "--reuid=postgres", "--regid=postgres", "--init-groups", "--"};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

std::string PostgresServer::Log() const {
  std::ifstream in(dir_ + "/log");
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

PostgresServer::PostgresServer() {
  if (!HaveProgram(Bin("initdb")) || !HaveProgram(Bin("psql")) || !HaveProgram(Bin("pgbench"))) {
    error_ = "PostgreSQL is not installed";
    return;
  }
  // A short path: the server's Unix socket lives here too.
  char tmpl[] = "/tmp/zr-pg-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    error_ = "mkdtemp failed";
    return;
  }
  dir_ = tmpl;
  if (::geteuid() == 0) {
    const passwd* pw = ::getpwnam("postgres");
    if (pw == nullptr || ::chown(dir_.c_str(), pw->pw_uid, pw->pw_gid) != 0) {
      error_ = "no postgres user";
      return;
    }
  }
  const std::string data = dir_ + "/data";
  auto init = Run(AsPostgres({Bin("initdb"), "-D", data, "-A", "trust", "-U", "postgres", "-E", "UTF8", "--no-sync"}),
                  PgEnv(), kStartLimit);
  if (init.exit_status != 0) {
    error_ = "initdb failed: " + init.out + init.err;
    return;
  }
  port_ = FreePort();
  const std::string opts = "-p " + std::to_string(port_) + " -k " + dir_ +
                           " -c listen_addresses=127.0.0.1 -c fsync=off -c max_connections=50"
                           " -c shared_preload_libraries=pg_stat_statements";
  // pg_ctl -w returns once the server reports itself ready in its pid file: no connection is
  // made, so none is refused or logged while it starts.
  auto start =
      Run(AsPostgres({Bin("pg_ctl"), "-D", data, "-l", dir_ + "/log", "-o", opts, "-w", "-t", kPgCtlWait, "start"}),
          PgEnv(), kStartLimit + std::chrono::seconds(10));
  running_ = true;  // even a failed start may leave a server to stop
  if (start.exit_status != 0) {
    error_ = "pg_ctl start failed: " + start.out + start.err + Log();
    return;
  }
  // The server's own check that it takes connections as the role the tests use.
  auto ready = Run({Bin("pg_isready"), "-q", "-h", "127.0.0.1", "-p", std::to_string(port_), "-U", "postgres", "-d",
                    "postgres", "-t", kPgCtlWait},
                   PgEnv(), kStartLimit);
  if (ready.exit_status != 0) error_ = "server does not take connections: " + Log();
}

PostgresServer::~PostgresServer() {
  if (running_) {
    Run(AsPostgres({Bin("pg_ctl"), "-D", dir_ + "/data", "-m", "fast", "-w", "-t", kPgCtlWait, "stop"}), PgEnv(),
        kStartLimit);
  }
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

RunResult PostgresServer::Psql(const std::string& sql, const std::string& db) const {
  return Run({Bin("psql"), "-X", "-q", "-A", "-t", "-h", "127.0.0.1", "-p", std::to_string(port_), "-U", "postgres",
              "-d", db, "-v", "ON_ERROR_STOP=0", "-c", sql},
             PgEnv(), kStartLimit);
}

RunResult PostgresServer::Pgbench(const std::vector<std::string>& args) const {
  std::vector<std::string> cmd = {Bin("pgbench"), "-h", "127.0.0.1", "-p", std::to_string(port_), "-U", "postgres"};
  cmd.insert(cmd.end(), args.begin(), args.end());
  cmd.push_back("postgres");
  return Run(cmd, PgEnv(), std::chrono::seconds(600));
}

}  // namespace zr::testing
