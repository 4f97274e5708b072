#pragma once
// Named tasks (threads) with Go's end-of-process rules: an exception escaping a task is a panic
// that is written out with its stack and ends the process with status 2; a panic reaching the
// main task (RunMain) ends it with status 125. Exit(n) flushes and ends the process at once,
// without running destructors under tasks that are still working.
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

namespace zr::platform::task {

// What a panic hook is told. The views are valid during the call only.
struct PanicInfo {
  std::string_view task;   // name of the task that panicked
  std::string_view text;   // the panic's text (what() of other exceptions)
  std::string_view stack;  // where it was raised, one frame per line
};
using PanicHook = void (*)(const PanicInfo&);
using FlushHook = void (*)();

// Writes a panic of a task. The default writes "panic: <text>" and the stack to standard error;
// the logger installs its own. nullptr restores the default.
void SetPanicHook(PanicHook hook);
// Run by Exit before the process ends (the logger flushes its output). Must not block for long:
// Exit ends the process regardless after kExitGrace.
void SetFlushHook(FlushHook hook);

inline constexpr int kPanicStatus = 2;
inline constexpr int kMainPanicStatus = 125;
// The longest Exit and the panic paths wait for their hooks before ending the process anyway.
inline constexpr auto kExitGrace = std::chrono::seconds(5);

// A handle of a started task. Dropping it leaves the task running (like a goroutine).
class Task {
 public:
  Task() = default;
  Task(Task&&) = default;
  Task& operator=(Task&&);
  ~Task();

  const std::string& Name() const { return name_; }
  bool Joinable() const { return thread_.joinable(); }
  // Waits for the task's function to return.
  void Join();
  void Detach();

 private:
  friend Task Go(std::string name, std::function<void()> fn);
  std::string name_;
  std::thread thread_;
};

// Starts fn on a new thread named name (the first 15 bytes show in ps/top).
Task Go(std::string name, std::function<void()> fn);

// The calling task's name ("main" for the thread that runs RunMain, "" for others).
std::string_view CurrentName();

// Runs the flush hook and flushes stdio, then ends the process with status at once. Concurrent callers: the first
// decides the status.
[[noreturn]] void Exit(int status);
// Exit that first runs first (a flush of the program's own), under the same kExitGrace bound: a
// first that blocks delays the end by at most that.
[[noreturn]] void ExitAfter(int status, const std::function<void()>& first);

// Runs the program's main task: fn, then Exit(0). A panic escaping fn goes to on_panic (or the
// panic hook when null) and the process ends with status 125.
[[noreturn]] void RunMain(std::function<void()> fn, PanicHook on_panic = nullptr);

// The panic described by an exception caught at a task boundary; for other exceptions than
// zr::Panic the stack is the boundary's. Calls hook (or the panic hook), then Exit(status).
[[noreturn]] void EndByPanic(std::exception_ptr e, PanicHook hook, int status);

}  // namespace zr::platform::task
