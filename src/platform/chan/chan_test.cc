#include "platform/chan/chan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <numeric>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace zr::platform::chan {
namespace {

// A channel of capacity cap holding values 1..fill, closed or not.
std::shared_ptr<Chan<int>> Prepared(std::size_t cap, int fill, bool closed) {
  auto ch = Make<int>(cap);
  for (int i = 1; i <= fill; i++) EXPECT_TRUE(ch->TrySend(int{i}));
  if (closed) ch->Close();
  return ch;
}

struct StateCase {
  const char* name;
  std::size_t cap;
  int fill;
  bool closed;
  bool try_send;     // TrySend succeeds
  bool recv_value;   // TryRecv gives a value (1) ...
  bool recv_closed;  // ... else reports closed, else empty
};

class ChanStateTest : public testing::TestWithParam<StateCase> {};

TEST_P(ChanStateTest, TrySendAndTryRecv) {
  const StateCase& c = GetParam();
  {
    auto ch = Prepared(c.cap, c.fill, c.closed);
    int v = 42;
    EXPECT_EQ(ch->TrySend(std::move(v)), c.try_send);
    EXPECT_EQ(ch->Len(), static_cast<std::size_t>(c.fill + (c.try_send ? 1 : 0)));
    EXPECT_EQ(ch->Cap(), c.cap);
  }
  auto ch = Prepared(c.cap, c.fill, c.closed);
  TryRecvResult<int> r = ch->TryRecv();
  EXPECT_EQ(r.value.has_value(), c.recv_value);
  if (c.recv_value) {
    EXPECT_EQ(*r.value, 1);
  }
  EXPECT_EQ(r.closed, c.recv_closed);
  EXPECT_EQ(r.empty, !c.recv_value && !c.recv_closed);
}

INSTANTIATE_TEST_SUITE_P(States, ChanStateTest,
                         testing::Values(
                             // unbuffered: no receiver waits, so TrySend fails
                             StateCase{"Unbuffered", 0, 0, false, false, false, false},
                             StateCase{"UnbufferedClosed", 0, 0, true, false, false, true},
                             StateCase{"Empty", 2, 0, false, true, false, false},
                             StateCase{"PartlyFull", 2, 1, false, true, true, false},
                             StateCase{"Full", 2, 2, false, false, true, false},
                             StateCase{"ClosedDrained", 2, 0, true, false, false, true},
                             StateCase{"ClosedWithValues", 2, 2, true, false, true, false}),
                         [](const testing::TestParamInfo<StateCase>& i) { return i.param.name; });

TEST(ChanTest, RecvDrainsInOrderThenReportsClosed) {
  auto ch = Prepared(3, 3, true);
  EXPECT_EQ(ch->Recv(), 1);
  EXPECT_EQ(ch->Recv(), 2);
  EXPECT_EQ(ch->Recv(), 3);
  EXPECT_EQ(ch->Recv(), std::nullopt);
  EXPECT_EQ(ch->Recv(), std::nullopt);
  EXPECT_TRUE(ch->TryRecv().closed);
}

TEST(ChanTest, SendOnClosedDropsTheValue) {
  auto ch = Make<std::shared_ptr<int>>(1);
  auto v = std::make_shared<int>(1);
  ch->Close();
  EXPECT_FALSE(ch->Send(v));
  EXPECT_FALSE(ch->TrySend(v));
  EXPECT_EQ(v.use_count(), 1);
  EXPECT_EQ(ch->Len(), 0u);
}

TEST(ChanTest, FailedTrySendKeepsTheValue) {
  auto ch = Make<std::unique_ptr<int>>(0);
  auto v = std::make_unique<int>(5);
  EXPECT_FALSE(ch->TrySend(std::move(v)));
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(*v, 5);
}

TEST(ChanTest, CloseTwicePanics) {
  auto ch = Make<int>(1);
  ch->Close();
  try {
    ch->Close();
    FAIL() << "no panic";
  } catch (const Panic& p) {
    EXPECT_EQ(p.Text(), "close of closed channel");
  }
}

TEST(ChanTest, UnbufferedSendWaitsForItsReceiver) {
  auto ch = Make<int>(0);
  std::atomic<bool> sent{false};
  std::thread t([&] {
    EXPECT_TRUE(ch->Send(7));
    sent = true;
  });
  EXPECT_EQ(ch->Len(), 0u);
  EXPECT_EQ(ch->Recv(), 7);
  t.join();
  EXPECT_TRUE(sent);
}

TEST(ChanTest, CloseReleasesParkedSendersAndReceivers) {
  auto full = Make<std::shared_ptr<int>>(1);
  ASSERT_TRUE(full->Send(std::make_shared<int>(0)));
  auto v = std::make_shared<int>(1);
  auto empty = Make<int>(0);
  std::thread sender([&] { EXPECT_FALSE(full->Send(v)); });
  std::vector<std::thread> receivers;
  for (int i = 0; i < 3; i++) receivers.emplace_back([&] { EXPECT_EQ(empty->Recv(), std::nullopt); });
  full->Close();
  empty->Close();
  sender.join();
  for (auto& t : receivers) t.join();
  EXPECT_EQ(v.use_count(), 1);
  ASSERT_NE(full->Recv(), std::nullopt);  // the value buffered before the close is kept
}

TEST(ChanTest, RecvBatchTakesWhatIsThereUpToMax) {
  auto ch = Prepared(8, 5, false);
  std::vector<int> got;
  EXPECT_EQ(ch->RecvBatch(got, 3), 3u);
  EXPECT_EQ(ch->RecvBatch(got, 0), 1u);  // at least one
  EXPECT_EQ(ch->RecvBatch(got, 100), 1u);
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3, 4, 5}));
  ch->Close();
  EXPECT_EQ(ch->RecvBatch(got, 100), 0u);
}

