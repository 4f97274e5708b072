#include "agents/queryagent/digests.h"

#include <gtest/gtest.h>

#include "agents/checkin/checkin.h"

#include "agents/queryagent/filter/testing_filter.h"
#include "agents/queryagent/testing_queue.h"

namespace zr::agents::queryagent {
namespace {

using api_client::Query;
using testing::RecordingAPI;
using testing::RecvGuarded;
using testing::WaitGuarded;

Query Q(uint64_t id, std::string digest = "select ?") {
  Query q;
  q.Id = id;
  q.Digest = std::move(digest);
  return q;
}

// A queue whose ticks the test sends one by one: the tick channel has no slots, so a tick is
// taken only once the upload task waits for it, after it has finished with the one before.
struct Fixture {
  explicit Fixture(int64_t queueSize = 500, int64_t lru = 20000, int64_t obfuscation = 0,
                   platform::clock::Clock& clock = platform::clock::Real()) {
    auto q = NewDigestQueue(
        queueSize, lru, obfuscation, api, ticks, [this] { quit.Close(); }, clock);
    EXPECT_TRUE(q.has_value());
    queue = *q;
  }
  ~Fixture() {
    CloseTicks();
    queue->Close();
    WaitGuarded(queue->Done());
  }
  void CloseTicks() {
    if (!ticksClosed) ticks->Close();
    ticksClosed = true;
  }
  void Tick() { ticks->Send(platform::clock::Time{}); }
  std::vector<Query> Call() { return RecvGuarded(api->calls).value_or(std::vector<Query>{}); }
  void QueueRange(uint64_t from, uint64_t to) {
    for (uint64_t id = from; id < to; id++) ASSERT_EQ(queue->QueueQueryDigest(Q(id)), QueueStatusQueued) << id;
  }

