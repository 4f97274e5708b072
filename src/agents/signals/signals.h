#pragma once
// The agent's termination handler: on SIGHUP, SIGINT or SIGTERM it tells the service that the
// agent stops, waits at most 5.5 s for that (and for an optional cleanup), logs one exit line and
// ends the process with status 0, without the driver's ordered shutdown.
#include <cstdint>
#include <functional>
#include <string>

#include "core/signals/signals.h"
#include "platform/clock/clock.h"
#include "platform/sync/annotations.h"
#include "platform/sync/lock.h"
#include "platform/sync/mutex.h"

namespace zr::agents::signals {

inline constexpr platform::clock::Duration kShutdownWait = std::chrono::milliseconds(5500);

// Where a cleanup leaves its status; read by the handler on a time-out while the cleanup may
// still run, so it is guarded. The value is kept as a function that renders its text.
class StatusHolder {
 public:
  void Set(std::function<std::string()> text) {
    platform::sync::MutexLock l(mu_);
    text_ = std::move(text);
  }
  // The status's text ("<nil>" when none was left); "panic" when rendering it panics.
  std::string Text();

 private:
  platform::sync::Mutex mu_;
  std::function<std::string()> text_ GUARDED_BY(mu_);
};

// A cleanup: gets the signal and the status place, returns whether it finished cleanly.
using Cleanup = std::function<bool(core::signals::Signal, StatusHolder&)>;
// Posts the shutdown event with the message (check-in's SendShutdownEvent); it handles its own
// failures, its return is the completion.
using ShutdownPoster = std::function<void(const std::string& message)>;

struct Handler {
  std::string name;
  std::string version;
  ShutdownPoster post;
  Cleanup cleanup;  // may be empty
  platform::clock::Clock* clock = &platform::clock::Real();
  // Ends the process; tests record the status instead.
  std::function<void(int)> exit;
};

// One termination: the event and cleanup tasks, the wait, the exit line (returned after it was
// logged, without its line feed), then exit(0) (platform::task::Exit when unset).
std::string Terminate(const Handler& h, core::signals::Signal sig);

// Installs Terminate for every standard signal through core::signals; never returns.
[[noreturn]] void HandleStandardSignals(Handler h);

}  // namespace zr::agents::signals
