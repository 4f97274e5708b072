#include "platform/task/task.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>

#include "platform/panic.h"

namespace zr::platform::task {
namespace {

thread_local std::string current_name;

void WriteAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
}

void DefaultPanicHook(const PanicInfo& p) {
  std::string out = "panic: ";
  out += p.text;
  out += "\n\ntask ";
  out += p.task.empty() ? "?" : p.task;
  out += " [running]:\n";
  out += p.stack;
  WriteAll(STDERR_FILENO, out);
}

std::atomic<PanicHook> panic_hook{nullptr};
std::atomic<FlushHook> flush_hook{nullptr};
std::atomic<bool> exiting{false};

// Ends the process with status after kExitGrace, whatever the hooks do meanwhile.
void ArmWatchdog(int status) {
  try {
    std::thread([status] {
      std::this_thread::sleep_for(kExitGrace);
      ::_exit(status);
    }).detach();
  } catch (...) {
    // No thread to spare: the hooks run unguarded.
  }
}

}  // namespace

void SetPanicHook(PanicHook hook) { panic_hook.store(hook); }
void SetFlushHook(FlushHook hook) { flush_hook.store(hook); }

Task& Task::operator=(Task&& o) {
  if (thread_.joinable()) thread_.detach();
  name_ = std::move(o.name_);
  thread_ = std::move(o.thread_);
  return *this;
}

Task::~Task() {
  if (thread_.joinable()) thread_.detach();
}

void Task::Join() {
  if (thread_.joinable()) thread_.join();
}

void Task::Detach() {
  if (thread_.joinable()) thread_.detach();
}

std::string_view CurrentName() { return current_name; }

Task Go(std::string name, std::function<void()> fn) {
  Task t;
  t.name_ = name;
  t.thread_ = std::thread([name = std::move(name), fn = std::move(fn)]() mutable {
    current_name = name;
    std::string shown = name.substr(0, 15);
    pthread_setname_np(pthread_self(), shown.c_str());
    try {
      fn();
    } catch (...) {
      EndByPanic(std::current_exception(), nullptr, kPanicStatus);
    }
  });
  return t;
}

void Exit(int status) { ExitAfter(status, nullptr); }

void ExitAfter(int status, const std::function<void()>& first) {
  if (exiting.exchange(true)) {
    // Another task is ending the process and decides the status.
    for (;;) pause();
  }
  ArmWatchdog(status);
  if (first) {
    try {
      first();
    } catch (...) {
      // As below: the status is chosen.
    }
  }
  if (FlushHook f = flush_hook.load()) {
    try {
      f();
    } catch (...) {
      // The process ends with the chosen status all the same.
    }
  }
  // _exit skips stdio's buffers; what was printed (a usage text on stdout) must not be lost.
  std::fflush(nullptr);
  ::_exit(status);
}

void EndByPanic(std::exception_ptr e, PanicHook hook, int status) {
  const PanicValue v = DescribePanic(std::move(e));
  ArmWatchdog(status);
  if (!hook) hook = panic_hook.load();
  if (!hook) hook = DefaultPanicHook;
  hook(PanicInfo{CurrentName(), v.text, v.stack});
  Exit(status);
}

void RunMain(std::function<void()> fn, PanicHook on_panic) {
  current_name = "main";
  try {
    fn();
  } catch (...) {
    EndByPanic(std::current_exception(), on_panic, kMainPanicStatus);
  }
  Exit(0);
}

}  // namespace zr::platform::task
