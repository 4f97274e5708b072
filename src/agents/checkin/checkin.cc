/*
 * Keeps one process-wide, mutex-guarded table of task statuses that Update writes and Send copies
 * into a check-in posted through the client stored by Setup. Each checkinState handle routes its
 * calls through setState into Update. A handle started with a time-out also gets a detached
 * watcher that parks on the handle's Parker and stores Timeout after long silence, until Exit
 * wakes it. SendLoop limits Send to about once a minute.
 */
#include "agents/checkin/checkin.h"

#include <unistd.h>

#include <atomic>
#include <ctime>
#include <exception>
#include <map>
#include <utility>

#include "api-client/client.h"
#include "api-client/records.h"
#include "api-client/services.h"
#include "core/ident/ident.h"
#include "core/ts/ts.h"
#include "core/uuid/uuid.h"
#include "log/log.h"
#include "platform/gofmt/gofmt.h"
#include "platform/panic.h"
#include "platform/sync/lock.h"
#include "platform/sync/parker.h"
#include "platform/task/task.h"

namespace zr::agents::checkin {
namespace {

using platform::clock::Clock;
using platform::clock::Time;
using platform::sync::BlockingMutex;
using platform::sync::MutexLock;

// Atomic so a test's SetClock can swap the clock while watchers and loops read it; the release
// store pairs with each acquire load.
std::atomic<Clock*> packageClock{&platform::clock::Real()};
Clock& Now() { return *packageClock.load(std::memory_order_acquire); }
uint32_t UnixNow() { return core::ts::FromTime(Now().Now()).v; }

// How often a silent task's time-out is warned about at most.
constexpr Duration kTimeoutWarnEvery = std::chrono::seconds(60);

struct Table {
  BlockingMutex mu;
  std::map<std::string, api_client::AgentTaskStatus> tasks GUARDED_BY(mu);
  api_client::AgentStatus base GUARDED_BY(mu);
  std::string agentName GUARDED_BY(mu);
  api_client::Client* client GUARDED_BY(mu) = nullptr;
};

Table& checkinTable() {
  static Table* t = new Table();  // outlives every task that still records at exit
  return *t;
}

// Only Exited is refined: it becomes ExitedOK after nothing, OK, Started or ExitedOK, ExitedWarn
// after Warn or ExitedWarn, and stays Exited after Error, Timeout or Unfinished; e.g. Warn then
// Exit stores ExitedWarn.
std::string Refine(std::string_view before, std::string_view status) {
  if (status != kExited) return std::string(status);
  if (before.empty() || before == kOK || before == kStarted || before == kExitedOK) return std::string(kExitedOK);
  if (before == kWarn || before == kExitedWarn) return std::string(kExitedWarn);
  return std::string(kExited);
}

// Go's default text of a UTC time: "2006-01-02 15:04:05 +0000 UTC".
std::string UTCText(Time t) {
  const time_t secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  struct tm tm {};
  gmtime_r(&secs, &tm);
  char buf[64];
  const size_t n = strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S +0000 UTC", &tm);
  return std::string(buf, n);
}

std::string getState(std::string_view name) {
  Table& t = checkinTable();
  MutexLock l(t.mu);
  auto it = t.tasks.find(std::string(name));
  return it == t.tasks.end() ? std::string() : it->second.Status;
}

class checkinState final : public State, public std::enable_shared_from_this<checkinState> {
 public:
  // Untimed handles keep lastTs_ at the zero Time, which setState uses as the sign not to refresh
  // it.
  checkinState(std::string name, bool timed) : name_(std::move(name)) {
    if (timed) lastTs_ = Now().Now();
  }

  void CondOk(bool ok) override { setState(ok ? kOK : kError, ""); }
  void Error(std::string_view event) override { setState(kError, event); }
  void Exit() override {
    // When run from a destructor during unwinding, as ExitGuard's is, Error is stored first, so
    // Refine keeps the following Exited as plain Exited.
    if (std::uncaught_exceptions() > 0) setState(kError, "");
    setState(kExited, "");
  }
  std::string Get() override { return getState(name_); }
  const std::string& Name() const override { return name_; }
  void Ok() override { setState(kOK, ""); }
  void Subscribe(Callback cb) override {
    MutexLock l(mux_);
    cb_ = std::move(cb);
  }
  void Unfinished(std::string_view event) override { setState(kUnfinished, event); }
  void Warn(std::string_view event) override { setState(kWarn, event); }

