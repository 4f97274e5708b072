#include "core/signals/signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/panic.h"
#include "platform/sync/lock.h"

namespace zr::core::signals {
namespace {

TEST(Signals, Names) {
  EXPECT_EQ(SignalName(SIGINT), "interrupt");
  EXPECT_EQ(SignalName(SIGTERM), "terminated");
  EXPECT_EQ(SignalName(SIGHUP), "hangup");
  EXPECT_EQ(SignalName(SIGKILL), "killed");
  EXPECT_EQ(SignalName(0), "signal 0");
  EXPECT_EQ(SignalName(64), "signal 64");
  EXPECT_EQ(Signal{SIGSEGV}.String(), "segmentation fault");
}

// Once Install has returned, a signal no longer ends the process by its default action: it waits
// in the channel until a handler runs. (A child of its own: the channel is process-wide.)
TEST(Signals, InstalledBeforeTheHandlerRuns) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Install();
        ::raise(SIGTERM);
        HandleStandardSignals([](Signal s) { ::_exit(s == Signal{SIGTERM} ? 7 : 8); });
      },
      ::testing::ExitedWithCode(7), "");
}

// The channel is process-wide: one test walks through its whole life.
TEST(Signals, SelfInterruptAndDelivery) {
  EXPECT_FALSE(SelfInterrupt());  // no handler yet: nothing happens

  platform::sync::BlockingMutex mu;
  platform::sync::CondVar cv;
  std::vector<Signal> got;
  bool release = false;
  std::thread([&] {
    HandleStandardSignals([&](Signal s) {
      platform::sync::UniqueLock lk(mu);
      got.push_back(s);
      cv.notify_all();
      // The first signal keeps the handler busy, so the next one waits in the channel.
      cv.wait(lk, [&] { return release; });
    });
  }).detach();
  auto waitFor = [&](size_t n) {
    platform::sync::UniqueLock lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(10), [&] { return got.size() >= n; });
  };

  // Until the channel exists, SelfInterrupt keeps refusing.
  while (!SelfInterrupt()) std::this_thread::yield();
  ASSERT_TRUE(waitFor(1));
  EXPECT_EQ(got[0], Signal{SIGINT});
  EXPECT_TRUE(SelfInterrupt());   // fills the one slot
  EXPECT_FALSE(SelfInterrupt());  // already pending
  {
    platform::sync::MutexLock lk(mu);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(waitFor(2));
  EXPECT_EQ(got[1], Signal{SIGINT});

  ::raise(SIGTERM);
  ASSERT_TRUE(waitFor(3));
  EXPECT_EQ(got[2], Signal{SIGTERM});
  ::kill(::getpid(), SIGHUP);
  ASSERT_TRUE(waitFor(4));
  EXPECT_EQ(got[3], Signal{SIGHUP});

  EXPECT_THROW(HandleStandardSignals([](Signal) {}), Panic);
}

}  // namespace
}  // namespace zr::core::signals
