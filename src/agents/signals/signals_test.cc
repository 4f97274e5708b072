#include "agents/signals/signals.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <optional>
#include <thread>

#include "platform/chan/chan.h"
#include "platform/clock/clock.h"
#include "platform/panic.h"
#include "platform/sync/annotations.h"
#include "platform/sync/lock.h"

namespace zr::agents::signals {
namespace {

using platform::clock::FakeClock;

struct Outcome {
  std::string line;
  int status = -1;
};

// Runs Terminate on a thread of its own; with stall_event the post waits until released.
class TerminateTest : public ::testing::Test {
 protected:
  ~TerminateTest() override { release_.Close(); }
  Handler MakeHandler(bool stall_event) {
    Handler h;
    h.name = "zr-pgsql-query";
    h.version = "1.8.429";
    h.clock = &clock_;
    posted_ = platform::chan::Signal();
    started_ = platform::chan::Signal();
    stalls_ = stall_event;
    h.post = [this, stall_event, release = release_, posted = posted_,
              started = started_](const std::string& m) mutable {
      {
        platform::sync::MutexLock l(mu_);
        message_ = m;
      }
      // Past this point the post touches only its own copies: the test may end while it stalls.
      started.Close();
      if (stall_event) release.Wait();
      posted.Close();
    };
    h.exit = [this](int s) { status_ = s; };
    return h;
  }
  // Waits on the clock when the handler is expected to (time-out cases).
  Outcome Go(const Handler& h, int sig, bool expect_timeout,
             platform::chan::Signal cleanup_ready = platform::chan::Signal()) {
    Outcome r;
    std::thread t([&] { r.line = Terminate(h, core::signals::Signal{sig}); });
    if (expect_timeout) {
      // A post that completes is done before the deadline comes; one that stalls has begun, so
      // that it never writes to a fixture the test has already let go.
      if (!stalls_) posted_.Wait();
      if (stalls_) started_.Wait();
      if (h.cleanup) cleanup_ready.Wait();
      clock_.BlockUntilWaiters(1);
      clock_.Advance(kShutdownWait);
    }
    t.join();
    r.status = status_;
    return r;
  }
  FakeClock clock_;
  platform::chan::Signal release_;
  platform::sync::BlockingMutex mu_;
  std::string message_ GUARDED_BY(mu_);
  std::atomic<int> status_{-1};
  platform::chan::Signal posted_;
  platform::chan::Signal started_;
  bool stalls_ = false;
};

TEST_F(TerminateTest, EventSentEndsAtOnceWithTrailingBlank) {
  Outcome r = Go(MakeHandler(false), SIGTERM, false);
  EXPECT_EQ(r.line, "zr-pgsql-query version 1.8.429 exiting on terminated [event:sent] ");
  EXPECT_EQ(r.status, 0);
  platform::sync::MutexLock l(mu_);
  EXPECT_EQ(message_, "zr-pgsql-query 1.8.429 stopped: signal received (terminated)");
}

TEST_F(TerminateTest, StalledServiceTimesOut) {
  Outcome r = Go(MakeHandler(true), SIGINT, true);
  EXPECT_EQ(r.line, "zr-pgsql-query version 1.8.429 exiting on interrupt [event:timeout] ");
  EXPECT_EQ(r.status, 0);
}

TEST_F(TerminateTest, CleanupNotes) {
  struct Case {
    const char* name;
    std::function<bool(core::signals::Signal, StatusHolder&)> cleanup;
    bool timeout;
    const char* note;
    platform::chan::Signal ready;  // closed once a stalling cleanup has left its status
  };
  platform::chan::Signal never, r1, r2, r3;
  const Case cases[] = {
      {"clean", [](core::signals::Signal, StatusHolder&) { return true; }, false, "[extra:clean]", {}},
      {"dirty", [](core::signals::Signal, StatusHolder&) { return false; }, false, "[extra:dirty]", {}},
      {"panic", [](core::signals::Signal, StatusHolder&) -> bool { throw Panic("boom"); }, false, "[extra:panic]", {}},
      {"timeout",
       [never, ready = r1](core::signals::Signal, StatusHolder& st) mutable {
         st.Set([] { return std::string("flushing 3 rows"); });
         ready.Close();
         never.Wait();
         return true;
       },
       true, "[extra:timeout:flushing 3 rows]", r1},
      {"timeout, no status",
       [never, ready = r2](core::signals::Signal, StatusHolder&) mutable {
         ready.Close();
         never.Wait();
         return true;
       },
       true, "[extra:timeout:<nil>]", r2},
      {"timeout, status text panics",
       [never, ready = r3](core::signals::Signal, StatusHolder& st) mutable {
         st.Set([]() -> std::string { throw Panic("no text"); });
         ready.Close();
         never.Wait();
         return true;
       },
       true, "[extra:timeout:panic]", r3},
  };
  for (const Case& c : cases) {
    // In the time-out cases the event stalls too: an event that ends just as the clock moves
    // would make the line depend on thread timing.
    Handler h = MakeHandler(c.timeout);
    h.cleanup = c.cleanup;
    // A timed-out cleanup must be seen as pending: its status is set before the clock moves.
    Outcome r = Go(h, SIGHUP, c.timeout, c.ready);
    const std::string event = c.timeout ? "[event:timeout] " : "[event:sent] ";
    EXPECT_EQ(r.line, "zr-pgsql-query version 1.8.429 exiting on hangup " + event + c.note) << c.name;
    EXPECT_EQ(r.status, 0) << c.name;
  }
  never.Close();
}

}  // namespace
}  // namespace zr::agents::signals