  // The time-out watcher: marks the task "Timeout" once per silence of timeout or more.
  void manage(Duration timeout) {
    Duration wait = timeout;
    bool timedOut = false;
    std::optional<Time> lastWarning;
    MutexLock l(mux_);
    while (!exited_) {
      // The lock is dropped while parked so setState can run and wake the watcher; exited_ is
      // checked again after relocking because Exit may have come meanwhile.
      mux_.unlock();
      Now().ParkUntil(wake_, Now().Now() + wait);
      mux_.lock();
      if (exited_) break;
      // With a 30 s time-out and activity 10 s ago, silent is 10 s and the next wait is 20 s,
      // which ends exactly 30 s after that activity.
      const Duration silent = Now().Now() - lastTs_;
      if (silent < timeout) {
        wait = timeout - silent;
        timedOut = false;
        continue;
      }
      // timedOut stops Timeout being stored again on each round of one silence; any activity
      // clears it through the silent < timeout branch.
      if (!timedOut) {
        const std::string stored = Update(name_, kTimeout, "");
        if (cb_) cb_(stored);
      }
      const Time now = Now().Now();
      // The watcher wakes every timeout during a long silence, but the warning is logged at most
      // once per kTimeoutWarnEvery.
      if (!lastWarning || now - *lastWarning >= kTimeoutWarnEvery) {
        log::Warnln("checkin timeout for", name_);
        lastWarning = now;
      }
      wait = timeout;
      timedOut = true;
    }
  }

 private:
  void setState(std::string_view status, std::string_view event) {
    MutexLock l(mux_);
    if (exited_) throw zr::Panic("checkin " + std::string(status) + " for exited " + name_);
    const std::string stored = Update(name_, status, event);
    // Only timed handles refresh lastTs_, which the watcher reads to measure silence.
    if (lastTs_ != Time()) lastTs_ = Now().Now();
    // Tested on the requested status, not the refined one, so a record stored as ExitedOK or
    // ExitedWarn also ends the handle.
    if (status == kExited) {
      exited_ = true;
      wake_.Wake();
    }
    if (cb_) cb_(stored);
  }

