#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "agents/proto/tcp/sniffer/sniffer.h"
#include "agents/proto/tcp/sniffer/testing_handler.h"
#include "agents/proto/tcp/sniffer/testing_source.h"
#include "platform/sync/annotations.h"
#include "platform/sync/lock.h"
#include "testing/log_lines.h"

namespace zr::agents::proto::tcp::sniffer {
namespace {

using fixtures::C;
using fixtures::Recorder;
using fixtures::Rig;
using fixtures::S;
using Log = std::vector<std::string>;
using namespace std::chrono_literals;

const std::string A = "10.0.0.5:40000", B = "10.0.0.6:40000";

DecoderResponse RequestsNeedMore(bool isRequest, TcpReader&) { return isRequest ? DecoderNeedMore : DecoderConsumed; }

// A fake clock that counts the waits parked on it, so a test steps time only once the processor
// has gone back to waiting.
class CountingClock : public platform::clock::FakeClock {
 public:
  bool ParkUntil(platform::clock::Parker& p, platform::clock::Time deadline) override {
    {
      platform::sync::MutexLock lk(mu_);
      parks_++;
      cv_.notify_all();
    }
    return FakeClock::ParkUntil(p, deadline);
  }
  // Waits (at most 10 s, a guard against a hung test) for the n-th park.
  bool WaitParks(int n) {
    platform::sync::UniqueLock lk(mu_);
    return cv_.wait_for(lk, 10s, [&] { return parks_ >= n; });
  }
  int Parks() {
    platform::sync::MutexLock lk(mu_);
    return parks_;
  }