TEST(ChanTest, RecvBatchWaitsForTheFirstValue) {
  auto ch = Make<int>(4);
  std::thread t([&] { ch->Send(9); });
  std::vector<int> got;
  EXPECT_EQ(ch->RecvBatch(got, 4), 1u);
  EXPECT_EQ(got, std::vector<int>{9});
  t.join();
}

TEST(ChanTest, TrySendBatchSendsTheLeadingValuesThatFit) {
  auto ch = Make<std::unique_ptr<int>>(4);
  ASSERT_TRUE(ch->Send(std::make_unique<int>(1)));
  std::vector<std::unique_ptr<int>> values;
  for (int i = 2; i <= 6; i++) values.push_back(std::make_unique<int>(i));
  EXPECT_EQ(ch->TrySendBatch(values), 3u);
  EXPECT_EQ(values[2], nullptr);
  ASSERT_NE(values[3], nullptr);  // not sent, left as it was
  EXPECT_EQ(*values[3], 5);
  EXPECT_EQ(ch->Len(), 4u);
  ch->Close();
  EXPECT_EQ(ch->TrySendBatch(std::span(values).subspan(3)), 0u);
}

TEST(ChanTest, SendBatchWaitsForRoomAndKeepsOrder) {
  auto ch = Make<int>(2);
  std::vector<int> values(100);
  std::iota(values.begin(), values.end(), 0);
  std::thread t([&] { EXPECT_EQ(ch->SendBatch(values), 100u); });
  std::vector<int> got;
  while (got.size() < 100) ASSERT_GT(ch->RecvBatch(got, 7), 0u);
  t.join();
  std::vector<int> want(100);
  std::iota(want.begin(), want.end(), 0);
  EXPECT_EQ(got, want);
}

