#include "core/polytick/polytick.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <vector>

namespace zr::core::polytick {
namespace {

using namespace std::chrono_literals;
using platform::clock::FakeClock;

// 2021-01-01 12:00:00 UTC.
constexpr Time kNoon = FakeClock::kDefaultStart + 12h;

class PolytickTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (auto& s : subs_) s->Unsubscribe();
  }
  // A ticker on whole seconds, its tick task parked before the first tick.
  void Start(Duration offset = 1s) {
    ticker_ = New(1s, offset, clock_);
    clock_.BlockUntilWaiters(1);
  }
  std::shared_ptr<Subscriber> Sub(const std::string& name, bool start = true) {
    auto s = ticker_->Subscribe(name);
    subs_.push_back(s);
    if (start) s->C();
    return s;
  }
  // Moves the clock to the next whole second and waits until the tick task has delivered it.
  void Tick(int n = 1) {
    for (int i = 0; i < n; ++i) {
      clock_.Advance(1s - clock_.Now().time_since_epoch() % 1s);
      clock_.BlockUntilWaiters(1);
    }
  }
  static std::optional<Time> Take(const std::shared_ptr<Subscriber>& s) { return s->C()->TryRecv().value; }

  FakeClock clock_{kNoon + 300ms};
  std::shared_ptr<Ticker> ticker_;
  std::vector<std::shared_ptr<Subscriber>> subs_;
};

TEST_F(PolytickTest, AlignsToWholeSeconds) {
  Start();
  auto s = Sub("a");
  EXPECT_FALSE(Take(s));
  clock_.Advance(699ms);
  EXPECT_EQ(clock_.Waiters(), 1u);
  EXPECT_FALSE(Take(s));
  Tick();
  EXPECT_EQ(Take(s), kNoon + 1s);  // the first tick at the aligned instant, not a period later
  Tick();
  EXPECT_EQ(Take(s), kNoon + 2s);
  Tick();
  EXPECT_EQ(Take(s), kNoon + 3s);
}

TEST_F(PolytickTest, StartedOnAWholeSecondWaitsAFullSecond) {
  clock_.Set(kNoon);
  Start();
  auto s = Sub("a");
  clock_.Advance(999ms);
  clock_.BlockUntilWaiters(1);
  EXPECT_FALSE(Take(s));
  Tick();
  EXPECT_EQ(Take(s), kNoon + 1s);
}

TEST_F(PolytickTest, NegativeOffsetTicksEveryPeriodFromTheStart) {
  Start(-1ns);
  auto s = Sub("a");
  clock_.Advance(1s);  // 12:00:01.300, one period after the start
  clock_.BlockUntilWaiters(1);
  EXPECT_EQ(Take(s), kNoon + 1300ms);
  clock_.Advance(3500ms);  // late: the missed ticks are skipped, not queued
  clock_.BlockUntilWaiters(1);
  EXPECT_EQ(Take(s), kNoon + 4800ms);
  EXPECT_FALSE(Take(s));
  clock_.Advance(500ms);
  clock_.BlockUntilWaiters(1);
  EXPECT_EQ(Take(s), kNoon + 5300ms);
}

TEST_F(PolytickTest, UnreadTicksAreReplacedAndCounted) {
  Start();
  auto s = Sub("a");
  auto idle = Sub("idle", false);  // never started: gets no ticks, drops none
  Tick(6);
  EXPECT_EQ(s->C()->Len(), 1u);
  EXPECT_EQ(Take(s), kNoon + 6s);
  EXPECT_EQ(idle->C()->Len(), 0u);
  EXPECT_EQ(ticker_->Dropped(), 5);
  EXPECT_EQ(ticker_->DroppedDetails(), (std::map<std::string, int64_t>{{"a", 5}, {"idle", 0}, {"ticker", 5}}));
}

TEST_F(PolytickTest, DropRateRule) {
  struct Case {
    const char* name;
    int64_t pct;
    int read_until;   // the reader reads after every second tick up to this one, then stops
    bool every_tick;  // or after every tick
    int ticks;
    int nuked_at;  // 0: never
  };
  const std::vector<Case> cases = {
      {"50% delivered, minimum 60%", 40, 1000, false, 40, 32},
      {"50% delivered, minimum 50%", 50, 1000, false, 40, 0},
      {"a run of drops counts once", 40, 31, true, 100, 0},
      {"rule off", 0, 1000, false, 40, 0},
  };
  for (const auto& c : cases) {
    Start();
    auto s = Sub(c.name);
    s->NukeOnDroppedRate(c.pct);
    int nuked_at = 0;
    for (int k = 1; k <= c.ticks && nuked_at == 0; ++k) {
      Tick();
      if (s->NukedByDroppedRate()) nuked_at = k;
      if (k <= c.read_until && (c.every_tick || k % 2 == 0)) Take(s);
    }
    EXPECT_EQ(nuked_at, c.nuked_at) << c.name;
    if (c.nuked_at) {
      EXPECT_EQ(s->C()->Recv(), std::nullopt) << c.name;  // closed without a last tick
    }
    s->Unsubscribe();
    ticker_.reset();
  }
}