  const std::string name_;
  BlockingMutex mux_;
  Time lastTs_ GUARDED_BY(mux_){};
  Callback cb_ GUARDED_BY(mux_);
  bool exited_ GUARDED_BY(mux_) = false;
  platform::sync::Parker wake_;  // wakes the watcher at the exit
};

}  // namespace

void SetClock(Clock& c) { packageClock.store(&c, std::memory_order_release); }

std::string Sha(std::string_view build_version) {
  const size_t blank = build_version.rfind(' ');
  if (blank == std::string_view::npos || blank == 0) return "";
  return std::string(build_version.substr(blank + 1));
}

void Setup(std::string agent_name, std::string version, std::string_view build_version, api_client::Client* client) {
  Table& t = checkinTable();
  const uint32_t now = UnixNow();
  MutexLock l(t.mu);
  t.base = api_client::AgentStatus{static_cast<int>(getpid()), std::move(version), now, Sha(build_version), now, {}};
  t.agentName = std::move(agent_name);
  t.client = client;
}

std::string Update(std::string_view name, std::string_view status, std::string_view event) {
  Table& t = checkinTable();
  const uint32_t now = UnixNow();
  MutexLock l(t.mu);
  // operator[] creates an empty entry for a new name, so Refine sees "" as the status before.
  auto& entry = t.tasks[std::string(name)];
  std::string stored = Refine(entry.Status, status);
  entry = api_client::AgentTaskStatus{std::string(name), stored, std::string(event), now};
  return stored;
}

std::shared_ptr<State> StartWithTimeout(std::string name, Duration timeout) {
  ZR_DEBUGF("checkin start for %s", name);
  auto s = std::make_shared<checkinState>(name, timeout > Duration::zero());
  Update(name, kStarted, "");
  if (timeout > Duration::zero()) {
    // The watcher's lambda holds a shared_ptr, which keeps the handle alive until manage returns
    // after Exit. A handle that never exits keeps its watcher running.
    platform::task::Go("checkin." + name, [s, timeout] { s->manage(timeout); }).Detach();
  }
  return s;
}

std::shared_ptr<State> Start(std::string name) { return StartWithTimeout(std::move(name), Duration::zero()); }

void Send(uint64_t host_id) {
  Table& t = checkinTable();
  api_client::AgentStatus status;
  std::string agent;
  api_client::Client* client;
  {
    const uint32_t now = UnixNow();
    MutexLock l(t.mu);
    t.base.Ts = now;
    status = t.base;
    for (const auto& [name, task] : t.tasks) status.Tasks.push_back(task);
    agent = t.agentName;
    client = t.client;
  }
  if (client == nullptr) {
    log::Warnln("checkin failed:", Error("check-in is not set up"));
    return;
  }
  const api_client::CallResult r =
      client->Agents().CheckIn(host_id, agent, status.Pid, std::move(status.Version), status.Started,
                               std::move(status.Sha), status.Ts, std::move(status.Tasks));
  if (r.Err) {
    log::Warnln("checkin failed:", *r.Err);
  } else if (r.Response && r.Response->StatusCode != 200) {
    log::Println("checkin failed with http status", r.Response->StatusCode, r.Response->Status);
  } else {
    log::Println("checkin OK");
  }
}

void SendLoop(std::string_view token, uint64_t host_id, const core::polytick::TickChan& ticks) {
  // The salt is fixed for each token and host, so each host keeps its own offset in the minute.
  const auto salt = static_cast<uint32_t>(core::ident::IDFromString(platform::gofmt::Sprintf("%s:%d", token, host_id)));
  uint32_t next = 0;
  while (auto tick = ticks->Recv()) {
    const uint32_t t = core::ts::FromTime(*tick).v;
    // Ticks before the due second are dropped; next is 0 only before the first send, so the first
    // tick always sends.
    if (next != 0 && t < next) continue;
    Send(host_id);
    // The due time is the next whole minute after now, offset by RandomlyWithinNext with the salt;
    // e.g. a send at 12:00:17 gives the base 12:01:00.
    const core::ts::Ts due = core::ts::FromTime(Now().Now()).Ceil(60).RandomlyWithinNext(60, salt);
    next = due.v;
    ZR_DEBUGF("next checkin at %s", UTCText(due.Time()));
  }
}

namespace {

// An agent event of this host, now, with a fresh id.
api_client::CallResult PostAgentEvent(api_client::Client* client, uint64_t host_id, std::string type,
                                      std::string message) {
  api_client::Event e;
  e.Start = UnixNow();
  e.UUID = core::uuid::Rand();
  e.Host = host_id;
  e.Type = std::move(type);
  e.Level = "info";
  e.Message = std::move(message);
  return client->Events().Create(e);
}

}  // namespace

void SendStartupEvent(api_client::Client* client, uint64_t host_id, std::string_view agent_name,
                      std::string_view version) {
  const api_client::CallResult r = PostAgentEvent(
      client, host_id, "Agent Startup", platform::gofmt::Sprintf("%s starting version %s", agent_name, version));
  if (r.Err) {
    log::Println("could not send agent startup event to API");
  } else {
    log::Println("sent agent startup event to API");
  }
}

void SendShutdownEvent(api_client::Client* client, uint64_t host_id, std::string_view message) {
  log::Println("sending shutdown event");
  const api_client::CallResult r = PostAgentEvent(client, host_id, "Agent Shutdown", std::string(message));
  if (r.Err) log::Println("could not send shutdown event:", *r.Err);
}

// Only the table is cleared; handles and watchers already started keep running, and the clock set
// by SetClock stays.
void ResetForTest() {
  Table& t = checkinTable();
  MutexLock l(t.mu);
  t.tasks.clear();
  t.base = {};
  t.agentName.clear();
  t.client = nullptr;
}

std::string StatusForTest(std::string_view name) { return getState(name); }

}  // namespace zr::agents::checkin