// Batches go into and out of the ring in runs: wherever the ring starts, whatever fits goes in
// and comes out in order, every value whole (owning values: a value copied, lost or destroyed
// twice shows under the sanitizers).
TEST(ChanTest, BatchRunsAcrossTheRingsWrap) {
  struct Case {
    const char* name;
    std::size_t cap;
    int shift;  // values sent and received first, to move the ring's start
    int send;   // values offered at once
    std::size_t take;
  };
  const Case cases[] = {
      {"from the start", 8, 0, 8, 8},   {"wraps on the way in", 8, 5, 8, 3},
      {"ends at the edge", 8, 3, 5, 5}, {"more than fits", 5, 4, 9, 2},
      {"one slot", 1, 3, 2, 4},         {"takes past the wrap", 6, 4, 6, 6},
      {"single takes", 4, 2, 4, 1},     {"large takes", 7, 6, 7, 100},
  };
  auto text = [](int i) { return "value " + std::to_string(i) + " long enough not to be kept inline"; };
  for (const auto& c : cases) {
    auto ch = Make<std::string>(c.cap);
    for (int i = 0; i < c.shift; i++) {
      ASSERT_TRUE(ch->TrySend(text(-1)));
      ASSERT_EQ(ch->Recv(), text(-1));
    }
    std::vector<std::string> values;
    for (int i = 0; i < c.send; i++) values.push_back(text(i));
    const std::size_t fit = std::min<std::size_t>(c.cap, values.size());
    ASSERT_EQ(ch->TrySendBatch(values), fit) << c.name;
    for (std::size_t i = fit; i < values.size(); i++) EXPECT_EQ(values[i], text(static_cast<int>(i))) << c.name;
    EXPECT_EQ(ch->Len(), fit) << c.name;
    std::vector<std::string> got;
    while (got.size() < fit) {
      const std::size_t before = got.size();
      ASSERT_EQ(ch->RecvBatch(got, c.take), std::min(c.take, fit - before)) << c.name;
    }
    for (std::size_t i = 0; i < fit; i++) EXPECT_EQ(got[i], text(static_cast<int>(i))) << c.name;
    EXPECT_EQ(ch->Len(), 0u) << c.name;
    // Refilled behind its start, the ring still gives the values back in order.
    ASSERT_EQ(ch->TrySendBatch(std::span(values).subspan(fit)), std::min(c.cap, values.size() - fit)) << c.name;
    ch->Close();
    std::vector<std::string> rest;
    while (ch->RecvBatch(rest, c.take) > 0) {
    }
    for (std::size_t i = 0; i < rest.size(); i++) EXPECT_EQ(rest[i], text(static_cast<int>(fit + i))) << c.name;
  }
}

// Copies go wherever moved values go (into the ring across its wrap, to a receiver, behind a wait
// for room) and leave the values sent as they were: each received value is the same object as its
// original, which is held twice then.
TEST(ChanTest, CopiesLeaveTheValuesSentAsTheyWere) {
  struct Case {
    const char* name;
    std::size_t cap;
    int shift;  // values sent and received first, to move the ring's start
    int send;
    bool wait;  // SendCopies on its own task, with room made by the receiver; else TrySendCopies
  };
  const Case cases[] = {
      {"from the start", 8, 0, 8, false},         {"wraps on the way in", 8, 5, 8, false},
      {"more than fits", 5, 4, 9, false},         {"waits for room", 2, 1, 100, true},
      {"unbuffered: hands over", 0, 0, 50, true},
  };
  auto text = [](int i) { return "value " + std::to_string(i) + " long enough not to be kept inline"; };
  using Value = std::shared_ptr<std::string>;
  for (const auto& c : cases) {
    auto ch = Make<Value>(c.cap);
    for (int i = 0; i < c.shift; i++) {
      ASSERT_TRUE(ch->TrySend(std::make_shared<std::string>(text(-1))));
      ASSERT_NE(ch->Recv(), std::nullopt);
    }
    std::vector<Value> values;
    for (int i = 0; i < c.send; i++) values.push_back(std::make_shared<std::string>(text(i)));
    std::vector<Value> got;
    if (c.wait) {
      std::thread t([&] {
        EXPECT_EQ(ch->SendCopies(values), values.size()) << c.name;
        ch->Close();
      });
      while (ch->RecvBatch(got, 7) > 0) {
      }
      t.join();
      ASSERT_EQ(got.size(), values.size()) << c.name;
    } else {
      const std::size_t fit = std::min<std::size_t>(c.cap, values.size());
      ASSERT_EQ(ch->TrySendCopies(values), fit) << c.name;
      ch->Close();
      while (ch->RecvBatch(got, 3) > 0) {
      }
      ASSERT_EQ(got.size(), fit) << c.name;
    }
    for (std::size_t i = 0; i < values.size(); i++) {
      ASSERT_NE(values[i], nullptr) << c.name;
      EXPECT_EQ(*values[i], text(static_cast<int>(i))) << c.name;
      EXPECT_EQ(values[i].use_count(), i < got.size() ? 2 : 1) << c.name;
      if (i < got.size()) {
        EXPECT_EQ(got[i], values[i]) << c.name;
      }
    }
  }
}

