#pragma once
// Test helpers for running programs: a child with its standard output (and error) on pipes.
#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zr::testing {

// The environment of the test process with some names set or (value nullopt) removed.
std::vector<std::string> EnvWith(const std::map<std::string, std::optional<std::string>>& changes);

struct RunResult {
  int exit_status = -1;  // the exit status, or -1 when a signal ended the child
  std::string out;
  std::string err;
  long max_rss_kib = 0;  // the child's peak resident set size
};

// Runs argv[0] (a path) with the environment env, waits for it and returns what it wrote.
// A child still running after the time limit is killed.
RunResult Run(const std::vector<std::string>& argv, const std::vector<std::string>& env,
              std::chrono::seconds limit = std::chrono::seconds(60));

// A long-running child (a test server): its standard output can be read line by line; the
// destructor kills it with SIGKILL and reaps it.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // One line of the child's standard output without its line feed; nullopt at its end or when
  // nothing came within the limit.
  std::optional<std::string> ReadLine(std::chrono::seconds limit = std::chrono::seconds(20));
  pid_t pid() const { return pid_; }
  // Waits for the child to end and reaps it: its exit status, or -1 when a signal ended it. The
  // destructor then leaves the (reused) process id alone.
  int Wait();

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
  std::string buffered_;
};

}  // namespace zr::testing