TEST_F(PolytickTest, SubscribingANameAgainTakesItOver) {
  Start();
  auto old = Sub("loop");
  Tick(3);  // 2 dropped
  auto fresh = Sub("loop");
  EXPECT_EQ(old->C()->Recv(), kNoon + 3s);  // the pending tick, then closed
  EXPECT_EQ(old->C()->Recv(), std::nullopt);
  old->Unsubscribe();
  EXPECT_TRUE(ticker_->IsSubscribed("loop"));
  Tick(2);
  EXPECT_EQ(ticker_->DroppedDetails().at("loop"), 3);
  EXPECT_EQ(Take(fresh), kNoon + 5s);
}

TEST_F(PolytickTest, SetPeriod) {
  struct Case {
    int64_t period, phase;
    std::vector<int> delivered;  // ticks 1..14 that reach the reader
  };
  const std::vector<Case> cases = {
      {5, 2, {3, 8, 13}},
      {5, 0, {5, 10}},
      {5, 7, {1, 6, 11}},  // phase out of range: no skip
      {1, 0, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}},
      {0, 0, {}},  // paused, channel open
  };
  for (const auto& c : cases) {
    Start();
    auto s = Sub("a");
    s->SetPeriod(c.period, c.phase);
    std::vector<int> got;
    for (int k = 1; k <= 14; ++k) {
      Tick();
      if (Take(s)) got.push_back(k);
    }
    EXPECT_EQ(got, c.delivered) << c.period << "/" << c.phase;
    EXPECT_FALSE(s->C()->TryRecv().closed);
    s->Unsubscribe();
    ticker_.reset();
  }
}

TEST_F(PolytickTest, SetPeriodTakesAPendingTickAsTheFirst) {
  Start();
  auto s = Sub("a");
  Tick();
  s->SetPeriod(3, 0);  // skip 2; the pending tick is taken and counts as one of them
  EXPECT_FALSE(Take(s));
  Tick();
  EXPECT_FALSE(Take(s));
  Tick();
  EXPECT_EQ(Take(s), kNoon + 3s);
}

TEST_F(PolytickTest, StopAndFinish) {
  Start();
  auto a = Sub("a");
  auto dry = ticker_->DrySubscribe("dry");
  subs_.push_back(dry);
  EXPECT_TRUE(dry->C()->TryRecv().closed);
  EXPECT_TRUE(ticker_->IsSubscribed("dry"));
  Tick();
  ticker_->Stop();
  EXPECT_TRUE(ticker_->Stopped());
  EXPECT_TRUE(ticker_->StopCh().IsClosed());
  EXPECT_EQ(a->C()->Recv(), kNoon + 1s);
  EXPECT_EQ(a->C()->Recv(), std::nullopt);  // closed by the end of the tick loop
  EXPECT_TRUE(ticker_->Subscribe("late")->C()->TryRecv().closed);
  ticker_->Subscribe("late")->Unsubscribe();
  a->Unsubscribe();
  EXPECT_FALSE(ticker_->FinishCh().IsClosed());  // the dry subscription holds it
  dry->Unsubscribe();
  EXPECT_TRUE(ticker_->FinishCh().IsClosed());
  EXPECT_EQ(ticker_->DroppedDetails(), (std::map<std::string, int64_t>{{"ticker", 0}}));
}

TEST_F(PolytickTest, StopWithoutSubscriptionsFinishesAtOnce) {
  Start();
  EXPECT_EQ(ticker_->DroppedDetails(), (std::map<std::string, int64_t>{{"ticker", 0}}));
  ticker_->Stop();
  EXPECT_TRUE(ticker_->FinishCh().IsClosed());
}

TEST_F(PolytickTest, NukeClosesButKeepsTheName) {
  Start();
  auto s = Sub("a");
  s->Nuke();
  EXPECT_TRUE(s->C()->TryRecv().closed);
  EXPECT_TRUE(ticker_->IsSubscribed("a"));
  Tick();
  s->Unsubscribe();
  EXPECT_FALSE(ticker_->IsSubscribed("a"));
}

TEST_F(PolytickTest, ContextEndStopsTheTicker) {
  Start();
  platform::chan::Signal done;
  EXPECT_EQ(ticker_->WithContext(done), ticker_);
  done.Close();
  ticker_->StopCh().Wait();
  EXPECT_TRUE(ticker_->Stopped());
}

TEST(PolytickRealClockTest, StopWakesTheTickTask) {
  // An hour-long wait on the system clock: dropping the handle after Stop joins the task at once.
  auto t = New(1h, 0ns);
  auto s = t->Subscribe("a");
  s->C();
  t->Stop();
  EXPECT_EQ(s->C()->Recv(), std::nullopt);
  s->Unsubscribe();
  t.reset();
}

TEST(PolytickDeathTest, ZeroPeriodPanicsInTheTickTask) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto t = New(Duration(0), 1s);
        for (;;) pause();
      },
      ::testing::ExitedWithCode(2), "non-positive tick period");
}

}  // namespace
}  // namespace zr::core::polytick
