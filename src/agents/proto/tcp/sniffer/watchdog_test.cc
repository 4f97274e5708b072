#include "agents/proto/tcp/sniffer/watchdog.h"
#include "platform/sync/annotations.h"
#include "platform/sync/lock.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace zr::agents::proto::tcp::sniffer {
namespace {

using platform::clock::FakeClock;

// One watchdog on a fake clock with scripted signatures (by call: 0 is the start) and activity.
class Dog {
 public:
  Dog(std::function<std::string(int)> sig, std::function<bool(int)> active, bool withExitFn = true) {
    hooks_.clock = &clock_;
    hooks_.signature = [this, sig] { return sig(sigCalls_++); };
    hooks_.activity = [this, active] { return active(actCalls_++); };
    hooks_.ok = [this] { oks_++; };
    hooks_.error = [this](const std::string& e) {
      EXPECT_EQ(e, "");
      errors_++;
    };
    if (withExitFn) hooks_.exitFn = [this] { exitFns_++; };
    hooks_.nuke = [this] { nuked_.Close(); };
    hooks_.exitProcess = [this](int s) {
      status_ = s;
      exited_.Close();
    };
    hooks_.warn = [this](const std::string& m) {
      platform::sync::MutexLock l(mu_);
      messages_.push_back(m);
    };
    thread_ = std::thread([this] { Watchdog({}, "10.0.0.5:5432", true, quit_, hooks_); });
  }
  ~Dog() {
    hooks_.stop.Close();
    thread_.join();
  }
  // Advances one tick once the watchdog waits for it.
  void Tick() {
    Settle();
    clock_.Advance(kWatchdogTick);
  }
  // Returns once the watchdog has handled the last tick and waits for the next one (without a
  // message it is the clock's only waiter).
  void Settle() { clock_.BlockUntilWaiters(1); }
  // After a message or quit: the exit comes d later, not before.
  void ExpectExitAfter(platform::clock::Duration d) {
    nuked_.Wait();
    clock_.BlockUntilWaiters(1);
    clock_.Advance(d - std::chrono::seconds(1));
    EXPECT_FALSE(exited_.IsClosed());
    clock_.Advance(std::chrono::seconds(1));
    exited_.Wait();
    EXPECT_EQ(status_.load(), 0);
  }
  std::vector<std::string> Messages() {
    platform::sync::MutexLock l(mu_);
    return messages_;
  }
  FakeClock clock_;
  WatchdogHooks hooks_;
  platform::chan::Signal quit_, nuked_, exited_;
  std::atomic<int> sigCalls_{0}, actCalls_{0}, oks_{0}, errors_{0}, exitFns_{0}, status_{-1};
  platform::sync::BlockingMutex mu_;
  std::vector<std::string> messages_ GUARDED_BY(mu_);
  std::thread thread_;
};

TEST(Watchdog, NoTrafficFor61TicksEndsTheProcess) {
  Dog r([](int) { return std::string("any-10.0.0.5:5432-"); }, [](int) { return false; });
  for (int i = 0; i < 61; i++) r.Tick();
  r.ExpectExitAfter(kWatchdogExitAfterMessage);
  EXPECT_THAT(r.Messages(), ::testing::ElementsAre("No sniffer activity in 61 minutes, forcing agent exit"));
  EXPECT_EQ(r.exitFns_, 1);
  EXPECT_EQ(r.errors_, 60);  // from the second idle tick on
  EXPECT_EQ(r.oks_, 0);
}

TEST(Watchdog, TrafficResetsTheIdleCount) {
  // Active on every 50th tick: never 61 idle ticks in a row.
  Dog r([](int) { return std::string("any-10.0.0.5:5432-"); }, [](int n) { return n % 50 == 49; });
  for (int i = 0; i < 120; i++) r.Tick();
  r.Settle();
  EXPECT_TRUE(r.Messages().empty());
  EXPECT_EQ(r.oks_, 2);
  r.quit_.Close();
  r.ExpectExitAfter(kWatchdogExitAfterQuit);
}

TEST(Watchdog, BindingMessages) {
  struct Case {
    const char* name;
    std::function<std::string(int)> sig;
    int ticks;
    std::string message;
  };
  const Case cases[] = {
      {"changed", [](int n) { return std::string(n == 0 ? "any-10.0.0.5:5432-" : "any-10.0.0.6:5432-"); }, 1,
       "Bindings ([]/10.0.0.5:5432/true) changed from {any-10.0.0.5:5432-} to {any-10.0.0.6:5432-}"},
      {"unresolvable 15 times", [](int n) { return std::string(n == 0 ? "any-10.0.0.5:5432-" : ""); }, 15,
       "Bindings ([]/10.0.0.5:5432/true) changed from {any-10.0.0.5:5432-} to {unresolvable}"},
      {"never resolved", [](int) { return std::string(); }, 15, "Could not resolve bindings"},
      // A first resolution at a later tick becomes the reference the next change is told against.
      {"resolved late, then changed",
       [](int n) {
         return std::string(n < 5 ? "" : n < 10 ? "any-10.0.0.5:5432-" : "any-10.0.0.7:5432-");
       },
       10, "Bindings ([]/10.0.0.5:5432/true) changed from {any-10.0.0.5:5432-} to {any-10.0.0.7:5432-}"},
      // An unchanged tick in between (the 10th) starts the count again: 15 more empty ticks.
      {"unresolvable with a pause", [](int n) { return std::string(n == 0 || n == 10 ? "any-10.0.0.5:5432-" : ""); },
       25, "Bindings ([]/10.0.0.5:5432/true) changed from {any-10.0.0.5:5432-} to {unresolvable}"},
  };
  for (const Case& c : cases) {
    Dog r(
        c.sig, [](int) { return true; }, /*withExitFn=*/false);
    for (int i = 0; i < c.ticks; i++) {
      if (i == c.ticks - 1) {
        r.Settle();
        EXPECT_TRUE(r.Messages().empty()) << c.name;
      }
      r.Tick();
    }
    r.ExpectExitAfter(kWatchdogExitAfterMessage);
    EXPECT_THAT(r.Messages(), ::testing::ElementsAre(c.message)) << c.name;
    EXPECT_EQ(r.oks_, 0) << c.name;  // without an exit function no activity is looked at
    EXPECT_EQ(r.exitFns_, 0) << c.name;
  }
}

TEST(Watchdog, FirstResolutionIsTakenSilently) {
  Dog r([](int n) { return std::string(n < 5 ? "" : "any-10.0.0.5:5432-"); }, [](int) { return true; });
  for (int i = 0; i < 30; i++) r.Tick();
  r.Settle();
  EXPECT_TRUE(r.Messages().empty());
  EXPECT_EQ(r.oks_, 30);
}

}  // namespace
}  // namespace zr::agents::proto::tcp::sniffer
