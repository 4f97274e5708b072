#include "platform/clock/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace zr::platform::clock {
namespace {

using namespace std::chrono_literals;

TEST(FakeClockTest, SleeperWakesWhenTimePassesItsDeadline) {
  FakeClock fake;
  Time start = fake.Now();
  std::atomic<bool> done{false};
  std::thread t([&] {
    fake.Sleep(10s);
    done = true;
  });
  fake.BlockUntilWaiters(1);
  fake.Advance(9s);
  EXPECT_EQ(fake.Waiters(), 1u);
  EXPECT_FALSE(done);
  fake.Advance(1s);
  t.join();
  EXPECT_TRUE(done);
  EXPECT_EQ(fake.Now() - start, 10s);
  EXPECT_EQ(fake.Waiters(), 0u);
}

TEST(RealClockTest, NowIsWallClock) {
  auto sys = std::chrono::system_clock::now();
  Duration diff = Real().Now() - std::chrono::time_point_cast<Duration>(sys);
  EXPECT_LT(diff, 1min);
  EXPECT_GT(diff, -1min);
}

}  // namespace
}  // namespace zr::platform::clock
