#pragma once
// Test peers for capture tests: a PostgreSQL server of the test's own (initdb into a temporary
// directory as user postgres, 127.0.0.1, a free port) with psql and pgbench against it, and a
// tcpdump writing a capture of the server's port.
#include <memory>
#include <string>
#include <vector>

#include "testing/child.h"

namespace zr::e2e {

inline constexpr const char* kPgBin = "/usr/lib/postgresql/15/bin";

bool HaveProgram(const std::string& path);

class PgServer {
 public:
  // The server, or null when PostgreSQL is not installed or does not start (why goes to
  // *reason).
  static std::unique_ptr<PgServer> Start(std::string* reason);
  ~PgServer();

  int Port() const { return port_; }
  const std::string& Dir() const { return dir_; }
  // Runs psql with the SQL text (-c) as user postgres on database postgres.
  testing::RunResult Psql(const std::string& sql);
  // Runs pgbench with the arguments after the connection options.
  testing::RunResult Pgbench(const std::vector<std::string>& args);

 private:
  PgServer() = default;
  std::string dir_;
  int port_ = 0;
  bool running_ = false;
};

// tcpdump on lo for one TCP port, writing a pcap file; Stop ends it with SIGINT and waits.
class Tcpdump {
 public:
  Tcpdump(int port, const std::string& file);
  ~Tcpdump();
  // The packets tcpdump reported as captured, or -1.
  long Stop();
  // Waits (at most 30 s) until the file holds the marker bytes.
  bool WaitFor(const std::string& marker);

 private:
  std::string file_;
  std::unique_ptr<testing::Child> child_;
};

}  // namespace zr::e2e