  std::shared_ptr<RecordingAPI> api = std::make_shared<RecordingAPI>();
  core::polytick::TickChan ticks = platform::chan::Make<platform::clock::Time>(0);
  platform::chan::Signal quit;
  bool ticksClosed = false;
  std::shared_ptr<DigestQueue> queue;
};

TEST(DigestQueue, StatusesOfQueueQueryDigest) {
  Fixture f(/*queueSize=*/1, /*lru=*/2);
  EXPECT_EQ(f.queue->QueueQueryDigest(Q(0)), QueueStatusKnown) << "id 0";
  EXPECT_EQ(f.queue->QueueQueryDigest(Q(5, "")), QueueStatusKnown) << "empty digest";
  EXPECT_EQ(f.queue->QueueQueryDigest(Q(1)), QueueStatusQueued);
  EXPECT_EQ(f.queue->QueueQueryDigest(Q(1)), QueueStatusKnown);
  EXPECT_EQ(f.queue->QueueQueryDigest(Q(2)), QueueStatusFull) << "one slot, taken";
  EXPECT_EQ(f.queue->QueueQueryDigest(Q(2)), QueueStatusFull) << "a refused id is not remembered";
  f.Tick();
  EXPECT_EQ(f.Call().size(), 1u);
  EXPECT_EQ(f.queue->QueueQueryDigest(Q(2)), QueueStatusQueued) << "room again";
  f.Tick();
  EXPECT_EQ(f.Call().size(), 1u);
  EXPECT_EQ(f.queue->QueueQueryDigest(Q(3)), QueueStatusQueued);  // pushes 1 out of the set of 2
  f.Tick();
  f.Call();
  EXPECT_EQ(f.queue->QueueQueryDigest(Q(2)), QueueStatusKnown);
  EXPECT_EQ(f.queue->QueueQueryDigest(Q(1)), QueueStatusQueued) << "pushed out: queued again";
}

// Offers in batches, with runs of one id: each status is the one the offers one by one would get,
// the set of known ids pushing its oldest out in order, an id refused for a full queue not
// remembered.
TEST(DigestQueue, BatchedOffersAsOneByOne) {
  struct Case {
    const char* name;
    int64_t queueSize, lru;
    std::vector<std::vector<uint64_t>> batches;
    std::vector<std::vector<QueueStatus>> want;
  };
  constexpr QueueStatus Q1 = QueueStatusQueued, K = QueueStatusKnown, F = QueueStatusFull;
  const Case cases[] = {
      {"runs and refreshes in a set of two",
       500,
       2,
       {{1, 1, 2, 1, 3, 3, 0, 1}, {2, 3, 3}, {1}},
       {{Q1, K, Q1, K, Q1, K, K, K}, {Q1, Q1, K}, {Q1}}},
      {"a run refused for a full queue", 1, 4, {{1, 2, 2, 1, 2}}, {{Q1, F, F, K, F}}},
      {"a set of one", 500, 1, {{1, 1, 2, 2, 1}, {1, 2}}, {{Q1, K, Q1, K, Q1}, {K, Q1}}},
  };
  for (const auto& c : cases) {
    Fixture f(c.queueSize, c.lru);
    for (std::size_t b = 0; b < c.batches.size(); b++) {
      std::vector<DigestQueue::Offer> offers;
      for (uint64_t id : c.batches[b]) offers.push_back({id, "select ?"});
      std::vector<QueueStatus> got(offers.size());
      f.queue->QueueQueryDigests(offers, got);
      EXPECT_EQ(got, c.want[b]) << c.name << ", batch " << b;
    }
  }
}

// The upload task's check-in: "Started", then "OK" or "Error" after each upload, "Exited" at its
// end (refined by the status before it).
TEST(DigestQueue, CheckinStatusesFollowTheUploads) {
  for (const bool failLast : {false, true}) {
    checkin::ResetForTest();
    auto status = [] { return checkin::StatusForTest(kUploadTaskName); };
    Fixture f;
    f.api->Fail({false, true, true, true});  // a failed digest is tried again on the next tick
    // A tick is taken only once the task waits again, after recording what the one before did.
    f.Tick();
    EXPECT_EQ(status(), "Started");
    f.QueueRange(1, 2);
    f.Tick();
    f.Call();
    f.Tick();
    EXPECT_EQ(status(), "OK");
    if (failLast) {
      f.QueueRange(2, 3);
      f.Tick();
      f.Call();
      f.Tick();
      EXPECT_EQ(status(), "Error");
    }
    f.CloseTicks();
    EXPECT_TRUE(WaitGuarded(f.queue->Done()));
    EXPECT_EQ(status(), failLast ? "Exited" : "ExitedOK");
  }
}

// Without ticks the queue takes offers and sends nothing.
TEST(DigestQueue, WithoutTicksOnlyTakesOffers) {
  auto api = std::make_shared<RecordingAPI>();
  auto q = NewDigestQueue(/*queueSize=*/1, /*lruSize=*/2, 0, api, nullptr);
  ASSERT_TRUE(q.has_value());
  EXPECT_EQ((*q)->QueueQueryDigest(Q(1)), QueueStatusQueued);
  EXPECT_EQ((*q)->QueueQueryDigest(Q(1)), QueueStatusKnown);
  EXPECT_EQ((*q)->QueueQueryDigest(Q(2)), QueueStatusFull);
  (*q)->Close();
  EXPECT_EQ(q->use_count(), 1) << "no task holds it";
  EXPECT_EQ(api->calls->Len(), 0u);
}

TEST(DigestQueue, BatchesInOrderThenDoubles) {
  Fixture f;
  f.QueueRange(1, 71);
  f.Tick();
  auto first = f.Call();
  ASSERT_EQ(first.size(), 64u);
  EXPECT_EQ(first.front().Id, 1u);
  EXPECT_EQ(first.back().Id, 64u);
  f.Tick();
  auto second = f.Call();
  ASSERT_EQ(second.size(), 6u);
  EXPECT_EQ(second.front().Id, 65u);
  EXPECT_EQ(second.front().Digest, "select ?");

  // Three full batches with more than a batch still pending: the fourth is twice as large.
  f.QueueRange(100, 100 + 64 * 3 + 129);
  for (int i = 0; i < 3; i++) {
    f.Tick();
    EXPECT_EQ(f.Call().size(), 64u) << i;
  }
  f.Tick();
  EXPECT_EQ(f.Call().size(), 128u);
}

TEST(DigestQueue, FailureHalvesTheBatchAndDropsPastHalfTheQueue) {
  struct Case {
    int pending;
    bool dropped;
  };
  for (const Case c : {Case{250, false}, Case{251, true}}) {
    Fixture f(500);
    f.api->Fail({true});
    f.QueueRange(1, 1 + c.pending);
    f.Tick();
    EXPECT_EQ(f.Call().size(), 64u);
    if (c.dropped) {
      f.Tick();  // taken once the failure is handled: nothing is left to send
      EXPECT_EQ(f.queue->QueueQueryDigest(Q(1)), QueueStatusQueued) << "forgotten, so queued again";
      f.Tick();
      EXPECT_EQ(f.Call().size(), 1u);
    } else {
      f.Tick();
      auto next = f.Call();
      EXPECT_EQ(next.size(), 32u) << "halved";
      EXPECT_EQ(next.front().Id, 1u);
      EXPECT_EQ(f.queue->QueueQueryDigest(Q(1)), QueueStatusKnown);
    }
  }
}

TEST(DigestQueue, ClosingTheDigestChannelSendsAllPendingAtOnce) {
  Fixture f;
  f.api->Fail({true, true, true, true});  // batch 64 -> 32 -> 16 -> 8 -> 4
  f.QueueRange(1, 11);
  for (std::size_t want : {10u, 10u, 10u, 8u}) {
    f.Tick();
    EXPECT_EQ(f.Call().size(), want);
  }
  f.queue->Close();
  f.Tick();
  EXPECT_EQ(f.Call().size(), 10u) << "whatever the batch size";
  EXPECT_TRUE(WaitGuarded(f.queue->Done()));
  EXPECT_TRUE(f.quit.IsClosed());
}

TEST(DigestQueue, ClosingTheTicksSendsPendingAndQueuedAtOnce) {
  Fixture f;
  f.api->Fail({true});
  f.QueueRange(1, 6);
  f.Tick();
  EXPECT_EQ(f.Call().size(), 5u);
  f.QueueRange(6, 9);
  f.CloseTicks();
  auto last = f.Call();
  ASSERT_EQ(last.size(), 8u);
  EXPECT_EQ(last.back().Id, 8u);
  EXPECT_TRUE(WaitGuarded(f.queue->Done()));
}

TEST(DigestQueue, AStalledFinalUploadIsWaitedForThreeSeconds) {
  platform::clock::FakeClock clock;
  Fixture f(500, 20000, 0, clock);
  f.api->StallAt(0);
  f.QueueRange(1, 4);
  f.CloseTicks();
  EXPECT_EQ(f.Call().size(), 3u);
  clock.BlockUntilWaiters(1);
  EXPECT_FALSE(f.queue->Done().IsClosed());
  clock.Advance(std::chrono::seconds(3));
  EXPECT_TRUE(WaitGuarded(f.queue->Done()));
  f.api->Release();
}

TEST(DigestQueue, ObfuscationBlanksTheDigest) {
  for (int64_t mode : {0, 1, 2}) {
    Fixture f(500, 20000, mode);
    f.QueueRange(1, 2);
    f.Tick();
    auto call = f.Call();
    ASSERT_EQ(call.size(), 1u);
    EXPECT_EQ(call[0].Digest, mode > 1 ? "" : "select ?") << mode;
    EXPECT_EQ(call[0].Tags, std::nullopt);
  }
}

TEST(DigestQueue, SizesThatCannotBeBuiltAreErrors) {
  auto ticks = platform::chan::Make<platform::clock::Time>(0);
  auto api = std::make_shared<RecordingAPI>();
  EXPECT_FALSE(NewDigestQueue(500, 0, 0, api, ticks).has_value());
  EXPECT_FALSE(NewDigestQueue(500, int64_t{1} << 40, 0, api, ticks).has_value());
  EXPECT_FALSE(NewDigestQueue(-1, 10, 0, api, ticks).has_value());
}

TEST(FlushQueries, DebugListAndWarning) {
  filter::testing::DebugLog log;
  RecordingAPI api;
  std::vector<QueryPtr> qs;
  for (uint64_t id = 1; id <= 8; id++) qs.push_back(std::make_shared<Query>(Q(id)));
  EXPECT_TRUE(flushQueries(api, qs));
  EXPECT_TRUE(
      log.Has("-> QueryAPI: [0000000000000001 0000000000000002 0000000000000003 0000000000000004 "
              "0000000000000005 0000000000000006 ...(2 more)]"));
  EXPECT_TRUE(log.Has("Sent 8 Digests to the API without error"));
  api.Fail({false, true});
  EXPECT_FALSE(flushQueries(api, std::span(qs).first(2)));
  EXPECT_TRUE(log.Has("error sending 2 digests to the API: HTTP Status Code: 500"));
  EXPECT_TRUE(flushQueries(api, {}));
}

}  // namespace
}  // namespace zr::agents::queryagent
