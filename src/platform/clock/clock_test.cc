#include "platform/clock/clock.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/clock/seconds.h"

namespace zr::platform::clock {
namespace {

using namespace std::chrono_literals;

TEST(LeastAboveSecondsTest, SplitsEveryDurationAsTheDoubleTestDoes) {
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min(), kMax = std::numeric_limits<int64_t>::max();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const struct {
    double s;
    std::optional<int64_t> want;  // none: not checked, only the boundary and its neighbours
  } cases[] = {
      {1, 1000000001},        {0, 1},
      {-1, -999999999},       {1e-6, 1001},
      {0.001, std::nullopt},  {0.1, std::nullopt},
      {0.3, std::nullopt},    {1.5, std::nullopt},
      {360, std::nullopt},    {2.0000000005, std::nullopt},
      {1e-9, std::nullopt},   {5e-10, std::nullopt},
      {-0.5, std::nullopt},   {9.2e9, std::nullopt},
      {-9.2e9, std::nullopt}, {-kInf, kMin},
  };
  for (const auto& c : cases) {
    const auto least = LeastAboveSeconds(c.s);
    ASSERT_TRUE(least.has_value()) << c.s;
    if (c.want) {
      EXPECT_EQ(*least, *c.want) << c.s;
    }
    std::vector<int64_t> probes = {kMin, kMin + 1, -1000000001, -1000000000, -999999999, -1,         0,
                                   1,    999,      1000,        1001,        999999999,  1000000000, kMax};
    for (int64_t d = -3; d <= 3; d++) {
      if ((d < 0 && *least >= kMin - d) || (d > 0 && *least <= kMax - d)) probes.push_back(*least + d);
    }
    for (int64_t ns : probes) EXPECT_EQ(Seconds(ns) > c.s, ns >= *least) << c.s << " at " << ns;
  }
  // Above what the longest duration reaches, or not a number: no duration is above.
  for (double s : {9.3e9, 1e300, kInf, std::nan("")}) EXPECT_FALSE(LeastAboveSeconds(s).has_value()) << s;
}

TEST(RealClockTest, NowIsWallClockAndDeadlinesPass) {
  auto sys = std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now());
  Duration diff = Real().Now() - sys;
  EXPECT_LT(diff, 1min);
  EXPECT_GT(diff, -1min);
  Parker p;
  EXPECT_FALSE(Real().ParkUntil(p, Real().Now() + 1ms));
  EXPECT_FALSE(Real().ParkUntil(p, Real().Now() - 1h));
  p.Wake();
  EXPECT_TRUE(Real().ParkUntil(p, Real().Now() + 1h));
}

// The coarse clock is the wall clock as the kernel last stored it: never ahead of the precise
// clock, and behind it by about a tick, or by more while the tick itself runs late (a loaded
// virtual machine has been seen 5 ms behind). A second bounds it far below any other clock's
// distance from the wall clock.
TEST(RealClockTest, CoarseNowIsTheWallClockAsLastStored) {
  for (int i = 0; i < 1000; ++i) {
    const Time before = Real().Now();
    const Time coarse = SystemNowCoarse();
    const Time after = Real().Now();
    ASSERT_LE(coarse, after);
    ASSERT_GE(coarse, before - 1s);
  }
}

TEST(FakeClockTest, SetAndAdvanceMoveTime) {
  FakeClock fake;
  EXPECT_EQ(fake.Now(), FakeClock::kDefaultStart);
  fake.Advance(90s);
  EXPECT_EQ(fake.Since(FakeClock::kDefaultStart), 90s);
  Time t = Time(std::chrono::seconds(1700000000));
  fake.Set(t);
  EXPECT_EQ(fake.Now(), t);
  FakeClock other(t);
  EXPECT_EQ(other.Now(), t);
}

TEST(FakeClockTest, PastDeadlineDoesNotPark) {
  FakeClock fake;
  fake.Sleep(0s);
  fake.Sleep(-1s);
  Parker p;
  EXPECT_FALSE(fake.ParkUntil(p, fake.Now()));
  EXPECT_EQ(fake.Waiters(), 0u);
}

TEST(FakeClockTest, WokenParkerReturnsTrueAndUnregisters) {
  FakeClock fake;
  Parker p;
  std::atomic<bool> woken{false};
  std::thread t([&] { woken = fake.ParkUntil(p, fake.Now() + 1h); });
  fake.BlockUntilWaiters(1);
  p.Wake();
  t.join();
  EXPECT_TRUE(woken);
  EXPECT_EQ(fake.Waiters(), 0u);
}

// Sleepers with deadlines 1 s .. 5 s apart; each step wakes exactly the ones it passes, and a
// step back in time wakes nobody.
TEST(FakeClockTest, StepsWakeExactlyTheSleepersTheyPass) {
  struct Step {
    Duration move;  // Advance by; negative: Set back by
    std::size_t left;
  };
  const Step steps[] = {{500ms, 5}, {500ms, 4}, {-1s, 4}, {1s, 4}, {1500ms, 3}, {10s, 0}};
  FakeClock fake;
  Time start = fake.Now();
  std::atomic<int> woke{0};
  std::vector<std::thread> sleepers;
  for (int i = 1; i <= 5; i++) {
    sleepers.emplace_back([&, i] {
      fake.SleepUntil(start + std::chrono::seconds(i));
      woke++;
    });
  }
  fake.BlockUntilWaiters(5);
  for (const Step& s : steps) {
    if (s.move < Duration::zero()) {
      fake.Set(fake.Now() + s.move);
    } else {
      fake.Advance(s.move);
    }
    EXPECT_EQ(fake.Waiters(), s.left) << "at " << (fake.Now() - start).count();
  }
  for (auto& t : sleepers) t.join();
  EXPECT_EQ(woke, 5);
}

}  // namespace
}  // namespace zr::platform::clock
