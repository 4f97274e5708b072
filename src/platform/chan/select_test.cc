#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/chan/chan.h"
#include "platform/clock/clock.h"

namespace zr::platform::chan {
namespace {

using namespace std::chrono_literals;
using clock::FakeClock;

TEST(SelectTest, RunsTheReadyCaseWithItsValue) {
  auto empty = Make<int>(1);
  auto full = Make<std::string>(1);
  ASSERT_TRUE(full->Send("x"));
  std::string got;
  Select sel;
  sel.Recv(empty, [](std::optional<int>) { FAIL(); });
  sel.Recv(full, [&](std::optional<std::string> v) { got = v.value(); });
  sel.Default([] { FAIL(); });
  sel.Wait();
  EXPECT_EQ(got, "x");
}

TEST(SelectTest, DefaultOnlyWhenNothingIsReady) {
  auto ch = Make<int>(1);
  std::shared_ptr<Chan<int>> none;  // a null channel is never ready
  int defaults = 0, values = 0;
  Select sel;
  sel.Recv(ch, [&](std::optional<int>) { values++; });
  sel.Recv(none, [](std::optional<int>) { FAIL(); });
  sel.Default([&] { defaults++; });
  sel.Wait();
  ch->Send(1);
  sel.Wait();  // the same Select again
  EXPECT_EQ(defaults, 1);
  EXPECT_EQ(values, 1);
}

TEST(SelectTest, ClosedChannelIsReadyWithNullopt) {
  auto ch = Make<int>(0);
  ch->Close();
  bool closed = false;
  Select sel;
  sel.Recv(ch, [&](std::optional<int> v) { closed = !v; });
  sel.Wait();
  EXPECT_TRUE(closed);
}

TEST(SelectTest, WithoutCasesPanics) {
  Select sel;
  EXPECT_THROW(sel.Wait(), Panic);
}

TEST(SignalTest, CloseIsSeenByWaitSelectAndIsClosed) {
  Signal s;
  Signal copy = s;
  EXPECT_FALSE(copy.IsClosed());
  bool fired = false;
  Select open;
  open.Recv(copy, [&] { fired = true; });
  open.Default([] {});
  open.Wait();
  EXPECT_FALSE(fired);
  std::thread t([&] { copy.Wait(); });
  s.Close();
  s.Close();  // idempotent
  t.join();
  EXPECT_TRUE(copy.IsClosed());
  Select closed;
  closed.Recv(copy, [&] { fired = true; });
  closed.Wait();
  EXPECT_TRUE(fired);
}

// With every case ready on every round, each is chosen about equally often: a flood cannot
// starve the others (a passed deadline, a closed signal).
TEST(SelectTest, ChoosesFairlyAmongReadyCases) {
  constexpr int kRounds = 12000;
  for (int n : {2, 3, 4}) {
    std::vector<std::shared_ptr<Chan<int>>> chans;
    std::vector<int> counts(n + 2);
    FakeClock fake;
    Signal stop;
    stop.Close();
    Select sel(fake);
    for (int i = 0; i < n; i++) {
      chans.push_back(Make<int>(kRounds));
      for (int k = 0; k < kRounds; k++) chans[i]->TrySend(int{k});
      sel.Recv(chans[i], [&counts, i](std::optional<int> v) {
        ASSERT_TRUE(v);
        counts[i]++;
      });
    }
    sel.Until(fake.Now() - 1s, [&counts, n] { counts[n]++; });
    sel.Recv(stop, [&counts, n] { counts[n + 1]++; });
    for (int r = 0; r < kRounds; r++) sel.Wait();
    for (int i = 0; i < n + 2; i++) {
      EXPECT_GT(counts[i], kRounds / (n + 2) * 8 / 10) << "case " << i << " of " << n + 2;
    }
  }
}

TEST(SelectTest, DeadlineOnFakeClockFiresWhenTimePassesIt) {
  FakeClock fake;
  auto ch = Make<int>(1);
  std::atomic<int> fired{0};
  std::thread t([&] {
    Select sel(fake);
    sel.Recv(ch, [](std::optional<int>) { FAIL(); });
    sel.Until(fake.Now() + 10s, [&] { fired = 1; });
    sel.Until(fake.Now() + 20s, [&] { fired = 2; });
    sel.Wait();
  });
  fake.BlockUntilWaiters(1);
  fake.Advance(9999ms);
  EXPECT_EQ(fake.Waiters(), 1u);  // still parked
  fake.Advance(1ms);
  t.join();
  EXPECT_EQ(fired, 1);  // the earliest deadline
  EXPECT_EQ(fake.Waiters(), 0u);
}

TEST(SelectTest, ValueWakesASelectParkedWithADeadline) {
  FakeClock fake;
  auto ch = Make<int>(0);
  std::optional<int> got;
  std::thread t([&] {
    Select sel(fake);
    sel.Recv(ch, [&](std::optional<int> v) { got = v; });
    sel.Until(fake.Now() + 1h, [] { FAIL(); });
    sel.Wait();
  });
  fake.BlockUntilWaiters(1);
  // The Select is parked on the unbuffered channel, so a non-blocking send finds its receiver.
  EXPECT_TRUE(ch->TrySend(5));
  t.join();
  EXPECT_EQ(got, 5);
  EXPECT_EQ(fake.Waiters(), 0u);
}

TEST(SelectTest, CloseWakesAParkedSelect) {
  FakeClock fake;
  auto a = Make<int>(1), b = Make<int>(1);
  bool a_closed = false;
  std::thread t([&] {
    Select sel(fake);
    sel.Recv(a, [&](std::optional<int> v) { a_closed = !v; });
    sel.Recv(b, [](std::optional<int>) { FAIL(); });
    sel.Until(fake.Now() + 1h, [] { FAIL(); });
    sel.Wait();
  });
  fake.BlockUntilWaiters(1);
  a->Close();
  t.join();
  EXPECT_TRUE(a_closed);
  // The Select left no trace on b: a value sent now stays buffered.
  EXPECT_TRUE(b->TrySend(1));
  EXPECT_EQ(b->Len(), 1u);
}

TEST(SelectTest, ReceivesFromAParkedUnbufferedSender) {
  auto ch = Make<int>(0);
  std::thread t([&] { EXPECT_TRUE(ch->Send(9)); });
  std::optional<int> got;
  Select sel;
  sel.Recv(ch, [&](std::optional<int> v) { got = v; });
  sel.Wait();
  t.join();
  EXPECT_EQ(got, 9);
}

// Selects over two channels compete with plain receivers; each value sent arrives exactly once
// and the parked Selects' other cases never swallow one.
class SelectStressTest : public testing::TestWithParam<std::size_t> {};

TEST_P(SelectStressTest, EveryValueArrivesOnce) {
  constexpr int kEach = 4000;
  auto a = Make<int>(GetParam()), b = Make<int>(GetParam());
  std::vector<std::atomic<int>> seen(2 * kEach);
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int i = 0; i < kEach; i++) EXPECT_TRUE(a->Send(i));
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kEach; i++) EXPECT_TRUE(b->Send(kEach + i));
  });
  std::vector<std::thread> receivers;
  for (int r = 0; r < 3; r++) {
    receivers.emplace_back([&] {
      std::shared_ptr<Chan<int>> x = a, y = b;
      while (x || y) {
        Select sel;
        sel.Recv(x, [&](std::optional<int> v) { v ? void(seen[*v]++) : x.reset(); });
        sel.Recv(y, [&](std::optional<int> v) { v ? void(seen[*v]++) : y.reset(); });
        sel.Wait();
      }
    });
  }
  receivers.emplace_back([&] {
    while (std::optional<int> v = a->Recv()) seen[*v]++;
  });
  for (auto& t : threads) t.join();
  a->Close();
  b->Close();
  for (auto& t : receivers) t.join();
  for (std::size_t i = 0; i < seen.size(); i++) ASSERT_EQ(seen[i], 1) << i;
}

