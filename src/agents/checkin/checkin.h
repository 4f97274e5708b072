#pragma once
// The health of every long-running task, kept in one process-wide table under the task's name and
// posted to the service as one check-in (Send), once a minute by SendLoop. A task records its
// status by name (Update) or through the State handle that Start gives it.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/polytick/polytick.h"
#include "platform/clock/clock.h"

namespace zr::api_client {
class Client;
}

namespace zr::agents::checkin {

using platform::clock::Duration;

// Status words.
inline constexpr std::string_view kStarted = "Started";
inline constexpr std::string_view kOK = "OK";
inline constexpr std::string_view kWarn = "Warn";
inline constexpr std::string_view kError = "Error";
inline constexpr std::string_view kTimeout = "Timeout";
inline constexpr std::string_view kUnfinished = "Unfinished";
inline constexpr std::string_view kExited = "Exited";
inline constexpr std::string_view kExitedOK = "ExitedOK";
inline constexpr std::string_view kExitedWarn = "ExitedWarn";

// Receives every status stored through a handle. Runs while the handle's lock is held: it may take
// other locks but must not record through the same handle.
using Callback = std::function<void(const std::string& status)>;

// One task's handle. Recording after Exit is a programming error: it throws zr::Panic
// "checkin <status> for exited <name>".
class State {
 public:
  virtual ~State() = default;
  // "OK" when ok, else "Error".
  virtual void CondOk(bool ok) = 0;
  virtual void Error(std::string_view event) = 0;
  // Records "Exited" (refined by the status before). Called while an exception unwinds the task's
  // body, it records "Error" and then "Exited"; the exception goes on.
  virtual void Exit() = 0;
  // The task's stored status ("" when none).
  virtual std::string Get() = 0;
  virtual const std::string& Name() const = 0;
  virtual void Ok() = 0;
  // Sets the one callback (replacing an earlier one).
  virtual void Subscribe(Callback cb) = 0;
  virtual void Unfinished(std::string_view event) = 0;
  virtual void Warn(std::string_view event) = 0;
};

// Calls Exit on its state (when there is one) on every way out of a scope: Go's defer state.Exit().
class ExitGuard {
 public:
  explicit ExitGuard(std::shared_ptr<State> s) : s_(std::move(s)) {}
  ExitGuard(const ExitGuard&) = delete;
  ExitGuard& operator=(const ExitGuard&) = delete;
  ~ExitGuard() noexcept(false) {
    if (s_) s_->Exit();
  }

 private:
  std::shared_ptr<State> s_;
};

// Fills the base record of every check-in (process id, version, start time, the build identifier
// taken from build_version) and stores the agent name and the client. Runs once, before Send.
void Setup(std::string agent_name, std::string version, std::string_view build_version, api_client::Client* client);

// The build identifier of a build version: the text after its last blank when that blank stands
// after the first character, else "".
std::string Sha(std::string_view build_version);

// Stores status (with "Exited" refined by the status stored before) and event under name, with
// the current Unix second, and returns the stored status.
std::string Update(std::string_view name, std::string_view status, std::string_view event);

// A handle for the task name; records "Started". With a time-out above zero, a watcher marks the
// task "Timeout" once per silence longer than it.
std::shared_ptr<State> StartWithTimeout(std::string name, Duration timeout);
std::shared_ptr<State> Start(std::string name);

// Posts one check-in of the whole table and logs the outcome. Before Setup it logs the failure and
// sends nothing.
void Send(uint64_t host_id);

// One check-in on the first tick, then one a minute at a second derived from the token, the host
// id and the minute. Returns when ticks is closed.
void SendLoop(std::string_view token, uint64_t host_id, const core::polytick::TickChan& ticks);

// Post the agent's start and stop as service events, and log the outcome.
void SendStartupEvent(api_client::Client* client, uint64_t host_id, std::string_view agent_name,
                      std::string_view version);
void SendShutdownEvent(api_client::Client* client, uint64_t host_id, std::string_view message);

// The clock of the package (time stamps, the loop's schedule, the time-out watchers): the real one
// unless a test sets another; c must outlive its use.
void SetClock(platform::clock::Clock& c);

// Tests only: forgets every task and the base record.
void ResetForTest();
// Tests only: the status stored under name ("" when none).
std::string StatusForTest(std::string_view name);

}  // namespace zr::agents::checkin
