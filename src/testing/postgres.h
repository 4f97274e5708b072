#pragma once
// Test helper: a PostgreSQL server of the test's own, made by initdb in a temporary directory (as
// the postgres user when running as root), listening on 127.0.0.1 and a free port.
#include <memory>
#include <string>

#include "testing/child.h"

namespace zr::testing {

inline constexpr const char* kPgBin = "/usr/lib/postgresql/15/bin";

class PostgresServer {
 public:
  PostgresServer();
  ~PostgresServer();
  PostgresServer(const PostgresServer&) = delete;
  PostgresServer& operator=(const PostgresServer&) = delete;

  // Empty when the server runs; else why it does not.
  const std::string& Error() const { return error_; }
  int Port() const { return port_; }
  // psql -c sql as the postgres user, unaligned tuples only, without TLS.
  RunResult Psql(const std::string& sql, const std::string& db = "postgres") const;

 private:
  std::vector<std::string> AsPostgres(std::vector<std::string> argv) const;

  std::string dir_;
  int port_ = 0;
  std::string error_;
  std::unique_ptr<Child> server_;
};

// A TCP port on 127.0.0.1 that nothing listened on a moment ago.
int FreePort();

}  // namespace zr::testing
