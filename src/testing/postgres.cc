#include "testing/postgres.h"

#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

namespace zr::testing {

namespace {

std::string Bin(const char* name) { return std::string(kPgBin) + "/" + name; }

std::vector<std::string> PgEnv() {
  return EnvWith({{"PGSSLMODE", "disable"}, {"PGGSSENCMODE", "disable"}, {"PGPASSWORD", std::nullopt},
                  {"PGHOST", std::nullopt}, {"PGPORT", std::nullopt}, {"PGUSER", std::nullopt},
                  {"PGDATABASE", std::nullopt}});
}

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

std::vector<std::string> PostgresServer::AsPostgres(std::vector<std::string> argv) const {
  if (::geteuid() != 0) return argv;
  std::vector<std::string> out = {"/usr/bin/setpriv", "--reuid=postgres", "--regid=postgres", "--init-groups", "--"};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

PostgresServer::PostgresServer() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "pgtest.XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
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
                  PgEnv(), std::chrono::seconds(120));
  if (init.exit_status != 0) {
    error_ = "initdb failed: " + init.err;
    return;
  }
  port_ = FreePort();
  server_ = std::make_unique<Child>(
      AsPostgres({Bin("postgres"), "-D", data, "-p", std::to_string(port_), "-k", dir_, "-c",
                  "listen_addresses=127.0.0.1", "-c", "fsync=off", "-c", "log_min_messages=warning"}),
      PgEnv());
  for (int i = 0; i < 120; i++) {
    auto r = Run({Bin("pg_isready"), "-q", "-h", "127.0.0.1", "-p", std::to_string(port_), "-t", "1"}, PgEnv());
    if (r.exit_status == 0) return;
    ::usleep(250 * 1000);
  }
  error_ = "server did not start";
}

PostgresServer::~PostgresServer() {
  if (server_) {
    // Fast shutdown; the output pipe closes once every server process has gone.
    ::kill(server_->pid(), SIGINT);
    while (server_->ReadLine(std::chrono::seconds(10))) {
    }
    server_.reset();
  }
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

RunResult PostgresServer::Psql(const std::string& sql, const std::string& db) const {
  return Run({Bin("psql"), "-X", "-q", "-A", "-t", "-h", "127.0.0.1", "-p", std::to_string(port_), "-U", "postgres",
              "-d", db, "-c", sql},
             PgEnv());
}

}  // namespace zr::testing