// A sender parked on a full ring has its values moved in behind each run taken: owning values in
// order, whatever the ring's size and the receiver's batch.
TEST(ChanTest, ParkedSendersRefillTheRingBehindEachRun) {
  struct Case {
    std::size_t cap, take;
    bool batchSender;
  };
  const Case cases[] = {{1, 1, true}, {1, 5, false}, {3, 2, true}, {3, 8, false}, {5, 5, true}, {8, 3, true}};
  for (const auto& c : cases) {
    constexpr int kValues = 2000;
    auto ch = Make<std::string>(c.cap);
    std::thread sender([&] {
      std::vector<std::string> values;
      for (int i = 0; i < kValues; i++) values.push_back(std::string(40, 'a' + i % 26) + std::to_string(i));
      if (c.batchSender) {
        for (std::size_t at = 0; at < values.size(); at += 13) {
          const std::size_t n = std::min<std::size_t>(13, values.size() - at);
          EXPECT_EQ(ch->SendBatch(std::span(values).subspan(at, n)), n);
        }
      } else {
        for (auto& v : values) EXPECT_TRUE(ch->Send(std::move(v)));
      }
      ch->Close();
    });
    std::vector<std::string> got;
    while (ch->RecvBatch(got, c.take) > 0) {
    }
    sender.join();
    ASSERT_EQ(got.size(), static_cast<std::size_t>(kValues)) << c.cap << "/" << c.take;
    for (int i = 0; i < kValues; i++) {
      ASSERT_EQ(got[i], std::string(40, 'a' + i % 26) + std::to_string(i)) << c.cap << "/" << c.take;
    }
  }
}

TEST(ChanTest, SendBatchStopsAtClose) {
  auto ch = Make<int>(3);
  std::vector<int> values(10, 1);
  std::size_t sent = 0;
  std::thread t([&] { sent = ch->SendBatch(values); });
  ch->Close();
  t.join();
  EXPECT_LE(sent, 3u);  // what fitted before the close, if the sender came first
  EXPECT_EQ(ch->Len(), sent);
}

// A producer sending bursts to two channels with its wake-ups held back, the way the query-event
// fan-out does: each receiver gets every value in order and sees the close only after the last
// one, whether the wake-ups are given every value, per burst, or only when the list goes out of
// scope after the close.
struct DeferredCase {
  const char* name;
  std::size_t cap;
  int flushEvery;  // 0: never flushed, only destroyed after the close
};

class DeferredWakesTest : public testing::TestWithParam<DeferredCase> {};

