/*
 * Starts programs with posix_spawn, with standard input from /dev/null and standard output on a
 * pipe that the parent reads; Run pipes standard error too. Run drains both pipes with poll until
 * each reaches its end or the limit passes, then reaps the child with wait4 to get its status and
 * peak memory. Child keeps one pipe open and returns output line by line, and its Wait or
 * destructor reaps it. EnvWith builds the environment vectors that both take.
 */
#include "testing/child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

extern char** environ;

namespace zr::testing {
namespace {

// The pointers point into v's strings, so v must outlive the result and stay unchanged; the
// trailing nullptr ends the array as exec requires.
std::vector<char*> CArgs(const std::vector<std::string>& v) {
  std::vector<char*> out;
  for (const auto& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// Starts the child with stdout (and stderr when err_fd is given) on fresh pipes.
pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, int* out_fd, int* err_fd) {
  int out[2], err[2] = {-1, -1};
  // Close-on-exec keeps these pipe ends out of the child; the dup2 copies onto descriptors 1 and 2
  // do not carry the flag.
  if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  if (err_fd && pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  if (err_fd) posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  auto a = CArgs(argv);
  auto e = CArgs(env);
  pid_t pid = -1;
  // posix_spawn takes argv[0] as a path, with no PATH search, and returns an error number instead
  // of setting errno.
  const int rc = posix_spawn(&pid, argv[0].c_str(), &fa, nullptr, a.data(), e.data());
  posix_spawn_file_actions_destroy(&fa);
  // With the parent's write ends closed, the child holds the only copies, so the read ends see end
  // of file once the child finishes.
  close(out[1]);
  if (err_fd) close(err[1]);
  if (rc != 0) {
    close(out[0]);
    if (err_fd) close(err[0]);
    throw std::runtime_error("posix_spawn " + argv[0] + ": " + std::strerror(rc));
  }
  *out_fd = out[0];
  if (err_fd) *err_fd = err[0];
  return pid;
}

}  // namespace

std::vector<std::string> EnvWith(const std::map<std::string, std::optional<std::string>>& changes) {
  std::vector<std::string> out;
  for (char** e = environ; *e; e++) {
    std::string entry(*e);
    // An entry without '=' gives npos, so the whole entry is its name.
    const std::string name = entry.substr(0, entry.find('='));
    if (!changes.contains(name)) out.push_back(entry);
  }
  // With changes {A: "1", B: nullopt} and an environ of "A=0", "C=2", "B=3", the result is "C=2",
  // "A=1".
  for (const auto& [name, value] : changes) {
    if (value) out.push_back(name + "=" + *value);
  }
  return out;
}

RunResult Run(const std::vector<std::string>& argv, const std::vector<std::string>& env, std::chrono::seconds limit) {
  int out_fd = -1, err_fd = -1;
  const pid_t pid = Spawn(argv, env, &out_fd, &err_fd);
  RunResult r;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  int open_fds = 2;
  while (open_fds > 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      // The loop then stops; wait4 below still reaps the killed child, whose status becomes -1.
      kill(pid, SIGKILL);
      break;
    }
    // A failed poll, such as one interrupted by a signal, is retried with a recomputed timeout.
    if (poll(fds, 2, static_cast<int>(left.count())) < 0) continue;
    for (int i = 0; i < 2; i++) {
      // Closed entries are set to -1, which poll ignores. POLLHUP is counted so that a closed pipe
      // still reaches read, which returns 0 and closes it.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
      } else {
        // End of file and a read error both close the pipe.
        close(fds[i].fd);
        fds[i].fd = -1;
        open_fds--;
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) close(f.fd);
  }
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  r.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // On Linux ru_maxrss is in kibibytes.
  r.max_rss_kib = usage.ru_maxrss;
  return r;
}

Child::Child(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  // Only standard output gets a pipe; the child's standard error stays the test's own.
  pid_ = Spawn(argv, env, &out_fd_, nullptr);
}

Child::~Child() {
  if (out_fd_ >= 0) close(out_fd_);
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

int Child::Wait() {
  int status = 0;
  const pid_t pid = pid_;
  // pid_ is cleared before waiting, so the destructor does not signal that id even when waitpid
  // fails.
  pid_ = -1;
  if (pid <= 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::optional<std::string> Child::ReadLine(std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    if (const size_t nl = buffered_.find('\n'); nl != std::string::npos) {
      std::string line = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      return line;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{out_fd_, POLLIN, 0};
    // A timeout or failed poll goes back to the deadline check.
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    const ssize_t n = read(out_fd_, buf, sizeof buf);
    // End of file or an error returns nullopt, and a last line without a line feed stays in
    // buffered_.
    if (n <= 0) return std::nullopt;
    buffered_.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace zr::testing
