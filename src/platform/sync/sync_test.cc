#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "platform/sync/mutex.h"
#include "platform/sync/parker.h"

namespace zr::platform::sync {
namespace {

using namespace std::chrono_literals;

TEST(ParkerTest, WakeBeforeParkIsKept) {
  Parker p;
  EXPECT_FALSE(p.Woken());
  p.Wake();
  p.Park();
  EXPECT_TRUE(p.Woken());
  EXPECT_TRUE(p.ParkUntil(std::chrono::steady_clock::now() - 1s));
}

TEST(ParkerTest, AlarmEndsOneWaitWithoutWaking) {
  Parker p;
  p.Alarm();
  EXPECT_FALSE(p.ParkUntilAlarm());
  EXPECT_FALSE(p.ParkUntil(std::chrono::steady_clock::now()));  // alarm consumed: times out
  p.Wake();
  EXPECT_TRUE(p.ParkUntilAlarm());
}

TEST(ParkerTest, WakesAThreadAsleepOnIt) {
  Parker p;
  std::thread t([&] { p.Park(); });
  p.Wake();
  t.join();
}

TEST(MutexTest, ExcludesOthers) {
  Mutex mu;
  long counter = 0;  // guarded by mu
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&] {
      for (int i = 0; i < 100000; i++) {
        std::lock_guard lock(mu);
        counter++;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 400000);
  EXPECT_TRUE(mu.try_lock());
  EXPECT_FALSE(mu.try_lock());
  mu.unlock();
}

}  // namespace
}  // namespace zr::platform::sync