TEST_P(DeferredWakesTest, EveryValueArrivesInOrderBeforeTheClose) {
  const DeferredCase& c = GetParam();
  constexpr int kValues = 3000;
  std::array<std::shared_ptr<Chan<int>>, 2> outs{Make<int>(c.cap), Make<int>(c.cap)};
  std::array<std::vector<int>, 2> got;
  std::array<bool, 2> closedAfter{false, false};
  std::vector<std::thread> consumers;
  // One consumer drains batches, the other takes single values.
  consumers.emplace_back([&] {
    while (outs[0]->RecvBatch(got[0], 64) > 0) {
    }
    closedAfter[0] = outs[0]->TryRecv().closed;
  });
  consumers.emplace_back([&] {
    while (auto v = outs[1]->Recv()) got[1].push_back(*v);
    closedAfter[1] = outs[1]->TryRecv().closed;
  });
  {
    DeferredWakes wakes;
    for (int i = 0; i < kValues; i++) {
      for (auto& o : outs) EXPECT_TRUE(o->Send(int{i}, wakes));
      if (c.flushEvery > 0 && (i + 1) % c.flushEvery == 0) wakes.Flush();
    }
    for (auto& o : outs) o->Close();
  }
  for (auto& t : consumers) t.join();
  std::vector<int> want(kValues);
  std::iota(want.begin(), want.end(), 0);
  for (int k = 0; k < 2; k++) {
    EXPECT_EQ(got[k], want) << "output " << k;
    EXPECT_TRUE(closedAfter[k]);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Bursts, DeferredWakesTest,
    testing::Values(DeferredCase{"UnbufferedEachValue", 0, 1}, DeferredCase{"UnbufferedNeverFlushed", 0, 0},
                    DeferredCase{"OneSlotPerBurst", 1, 16}, DeferredCase{"OneSlotNeverFlushed", 1, 0},
                    DeferredCase{"SmallerThanBurst", 7, 64}, DeferredCase{"LargerThanBurst", 256, 64},
                    DeferredCase{"LargeNeverFlushed", 256, 0}),
    [](const testing::TestParamInfo<DeferredCase>& i) { return i.param.name; });

// A value handed over with its wake-up held back is received once the list is flushed, and a
// send that finds the channel full gives the held wake-ups first: the receiver it waits for is
// never left asleep.
TEST(DeferredWakesTest, HeldWakeUpsAreGivenBeforeTheSenderWaits) {
  auto ch = Make<int>(1);
  std::vector<int> got;
  std::thread receiver([&] {
    while (got.size() < 3) ASSERT_GT(ch->RecvBatch(got, 8), 0u);
  });
  DeferredWakes wakes;
  // One slot and at most one value handed over: a send finds the slot taken and must wake the
  // receiver it handed a value to before it waits, or neither side ever runs again.
  for (int i = 1; i <= 3; i++) EXPECT_TRUE(ch->Send(int{i}, wakes));
  wakes.Flush();  // the last value may have been handed over with its wake-up held
  receiver.join();
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));
  // TrySend with held wake-ups: a full channel refuses and keeps the value.
  EXPECT_TRUE(ch->TrySend(4, wakes));
  int v = 5;
  EXPECT_FALSE(ch->TrySend(std::move(v), wakes));
  EXPECT_EQ(v, 5);
  wakes.Flush();
  EXPECT_EQ(ch->Recv(), 4);
}

// Every value sent is received exactly once, whatever the capacity and interleaving.
class ChanStressTest : public testing::TestWithParam<std::size_t> {};

TEST_P(ChanStressTest, ManyProducersAndConsumersLoseNothing) {
  constexpr int kProducers = 4, kConsumers = 3, kEach = 5000;
  auto ch = Make<int>(GetParam());
  std::vector<std::atomic<int>> seen(kProducers * kEach);
  std::vector<std::thread> threads;
  for (int p = 0; p < kProducers; p++) {
    threads.emplace_back([&, p] {
      for (int i = 0; i < kEach; i++) EXPECT_TRUE(ch->Send(p * kEach + i));
    });
  }
  std::vector<std::thread> consumers;
  for (int c = 0; c < kConsumers; c++) {
    consumers.emplace_back([&, c] {
      std::vector<int> batch;
      for (;;) {
        if (c == 0) {  // one consumer takes batches, the others single values
          batch.clear();
          if (ch->RecvBatch(batch, 16) == 0) return;
          for (int v : batch) seen[v]++;
        } else {
          std::optional<int> v = ch->Recv();
          if (!v) return;
          seen[*v]++;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  ch->Close();
  for (auto& t : consumers) t.join();
  for (std::size_t i = 0; i < seen.size(); i++) ASSERT_EQ(seen[i], 1) << i;
}

INSTANTIATE_TEST_SUITE_P(Capacities, ChanStressTest, testing::Values(0, 1, 7, 1024));

}  // namespace
}  // namespace zr::platform::chan
