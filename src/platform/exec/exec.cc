/*
 * Starts a child with fork and execve and tracks it until it is reaped. Start builds the argument
 * and environment arrays before forking, so the child, in Child, only makes system calls; a
 * close-on-exec pipe carries the child's errno back when setup or execve fails, and end of file on
 * it means execve succeeded. Process guards its pid with a mutex: Wait reaps once and stores the
 * status, Kill signals only before that, and the destructor kills and reaps a child nobody waited
 * for. ExitStatus and SignalName turn a wait status into Go's wording.
 */
#include "platform/exec/exec.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/syserr.h"

namespace zr::platform::exec {

namespace {

// Holds pointers into v's own strings plus the terminating null that execve needs, so the result
// is valid only while v lives unchanged.
std::vector<char*> CArray(const std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (const auto& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// In the child, between fork and exec: async-signal-safe calls only. Reports errno on report.
[[noreturn]] void Child(const Spec& spec, char* const* argv, char* const* envp, int devnull, int report, pid_t parent) {
  // errno is saved before write can change it; the parent reads exactly these bytes as the cause
  // of the failure.
  auto fail = [report] {
    const int e = errno;
    (void)!::write(report, &e, sizeof e);
    ::_exit(127);
  };
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail();
  // The parent may have gone before the death signal was armed.
  if (::getppid() != parent) ::_exit(127);
  // Descriptors 0..2 first moved out of the way, so a source that is itself 0..2 survives.
  const int out = ::fcntl(spec.Stdout, F_DUPFD_CLOEXEC, 3);
  const int err = ::fcntl(spec.Stderr, F_DUPFD_CLOEXEC, 3);
  if (out < 0 || err < 0) fail();
  // Standard input reads the null device; the copies made by dup2 stay open across execve because
  // dup2 does not carry close-on-exec to its target.
  if (::dup2(devnull, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) fail();
  // Nothing else of the agent reaches the child: everything above 2 that is not the report pipe.
  if (report > 3) ::close_range(3, static_cast<unsigned>(report - 1), 0);
  ::close_range(static_cast<unsigned>(report + 1), ~0u, 0);
  // A child inherits the signal mask across fork and execve, so the mask is emptied and the
  // program starts with no signal blocked.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(spec.Path.c_str(), argv, envp);
  fail();
  ::_exit(127);
}

}  // namespace

std::string SignalName(int n) {
  static constexpr const char* kNames[] = {nullptr,
                                           "hangup",
                                           "interrupt",
                                           "quit",
                                           "illegal instruction",
                                           "trace/breakpoint trap",
                                           "aborted",
                                           "bus error",
                                           "floating point exception",
                                           "killed",
                                           "user defined signal 1",
                                           "segmentation fault",
                                           "user defined signal 2",
                                           "broken pipe",
                                           "alarm clock",
                                           "terminated",
                                           "stack fault",
                                           "child exited",
                                           "continued",
                                           "stopped (signal)",
                                           "stopped",
                                           "stopped (tty input)",
                                           "stopped (tty output)",
                                           "urgent I/O condition",
                                           "CPU time limit exceeded",
                                           "file size limit exceeded",
                                           "virtual timer expired",
                                           "profiling timer expired",
                                           "window changed",
                                           "I/O possible",
                                           "power failure",
                                           "bad system call"};
  // The table is indexed by signal number with index 0 unused, so 0, negatives and numbers past
  // its end fall to the numbered form: SignalName(99) gives "signal 99".
  if (n > 0 && n < static_cast<int>(std::size(kNames))) return kNames[n];
  return "signal " + std::to_string(n);
}

bool ExitStatus::Success() const { return WIFEXITED(Raw) && WEXITSTATUS(Raw) == 0; }

// Exit 0 prints "<nil>", exit 255 prints "exit status 255", and a shell that sends TERM to itself
// prints "signal: terminated"; a status that is neither an exit nor a signal gets the last text.
std::string ExitStatus::String() const {
  if (WIFEXITED(Raw)) {
    if (WEXITSTATUS(Raw) == 0) return "<nil>";
    return "exit status " + std::to_string(WEXITSTATUS(Raw));
  }
  if (WIFSIGNALED(Raw)) {
    std::string s = "signal: " + SignalName(WTERMSIG(Raw));
    if (WCOREDUMP(Raw)) s += " (core dumped)";
    return s;
  }
  return "exit status unknown";
}

Result<std::unique_ptr<Process>> Process::Start(const Spec& spec) {
  std::vector<std::string> args;
  args.reserve(spec.Args.size() + 1);
  args.push_back(spec.Path);
  args.insert(args.end(), spec.Args.begin(), spec.Args.end());
  auto argv = CArray(args);
  auto envp = CArray(spec.Env);
  auto failed = [&](int e) { return Err("fork/exec " + spec.Path + ": " + ErrnoText(e)); };

  // Opened before fork, so the child only has to dup2 it onto descriptor 0.
  const int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (devnull < 0) return failed(errno);
  int report[2];
  // Both ends close on exec: a successful execve closes the child's write end, and the parent then
  // reads end of file.
  if (::pipe2(report, O_CLOEXEC) != 0) {
    const int e = errno;
    ::close(devnull);
    return failed(e);
  }
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) Child(spec, argv.data(), envp.data(), devnull, report[1], parent);
  // Saved at once, because the closes below may overwrite errno.
  const int forkErr = errno;
  ::close(devnull);
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    return failed(forkErr);
  }
  int childErr = 0;
  ssize_t n;
  // Blocks until the child either writes its errno or its write end closes through execve or exit;
  // EINTR restarts the read.
  do {
    n = ::read(report[0], &childErr, sizeof childErr);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  // A complete errno means the child failed at or before execve and has exited. It is reaped here
  // so no zombie remains, and the error becomes the result.
  if (n == sizeof childErr) {
    int st;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return failed(childErr);
  }
  return std::unique_ptr<Process>(new Process(pid));
}

Process::~Process() {
  // A child that was never waited for is killed and reaped, not left as a zombie.
  platform::sync::MutexLock lk(mu_);
  // Once reaped, the pid may belong to another process, so it is left alone.
  if (reaped_) return;
  ::kill(pid_, SIGKILL);
  int st;
  while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
  }
}

ExitStatus Process::Wait() {
  {
    platform::sync::MutexLock lk(mu_);
    // A second Wait, or a Wait after another thread's, returns the stored status without touching
    // the pid.
    if (reaped_) return status_;
  }
  // Wait without reaping, so that Kill never signals a reused process id.
  siginfo_t info{};
  // This blocks without holding mu_, so Kill and other Waits can take the lock meanwhile.
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  platform::sync::MutexLock lk(mu_);
  // Two Waits may both return from waitid; only the first to take the lock reaps, and the other
  // returns the status it stored.
  if (reaped_) return status_;
  int st = 0;
  while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  status_ = ExitStatus{st};
  return status_;
}

void Process::Kill() {
  // The check and the signal happen under mu_, so a concurrent Wait cannot reap in between;
  // killed_ makes repeated calls do nothing.
  platform::sync::MutexLock lk(mu_);
  if (reaped_ || killed_) return;
  killed_ = true;
  ::kill(pid_, SIGKILL);
}

}  // namespace zr::platform::exec
