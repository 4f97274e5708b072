#pragma once
// Child processes: a program path and arguments, an explicit environment, standard input on the
// null device and standard output and error on given descriptors. The child dies with the thread
// that started it (PR_SET_PDEATHSIG), and can be killed until it has been reaped, never after.
#include <sys/types.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/sync/lock.h"

namespace zr::platform::exec {

// Go's name of a signal ("interrupt", "killed"), "signal N" for others.
std::string SignalName(int number);

// How a child ended (a wait status); prints as Go's exec prints its wait error: "<nil>" for
// status 0, "exit status N", or "signal: killed".
struct ExitStatus {
  int Raw = 0;
  bool Success() const;
  std::string String() const;
};

struct Spec {
  std::string Path;
  std::vector<std::string> Args;  // after the path
  std::vector<std::string> Env;   // the whole environment, "NAME=value"
  int Stdout = -1;                // descriptors the child gets as 1 and 2
  int Stderr = -1;
};

class Process {
 public:
  // Starts the child; other descriptors than 0, 1 and 2 are not passed on. The failure text is
  // Go's: "fork/exec <path>: <reason>".
  static Result<std::unique_ptr<Process>> Start(const Spec& spec);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t Pid() const { return pid_; }
  // Waits for the child's end and reaps it (once; later calls return the same status).
  ExitStatus Wait();
  // SIGKILL, unless the child has been reaped already; repeats do nothing more.
  void Kill();

 private:
  explicit Process(pid_t pid) : pid_(pid) {}
  pid_t pid_;
  platform::sync::BlockingMutex mu_;
  bool reaped_ GUARDED_BY(mu_) = false;
  bool killed_ GUARDED_BY(mu_) = false;
  ExitStatus status_ GUARDED_BY(mu_);  // once reaped
};

}  // namespace zr::platform::exec