 private:
  platform::sync::BlockingMutex mu_;
  platform::sync::CondVar cv_;
  int parks_ GUARDED_BY(mu_) = 0;
};

// Runs the sniffer on a thread of its own; Finish breaks the capture loop and steps the fake
// clock through Run's wait for the processors.
struct AsyncRun {
  AsyncRun(Rig& r, CountingClock& c, CapSyncMode mode, int64_t connectionLimit = 100) : rig(r), clock(c) {
    rig.sniffer->SetSyncMode(mode);
    rig.sniffer->SetClock(clock);
    thread = std::thread([this, connectionLimit] {
      result = rig.sniffer->Run(connectionLimit);
      done = true;
    });
  }
  void Finish() {
    rig.source->BreakLoop();
    // The processors end at their end markers; only then is the clock stepped, for Run's wait,
    // so that no processor wait runs out on the way.
    while (rig.sniffer->activeAsyncConns.load() > 0) std::this_thread::yield();
    while (!done.load()) {
      if (clock.Waiters() > 0) {
        clock.Advance(1ms);
      } else {
        std::this_thread::yield();
      }
    }
    thread.join();
  }
  Rig& rig;
  CountingClock& clock;
  std::thread thread;
  std::atomic<bool> done{false};
  Status result;
};

TEST(Async, WaitsDoubleUntilTheForcedOffer) {
  Rig rig({C(A, 100, 7, "x")});
  rig.source->waitForBreak = true;
  rig.factory.policy = RequestsNeedMore;
  rig.sniffer->handlerFactory = rig.factory.Make();
  CountingClock clock;
  AsyncRun run(rig, clock, CapAsync);
  int parks = 1;
  ASSERT_TRUE(clock.WaitParks(parks));
  auto& h = *rig.factory.made.at(0);
  EXPECT_EQ(h.Log(), (Log{"reset", "req 'x'"}));
  for (auto wait : {200ms, 400ms, 800ms, 1600ms, 3200ms}) {
    clock.Advance(wait - 1ms);
    EXPECT_EQ(clock.Parks(), parks) << "woke early at " << wait.count();
    clock.Advance(1ms);
    ASSERT_TRUE(clock.WaitParks(++parks));
    EXPECT_EQ(h.Log().size(), 2u) << "offered after the " << wait.count() << " ms wait";
  }
  clock.Advance(6400ms);  // the 6.4 s wait ends: offered with force, then dropped
  ASSERT_TRUE(h.WaitFor(4));
  EXPECT_EQ(h.Log(), (Log{"reset", "req 'x'", "req 'x'", "req eof"}));
  run.Finish();
  EXPECT_TRUE(run.result.has_value());
  EXPECT_EQ(h.Log().back(), "clear");
  EXPECT_EQ(rig.sniffer->activeAsyncConns.load(), 0);
}

TEST(Async, SameSidePacketDuringTheWaitGivesAnOfferWithoutForce) {
  Rig rig({C(A, 100, 7, "a"), C(A, 101, 7, "b"), C(A, 102, 7, "c")});
  rig.source->waitForBreak = true;
  CountingClock clock;
  rig.factory.policy = RequestsNeedMore;
  rig.sniffer->handlerFactory = rig.factory.Make();
  // "b" arrives while the processor waits after "a"; "c" only when the test lets it.
  std::latch sendC(1);
  rig.source->hooks[1] = [&] { clock.WaitParks(1); };
  rig.source->hooks[2] = [&] { sendC.wait(); };
  AsyncRun run(rig, clock, CapAsync);
  ASSERT_TRUE(clock.WaitParks(2));  // waiting again after "b", with retried set
  auto& h = *rig.factory.made.at(0);
  clock.Advance(200ms);
  ASSERT_TRUE(clock.WaitParks(3));
  // Offered again without force (each packet was offered on arrival): nothing is dropped, and
  // the handler's 0 doubles the wait to 400 ms.
  EXPECT_EQ(h.Log(), (Log{"reset", "req 'a'", "req 'ab'", "req 'ab'"}));
  clock.Advance(399ms);
  EXPECT_EQ(clock.Parks(), 3);
  clock.Advance(1ms);
  ASSERT_TRUE(clock.WaitParks(4));
  EXPECT_EQ(h.Log().size(), 4u);
  sendC.count_down();
  while (rig.source->delivered.load() < 3) std::this_thread::yield();
  run.Finish();
  EXPECT_EQ(h.Log(), (Log{"reset", "req 'a'", "req 'ab'", "req 'ab'", "req 'abc'", "req 'abc'", "req eof", "clear"}));
}

TEST(Async, OfferThatEmptiesTheStreamEndsTheWaits) {
  Rig rig({C(A, 100, 7, "a"), C(A, 101, 7, "b"), C(A, 102, 7, "c")});
  rig.source->waitForBreak = true;
  CountingClock clock;
  int calls = 0;
  // Incomplete on arrival; offered again, the handler takes the bytes (a decoder empties the
  // stream itself: the result of an offer is not looked at).
  rig.factory.policy = [&](bool, TcpReader& r) {
    if (++calls == 1) return DecoderNeedMore;
    r.Clear();
    return DecoderConsumed;
  };
  rig.sniffer->handlerFactory = rig.factory.Make();
  std::latch sendB(1);
  rig.source->hooks[1] = [&] { sendB.wait(); };
  AsyncRun run(rig, clock, CapAsync);
  ASSERT_TRUE(clock.WaitParks(1));
  auto& h = *rig.factory.made.at(0);
  clock.Advance(200ms);  // no packet came: 400 ms next
  ASSERT_TRUE(clock.WaitParks(2));
  // Nothing arrived during the waits, so the offer comes once the 6.4 s wait ends; it empties the
  // stream and the processor waits for packets, not for time.
  int parks = 2;
  for (auto d : {400ms, 800ms, 1600ms, 3200ms}) {
    clock.Advance(d);
    ASSERT_TRUE(clock.WaitParks(++parks));
  }
  clock.Advance(6400ms);
  ASSERT_TRUE(h.WaitFor(3));
  clock.Advance(60s);
  sendB.count_down();
  ASSERT_TRUE(h.WaitFor(5));
  EXPECT_EQ(h.Log(), (Log{"reset", "req 'a'", "req 'a'", "req 'b'", "req 'c'"}));
  EXPECT_EQ(clock.Parks(), parks);
  run.Finish();
}

TEST(Async, DecoderStopInTheProcessor) {
  Rig rig({C(A, 100, 7, "ssl"), C(A, 103, 7, "x"), S(A, 7, 103, "S"), C(A, 104, 8, "y")});
  rig.factory.policy = [](bool isRequest, TcpReader&) { return isRequest ? DecoderStop : DecoderConsumed; };
  rig.sniffer->handlerFactory = rig.factory.Make();
  rig.sniffer->SetSyncMode(CapAsync);
  ASSERT_TRUE(rig.sniffer->Run(10).has_value());
  EXPECT_EQ(rig.Events(), (std::vector<int>{ConnOpenNoSyn, ConnEncrypted}));
  EXPECT_EQ(rig.factory.made.at(0)->Log(), (Log{"reset", "req 'ssl'", "clear"}));
  EXPECT_EQ(rig.sniffer->activeAsyncConns.load(), 0);
}

TEST(Async, AutoModeMovesAtTheFirstIncompleteMessage) {
  for (bool incomplete : {false, true}) {
    Rig rig({C(A, 100, 7, "q1"), S(A, 7, 102, "r1"), C(A, 102, 8, "q2"), S(A, 8, 104, "r2")});
    std::vector<std::thread::id> threads;
    rig.factory.policy = [&](bool isRequest, TcpReader&) {
      threads.push_back(std::this_thread::get_id());
      return incomplete && isRequest ? DecoderNeedMore : DecoderConsumed;
    };
    rig.sniffer->handlerFactory = rig.factory.Make();
    rig.sniffer->SetSyncMode(CapAuto);
    std::thread::id runThread;
    std::thread t([&] {
      runThread = std::this_thread::get_id();
      ASSERT_TRUE(rig.sniffer->Run(10).has_value());
    });
    t.join();
    ASSERT_FALSE(threads.empty());
    EXPECT_EQ(threads.front(), runThread);
    if (incomplete) {
      EXPECT_NE(threads.back(), runThread) << "later calls run on the connection's processor";
    } else {
      for (auto id : threads) EXPECT_EQ(id, runThread) << "always complete: no processor";
    }
  }
}

// The asynchronous form of ClientBytesAfterAnEvictionCarryTheConnectionOn: the capture task learns
// where the server's bytes stood from the processor that filed them.
TEST(Async, ClientBytesAfterAnEvictionCarryTheConnectionOn) {
  Rig rig({C(A, 100, 7, "q"), S(A, 7, 101, "rr"), C(B, 100, 7, "b"), C(A, 101, 9, "q2"), S(A, 8, 103, "r"),
           S(A, 9, 103, "s")});
  int made = 0;
  // The first handler keeps its response, so that its processor then waits on the clock: by then it
  // has filed the response.
  rig.factory.setup = [&](Recorder& r) {
    if (made++ == 0)
      r.policy = [](bool isRequest, TcpReader&) { return isRequest ? DecoderConsumed : DecoderNeedMore; };
  };
  rig.sniffer->handlerFactory = rig.factory.Make();
  CountingClock clock;
  rig.source->hooks[2] = [&] { ASSERT_TRUE(clock.WaitParks(1)); };
  rig.source->waitForBreak = true;
  AsyncRun run(rig, clock, CapAsync, 1);
  while (rig.source->delivered.load() < 6) std::this_thread::yield();
  run.Finish();
  EXPECT_TRUE(run.result.has_value());
  ASSERT_EQ(rig.factory.made.size(), 3u);
  EXPECT_EQ(rig.factory.made[2]->Log(), (Log{"reset", "req 'q2'", "resp 's'", "clear"}));
}

TEST(Async, PanicEndsOnlyThatConnection) {
  Rig rig({C(A, 100, 7, "a"), C(B, 100, 7, "b"), C(A, 101, 7, "a2"), C(B, 101, 7, "b2")});
  zr::testing::LogLines log(log::Level());
  int made = 0;
  rig.factory.setup = [&](Recorder& r) {
    if (made++ == 0) r.onCall = [] { throw Panic("decoder bug"); };
  };
  rig.sniffer->handlerFactory = rig.factory.Make();
  rig.sniffer->SetSyncMode(CapAsync);
  rig.source->hooks[2] = [&] {
    // The processor warns, then leaves the table.
    for (;;) {
      const auto w = log.Texts("WARN");
      if (!w.empty() && w[0].rfind("Recovered from panic:", 0) == 0) break;
      std::this_thread::yield();
    }
    for (;;) {
      if (rig.sniffer->Connections().size() == 1) break;
      std::this_thread::yield();
    }
    // Gone from the statistics as well, before the capture task has taken it out of its table.
    const auto st = rig.sniffer->GetPacketStats();
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(st->ConnTracked, 1u);
  };
  ASSERT_TRUE(rig.sniffer->Run(10).has_value());
  const auto warnings = log.Texts("WARN");
  // A's next packet started a new connection; B went on undisturbed.
  EXPECT_EQ(rig.Events(), (std::vector<int>{ConnOpenNoSyn, ConnOpenNoSyn, ConnOpenNoSyn}));
  ASSERT_EQ(rig.factory.made.size(), 3u);
  EXPECT_EQ(rig.factory.made[1]->Log(), (Log{"reset", "req 'b'", "req 'b2'", "clear"}));
  EXPECT_EQ(rig.factory.made[2]->Log(), (Log{"reset", "req 'a2'", "clear"}));
  ASSERT_FALSE(warnings.empty());
  EXPECT_EQ(warnings[0].rfind("Recovered from panic: test0 decoder bug", 0), 0u) << warnings[0];
  EXPECT_EQ(rig.sniffer->activeAsyncConns.load(), 0);
}

TEST(Async, CaptureDoesNotWaitForADeadProcessor) {
  std::vector<fixtures::Pkt> pkts = {C(A, 100, 7, "first")};
  for (uint32_t i = 0; i < 150; i++) pkts.push_back(C(A, 105 + i, 7, "x"));
  Rig rig(pkts);
  std::latch release(1);
  int made = 0;
  rig.factory.setup = [&](Recorder& r) {
    if (made++ == 0) {
      r.onCall = [&] {
        release.wait();
        throw Panic("decoder bug");
      };
    }
  };
  rig.sniffer->handlerFactory = rig.factory.Make();
  rig.sniffer->SetSyncMode(CapAsync);
  zr::testing::LogLines log(log::Level());
  std::thread t([&] { EXPECT_TRUE(rig.sniffer->Run(10).has_value()); });
  // Wait until the processor's queue is full: the capture task is about to wait on it.
  std::shared_ptr<platform::chan::Chan<QueuedPacket>> q;
  for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
    if (auto conns = rig.sniffer->Connections(); !conns.empty()) q = conns.front()->pktChan;
    if (q && q->Len() == 100) break;
    std::this_thread::yield();
  }
  ASSERT_TRUE(q && q->Len() == 100);
  release.count_down();
  t.join();  // without the drain the capture task would wait forever
  EXPECT_EQ(rig.source->delivered.load(), 151u);
  ASSERT_EQ(rig.factory.made.size(), 2u);  // later packets of A went to a new connection
  EXPECT_FALSE(rig.factory.made[1]->Log().empty());
}

TEST(Async, RunWarnsAboutProcessorsStillBusy) {
  Rig rig({C(A, 100, 7, "a")});
  std::latch release(1);
  std::latch inHandler(1);
  rig.factory.setup = [&](Recorder& r) {
    r.onCall = [&] {
      inHandler.count_down();
      release.wait();
    };
  };
  rig.sniffer->handlerFactory = rig.factory.Make();
  zr::testing::LogLines log(log::Level());
  CountingClock clock;
  AsyncRun run(rig, clock, CapAsync);
  inHandler.wait();
  ASSERT_TRUE(clock.WaitParks(1));  // Run's wait for the processors
  clock.Advance(5s);
  run.thread.join();
  EXPECT_EQ(log.Texts("WARN"),
            (std::vector<std::string>{"[test0] TCP sniffer: exiting with 1 async conns still active"}));
  release.count_down();
  while (rig.sniffer->activeAsyncConns.load() > 0) std::this_thread::yield();
}

}  // namespace
}  // namespace zr::agents::proto::tcp::sniffer
