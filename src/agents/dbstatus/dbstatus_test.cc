#include "agents/dbstatus/dbstatus.h"

#include <gtest/gtest.h>

namespace zr::agents::dbstatus {
namespace {

using namespace std::chrono_literals;
using platform::clock::FakeClock;

TEST(DbStatus, AliveUntilFifteenSecondsAfterTheLastStamp) {
  FakeClock clock;
  EXPECT_FALSE(IsAlive(clock)) << "before the first checkpoint";
  SetCheckPoint(clock);
  struct Case {
    platform::clock::Duration after;
    bool alive;
  } cases[] = {{0s, true}, {14s, true}, {14999ms, true}, {15s, false}, {60s, false}};
  const auto stamp = clock.Now();
  for (const auto& c : cases) {
    clock.Set(stamp + c.after);
    EXPECT_EQ(IsAlive(clock), c.alive) << c.after.count();
  }
  SetCheckPoint(clock);
  EXPECT_TRUE(IsAlive(clock));
  // A wall clock stepped back an hour does not keep a stopped loop alive for that hour.
  clock.Set(clock.Now() - 1h);
  EXPECT_FALSE(IsAlive(clock));
  SetCheckPoint(clock);
  EXPECT_TRUE(IsAlive(clock));
}

}  // namespace
}  // namespace zr::agents::dbstatus
