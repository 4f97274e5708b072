#pragma once
// Test helper: a PostgreSQL server of the test's own, made by initdb in a temporary directory (as
// the postgres user when running as root), listening on 127.0.0.1 and a free port, with
// pg_stat_statements preloaded (CREATE EXTENSION makes it usable). psql and pgbench run against it.
#include <string>
#include <vector>

#include "testing/child.h"

namespace zr::testing {

inline constexpr const char* kPgBin = "/usr/lib/postgresql/15/bin";

class PostgresServer {
 public:
  PostgresServer();
  // A fast shutdown, waited for; then the directory goes.
  ~PostgresServer();
  PostgresServer(const PostgresServer&) = delete;
  PostgresServer& operator=(const PostgresServer&) = delete;

  // Empty when the server runs; else why it does not.
  const std::string& Error() const { return error_; }
  int Port() const { return port_; }
  const std::string& Dir() const { return dir_; }
  // psql -c sql as the postgres user over TCP, without TLS; unaligned tuples only, and later
  // statements still run after one fails.
  RunResult Psql(const std::string& sql, const std::string& db = "postgres") const;
  // pgbench over TCP as the postgres user on database postgres, with the arguments given.
  RunResult Pgbench(const std::vector<std::string>& args) const;

 private:
  std::vector<std::string> AsPostgres(std::vector<std::string> argv) const;
  std::string Log() const;

  std::string dir_;
  int port_ = 0;
  std::string error_;
  bool running_ = false;
};

// A TCP port on 127.0.0.1 that nothing listened on a moment ago.
int FreePort();

// Whether the file at path exists and may be run.
bool HaveProgram(const std::string& path);

}  // namespace zr::testing
