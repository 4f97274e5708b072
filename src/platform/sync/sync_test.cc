#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "platform/sync/lock.h"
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

// Two threads in turn, each waiting on a fresh parker for the other: over many rounds the waits
// end while spinning, asleep, or in between, as each thread's spin shrinks and grows again, and
// every one ends woken.
TEST(ParkerTest, WaitsInTurnAllEndWoken) {
  constexpr int kRounds = 3000;
  std::vector<Parker> ping(kRounds), pong(kRounds);
  std::thread t([&] {
    for (int i = 0; i < kRounds; i++) {
      ping[i].Park();
      pong[i].Wake();
    }
  });
  for (int i = 0; i < kRounds; i++) {
    ping[i].Wake();
    if (i % 3 == 0) {
      EXPECT_TRUE(pong[i].ParkUntil(std::chrono::steady_clock::now() + 1h));
    } else {
      pong[i].Park();
    }
  }
  t.join();
  for (int i = 0; i < kRounds; i++) EXPECT_TRUE(pong[i].Woken()) << i;
}

TEST(MutexTest, ExcludesOthers) {
  Mutex mu;
  long counter = 0;  // guarded by mu
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&] {
      for (int i = 0; i < 100000; i++) {
        MutexLock lock(mu);
        counter++;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 400000);
  bool freeTaken = false;
  if (mu.try_lock()) {
    freeTaken = true;
    mu.unlock();
  }
  EXPECT_TRUE(freeTaken);
  bool heldTaken = false;
  {
    MutexLock hold(mu);
    std::thread([&] {
      if (mu.try_lock()) {
        heldTaken = true;
        mu.unlock();
      }
    }).join();
  }
  EXPECT_FALSE(heldTaken);
}

}  // namespace
}  // namespace zr::platform::sync