INSTANTIATE_TEST_SUITE_P(Capacities, SelectStressTest, testing::Values(0, 1, 64));

// The metrics loop's shape: senders flood a channel and park on it whenever it is full, while one
// Select serves that channel and a tick channel; every tick must be answered, whichever case the
// Select finds ready, parks on or is woken by.
class SelectFloodTest : public testing::TestWithParam<std::size_t> {};

TEST_P(SelectFloodTest, TicksServedWhileSendersParkOnAFullChannel) {
  constexpr int kTicks = 2000;
  auto events = Make<int>(GetParam());
  auto tick = Make<int>(1);
  auto answers = Make<int>(0);
  std::atomic<bool> stop{false};
  std::vector<std::thread> flood;
  for (int f = 0; f < 2; f++) {
    flood.emplace_back([&] {
      while (!stop.load() && events->Send(1)) {
      }
    });
  }
  std::thread loop([&] {
    bool done = false;
    Select sel;
    sel.Recv(events, [](std::optional<int>) {});
    sel.Recv(tick, [&](std::optional<int> t) {
      if (!t) {
        done = true;
        return;
      }
      answers->Send(*t);
    });
    while (!done) sel.Wait();
  });
  for (int i = 0; i < kTicks; i++) {
    ASSERT_TRUE(tick->Send(int{i}));
    ASSERT_EQ(answers->Recv(), i);
  }
  stop = true;
  tick->Close();
  loop.join();
  events->Close();  // releases the parked senders
  for (auto& t : flood) t.join();
}

INSTANTIATE_TEST_SUITE_P(Capacities, SelectFloodTest, testing::Values(0, 1, 1024));

}  // namespace
}  // namespace zr::platform::chan
