/*
 * Runs ProcessTags on its own task under a fake clock, with a recording uploader and a reporter
 * that copies each reported batch into a channel. Each test sends tags and ticks, then checks the
 * stats sample, the reported batches, the uploader's calls and the uploads channel. Start must
 * come after any change to set_, because the task copies it. Stop closes the tag channel and joins
 * the task, which then runs the final upload. SetUp is called again inside the case loops so that
 * each case gets fresh channels and a fresh uploader.
 */
#include "agents/dbagent/tags.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api-client/testing_service.h"
#include "api-client/testing_uploader.h"
#include "platform/rand/rand.h"
#include "platform/task/task.h"
#include "testing/chan_wait.h"
#include "testing/log_lines.h"

namespace zr::agents::dbagent {
namespace {

using namespace std::chrono_literals;
using api_client::Query;
using api_client::testing::RecordingUploader;
using core::telemetry::Sample;
using platform::chan::Make;
using platform::clock::FakeClock;
using zr::testing::RecvGuarded;

// The first upload is due 60 s after start, and each later one 60 x (0.9 + r/5) s after the last,
// which is 54 to 66 s. The loop needs now to be strictly past that point, so 67 s clears every
// case.
constexpr auto kPastNext = 67s;  // beyond the longest wait for the next upload (66 s)

// Report runs on the ProcessTags task; 1000 slots keep its send from blocking that task in any
// test here.
class Recorder final : public ResultReporter {
 public:
  void Report(std::span<const Query> queries) override {
    reports->Send(std::vector<Query>(queries.begin(), queries.end()));
  }
  std::shared_ptr<platform::chan::Chan<std::vector<Query>>> reports = Make<std::vector<Query>>(1000);
};

// Every value of every record of one upload, in order, as "id:name=value".
std::vector<std::string> Flat(const std::vector<Query>& qs) {
  // The result is sorted, so comparisons ignore the order of records and values; order is checked
  // directly where it matters.
  std::vector<std::string> out;
  for (const Query& q : qs) {
    if (!q.Tags) continue;
    for (const auto& [k, vs] : *q.Tags) {
      for (const auto& v : vs) out.push_back(std::to_string(q.Id) + ":" + k + "=" + v);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

class ProcessTagsTest : public ::testing::Test {
 protected:
  // Seeding the generator makes the jittered wait for the next upload the same on every run.
  // Denying "uuid" is what makes Barrier's tag refused.
  void SetUp() override {
    set_ = TagSettings{};
    set_.hostID = 7;
    set_.maxTagSlots = 4096;
    set_.denylist = {{"uuid", true}};
    platform::rand::Seed(1);
    // Both channels have no slots, so every Tag and every tick returns only once the loop has
    // taken it.
    tags_ = Make<QueryTag>(0);
    tick_ = Make<platform::clock::Time>(0);
    stats_ = Make<Sample>(100);
    api_ = std::make_shared<RecordingUploader>();
    uploads_ = Make<int>(100);
    reporter_.reports = Make<std::vector<Query>>(1000);
  }
  // A test that ends with the task still running gets it stopped here, so the task never outlives
  // the fixture it points into.
  void TearDown() override {
    if (task_.Joinable()) Stop();
  }

  // The callback fires after every upload hands its token back. That includes batches skipped for
  // dry run, for no client or for an empty payload, so WaitUpload works in every case.
  void Start(std::shared_ptr<api_client::QueriesUploader> client) {
    task_ = platform::task::Go("ProcessTags", [this, client, settings = set_] {
      st_ = ProcessTags(settings, tags_, tick_, client, reporter_, "My Agent", stats_, clock_,
                        [u = uploads_] { u->Send(1); });
    });
  }
  void Tag(uint64_t q, std::string key, std::string value) { tags_->Send({q, std::move(key), std::move(value)}); }
  // A tag every filter of these tests refuses: accepted only once the task waits again.
  void Barrier() { Tag(1, "uuid", "barrier"); }
  // The sample of one tick d later, if the tick sent one.
  std::optional<Sample> Tick(platform::clock::Duration d = 1s) {
    clock_.Advance(d);
    tick_->Send(clock_.Now());
    // The loop takes this tag only after the tick's handler has returned, so any sample that tick
    // sent is already in stats_ before TryRecv looks.
    Barrier();
    // This is empty when the tick counted nothing and neither started an upload nor found one
    // still running.
    return stats_->TryRecv().value;
  }
  // An upload of "1:app=a" running until api_->Release, and "2:app=b" gathered since.
  void StartStalledUpload() {
    api_->StallAt(0);
    Start(api_);
    Tag(1, "app", "a");
    Tick(kPastNext);
    // Waiting for the call means the upload's task holds the token and its tag counts as in
    // flight.
    EXPECT_TRUE(RecvGuarded(api_->calls));
    Tag(2, "app", "b");
  }
  void WaitUpload() { EXPECT_TRUE(RecvGuarded(uploads_)); }
  void Stop() {
    tags_->Close();
    task_.Join();
    EXPECT_TRUE(st_.has_value());
  }
  // Returns nullopt when the sample or the point is absent, which EXPECT_FALSE relies on. A point
  // that is present must be a gauge.
  static std::optional<double> P(const std::optional<Sample>& s, const std::string& suffix) {
    if (!s) return std::nullopt;
    auto it = s->Points.find("agents.my_agent.querytag." + suffix);
    if (it == s->Points.end()) return std::nullopt;
    EXPECT_EQ(it->second.Type, 'g');
    return it->second.Value;
  }
  // The point names of a sample, without the prefix.
  static std::vector<std::string> Names(const std::optional<Sample>& s) {
    std::vector<std::string> out;
    if (s) {
      for (const auto& [n, p] : s->Points) out.emplace_back(n.substr(std::string("agents.my_agent.querytag.").size()));
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  FakeClock clock_;
  QueryTagChan tags_ = Make<QueryTag>(0);
  TickChan tick_ = Make<platform::clock::Time>(0);
  StatsChan stats_ = Make<Sample>(100);
  std::shared_ptr<RecordingUploader> api_ = std::make_shared<RecordingUploader>();
  Recorder reporter_;
  std::shared_ptr<platform::chan::Chan<int>> uploads_ = Make<int>(100);
  platform::task::Task task_;
  TagSettings set_;
  Status st_;
};

// A tag refused by a name filter is counted nowhere, not even as discarded, so never_seen is the
// only point in the sample.
TEST_F(ProcessTagsTest, KeyFiltersCountRefusedTagsNowhere) {
  struct Case {
    TagNameSet allow;
    std::vector<std::string> keys;
    std::vector<std::string> taken;
  } cases[] = {
      {{}, {"uuid", "app", "user"}, {"9:app=v", "9:user=v"}},
      // The allow set wins over the deny set.
      {{{"app", true}, {"db", true}}, {"uuid", "app", "user"}, {"9:app=v"}},
  };
  for (const Case& c : cases) {
    SetUp();
    set_.allowlist = c.allow;
    set_.denylist = {{"uuid", true}, {"app", true}};
    // In the first case the deny set is {uuid}, so app and user pass. In the second the allow set
    // decides alone and admits only app, even though app is denied.
    if (c.allow.empty()) set_.denylist.erase("app");
    Start(api_);
    for (const auto& k : c.keys) Tag(9, k, "v");
    auto s = Tick();
    EXPECT_EQ(P(s, "sketch.never_seen.tput"), static_cast<double>(c.taken.size()));
    EXPECT_EQ(Names(s), std::vector<std::string>{"sketch.never_seen.tput"});
    Tick(kPastNext);
    WaitUpload();
    EXPECT_EQ(Flat(*RecvGuarded(api_->calls)), c.taken);
    Stop();
  }
}

// The first limit is 300: 301 tags give 300 taken and 1 discarded. Each upload raises the limit by
// (3000 - 300) / 60 = 45, to 345.
TEST_F(ProcessTagsTest, LimitDiscardsThenGrowsWithEachUpload) {
  Start(api_);
  for (int i = 0; i < 301; i++) Tag(1 + i % 10, "app", "v" + std::to_string(i));
  auto s = Tick();
  EXPECT_EQ(P(s, "sketch.never_seen.tput"), 300);
  EXPECT_EQ(P(s, "discarded.tput"), 1);
  // A full batch refuses before the sketch is asked.
  Tag(1, "app", "v0");
  s = Tick(kPastNext);
  EXPECT_EQ(P(s, "new.tput"), 300);
  EXPECT_EQ(P(s, "discarded.tput"), 1);
  EXPECT_FALSE(P(s, "send_wait.tput"));
  // The 300 tags spread over ids 1 to 10, giving one record per id.
  EXPECT_EQ(RecvGuarded(reporter_.reports)->size(), 10u);
  EXPECT_EQ(Flat(*RecvGuarded(api_->calls)).size(), 300u);
  WaitUpload();
  // The same triple again is definitely seen and dropped.
  Tag(1, "app", "v0");
  // With the upload back and the limit at 345, 345 of the 346 new tags fit and 1 is discarded; the
  // repeated v0 is dropped by the sketch.
  for (int i = 0; i < 346; i++) Tag(1, "db", "v" + std::to_string(i));
  s = Tick();
  EXPECT_EQ(P(s, "sketch.definitely_seen.tput"), 1);
  EXPECT_EQ(P(s, "sketch.never_seen.tput"), 345);
  EXPECT_EQ(P(s, "discarded.tput"), 1);
}

TEST_F(ProcessTagsTest, UploadsOnlyAfterTheMinuteAndOnlyWithTags) {
  Start(api_);
  // However late, no upload without tags, and a tick with nothing counted sends no sample.
  EXPECT_FALSE(Tick(10min));
  EXPECT_FALSE(Tick(kPastNext));
  Tag(4, "app", "a");
  // The due time has long passed, so the first tick that finds a tag uploads at once.
  EXPECT_EQ(Names(Tick()), (std::vector<std::string>{"new.tput", "sketch.never_seen.tput"}));
  WaitUpload();
  EXPECT_EQ(Flat(*RecvGuarded(api_->calls)), std::vector<std::string>{"4:app=a"});
  // The next one waits between 54 and 66 s.
  Tag(4, "app", "b");
  EXPECT_FALSE(P(Tick(50s), "new.tput"));
  EXPECT_EQ(P(Tick(17s), "new.tput"), 1);
  WaitUpload();
  EXPECT_EQ(Flat(*RecvGuarded(api_->calls)), std::vector<std::string>{"4:app=b"});
}

// While the token is out, each due tick counts send_wait and leaves the due time unchanged. That
// is why the next one-second tick waits again, and why the first tick after Release uploads.
TEST_F(ProcessTagsTest, RunningUploadDelaysTheNextTickByTick) {
  StartStalledUpload();
  EXPECT_EQ(Names(Tick(kPastNext)), (std::vector<std::string>{"send_wait.tput", "sketch.never_seen.tput"}));
  auto s = Tick();
  EXPECT_EQ(Names(s), std::vector<std::string>{"send_wait.tput"});
  EXPECT_EQ(P(s, "send_wait.tput"), 1);
  api_->Release();
  WaitUpload();
  EXPECT_EQ(P(Tick(), "new.tput"), 1);
  EXPECT_EQ(Flat(*RecvGuarded(api_->calls)), std::vector<std::string>{"2:app=b"});
  WaitUpload();
}

// The first call fails. x1 is already in the sketch, so the new offer counts as definitely seen.
// The failed upload hands x1 back and Requeue puts it ahead of x2 in the same record, giving
// new.tput = 1 + 1.
TEST_F(ProcessTagsTest, FailedUploadGoesIntoTheNextBatchFirst) {
  api_->Fail({true});
  Start(api_);
  Tag(3, "app", "x1");
  Tick(kPastNext);
  WaitUpload();
  EXPECT_EQ(Flat(*RecvGuarded(api_->calls)), std::vector<std::string>{"3:app=x1"});
  Tag(3, "app", "x1");  // already taken: the failed upload hands it back, not the sketch
  Tag(3, "app", "x2");
  auto s = Tick(kPastNext);
  EXPECT_EQ(P(s, "sketch.definitely_seen.tput"), 1);
  EXPECT_EQ(P(s, "new.tput"), 2);
  WaitUpload();
  auto call = RecvGuarded(api_->calls);
  ASSERT_EQ(call->size(), 1u);
  EXPECT_EQ((*call)[0].Tags->at("app"), (std::vector<std::string>{"x1", "x2"}));
}

// New tags that arrive while an upload runs leave room for its tags: when it fails they all go
// into the next batch, and the new ones refused meanwhile come back at their next offer.
TEST_F(ProcessTagsTest, FailedUploadKeepsItsTagsWhenNewOnesFillTheBatch) {
  auto tags = [](uint64_t q, const std::string& v, int from, int to) {
    std::vector<std::string> out;
    for (int i = from; i < to; i++) out.push_back(std::to_string(q) + ":app=" + v + std::to_string(i));
    std::sort(out.begin(), out.end());
    return out;
  };
  api_->Fail({true});
  api_->StallAt(0);
  Start(api_);
  // The upload of these 300 stalls and then fails.
  for (int i = 0; i < 300; i++) Tag(1, "app", "o" + std::to_string(i));
  Tick(kPastNext);
  EXPECT_EQ(Flat(*RecvGuarded(api_->calls)), tags(1, "o", 0, 300));
  // The limit is now 345: 45 places for new tags beside the 300 in flight.
  for (int i = 0; i < 345; i++) Tag(2, "app", "n" + std::to_string(i));
  auto s = Tick();
  // n_ + inflight_ leaves 345 - 300 = 45 places for new tags; the other 300 are discarded and
  // never entered in the sketch.
  EXPECT_EQ(P(s, "sketch.never_seen.tput"), 45);
  EXPECT_EQ(P(s, "discarded.tput"), 300);
  api_->Release();
  WaitUpload();
  s = Tick(kPastNext);
  // The 300 returned tags fill places 45 to 344, reaching the limit of 345 exactly, so nothing is
  // lost.
  EXPECT_EQ(P(s, "new.tput"), 345);
  std::vector<std::string> want = tags(1, "o", 0, 300), fresh = tags(2, "n", 0, 45);
  want.insert(want.end(), fresh.begin(), fresh.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(Flat(*RecvGuarded(api_->calls)), want);
  WaitUpload();
  // The refused ones were never entered as seen.
  for (int i = 45; i < 345; i++) Tag(2, "app", "n" + std::to_string(i));
  // The refused tags come back as never seen, and the limit, now 390, takes all 300.
  EXPECT_EQ(P(Tick(), "sketch.never_seen.tput"), 300);
  Tick(kPastNext);
  EXPECT_EQ(Flat(*RecvGuarded(api_->calls)), tags(2, "n", 45, 345));
  WaitUpload();
}

TEST_F(ProcessTagsTest, NoRequestWithoutClientUnderDryRunOrWithoutIds) {
  struct Case {
    bool dry, client;
    uint64_t id;
    std::size_t records;
  } cases[] = {{true, true, 5, 1}, {false, false, 5, 1}, {false, true, 0, 0}};
  for (const Case& c : cases) {
    SetUp();
    set_.dryRun = c.dry;
    Start(c.client ? api_ : nullptr);
    Tag(c.id, "app", "a");
    EXPECT_EQ(P(Tick(kPastNext), "new.tput"), 1);
    EXPECT_EQ(RecvGuarded(reporter_.reports)->size(), c.records);
    WaitUpload();
    // The limit grew all the same.
    for (int i = 0; i < 346; i++) Tag(c.id, "db", "v" + std::to_string(i));
    // The limit rose to 345 even with no request, so 1 of the 346 tags is discarded.
    EXPECT_EQ(P(Tick(), "discarded.tput"), 1);
    Stop();
    EXPECT_EQ(api_->calls->Len(), 0u);
  }
}

// Closing tags ends the loop; closing tick first leaves the aggregator until it closes tags, or
// until the final wait has passed, to offer its last tags.
TEST_F(ProcessTagsTest, ClosingEitherChannelUploadsWhatIsHeld) {
  // kTags ends the loop directly. kTickThenTags ends it, and Final still takes "c" before the
  // channel closes. kTickOnly leaves Final waiting until its deadline passes.
  enum class End { kTags, kTickThenTags, kTickOnly };
  struct Case {
    End end;
    std::vector<std::string> uploaded;
  } cases[] = {
      {End::kTags, {"5:app=a", "5:app=b"}},
      {End::kTickThenTags, {"5:app=a", "5:app=b", "5:app=c"}},
      {End::kTickOnly, {"5:app=a", "5:app=b"}},
  };
  for (const Case& c : cases) {
    SetUp();
    Start(api_);
    Tag(5, "app", "a");
    Tag(5, "app", "b");
    switch (c.end) {
      case End::kTags: tags_->Close(); break;
      case End::kTickThenTags:
        tick_->Close();
        Tag(5, "app", "c");
        tags_->Close();
        break;
      case End::kTickOnly:
        tick_->Close();
        // This waits until Final's select has set its timer on the fake clock; advancing earlier
        // would leave its deadline in the future.
        clock_.BlockUntilWaiters(1);
        clock_.Advance(kFinalTagUploadWait);
        break;
    }
    task_.Join();
    EXPECT_TRUE(st_.has_value());
    EXPECT_EQ(Flat(*RecvGuarded(api_->calls)), c.uploaded);
  }
}

TEST_F(ProcessTagsTest, FinalUploadWaitsForTheRunningOne) {
  StartStalledUpload();
  tick_->Close();
  tags_->Close();
  // The first call was already read inside StartStalledUpload. Final takes the token once the
  // released upload returns, then sends only "2:app=b".
  api_->Release();
  task_.Join();
  EXPECT_EQ(Flat(*RecvGuarded(api_->calls)), std::vector<std::string>{"2:app=b"});
}

TEST(BuildPayloadTest, ValuesByNameInArrivalOrderAndNoIdZero) {
  TagBatch batch;
  batch[42] = {{42, "user", "bob"}, {42, "app", "billing"}, {42, "app", "web"}};
  batch[0] = {{0, "app", "x"}};
  auto p = buildPayload(batch);
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].Id, 42u);
  // Nothing in the batch sets Digest, so the payload leaves it empty.
  EXPECT_EQ(p[0].Digest, "");
  EXPECT_EQ(*p[0].Tags, (api_client::QueryTags{{"app", {"billing", "web"}}, {"user", {"bob"}}}));
}

// Through the real client and the service fake: the body, 204 as success, a 500's tags again.
TEST_F(ProcessTagsTest, RealClientBodiesAndAnswers) {
  api_client::testing::Service svc;
  ASSERT_TRUE(svc.Ok());
  // Capturing at INFO leaves out the DEBUG "Sent tags" lines; only the one warning from the 500
  // should show.
  zr::testing::LogLines logs(log::INFO);
  svc.Fake().Answer({{"status", 204}, {"reason", "No Content"}});
  Start(api_client::UploaderOf(svc.client()));
  Tag(42, "app", "billing");
  Tag(42, "user", "bob");
  Tag(42, "app", "web");
  Tick(kPastNext);
  WaitUpload();
  svc.Fake().Answer({{"status", 500}, {"reason", "Internal Server Error"}});
  Tag(42, "app", "x1");
  Tick(kPastNext);
  WaitUpload();
  svc.Fake().Answer({{"status", 200}});
  Tag(42, "app", "x2");
  Tick(kPastNext);
  WaitUpload();
  Stop();
  auto recs = svc.Fake().Records();
  // 204 counts as success because any 2xx does. The 500 hands x1 back, so the third body lists it
  // ahead of x2.
  ASSERT_EQ(recs.size(), 3u);
  const char* bodies[] = {
      R"([{"id":"42","created":0,"type":"","digest":"","tags":{"app":["billing","web"],"user":["bob"]}}])",
      R"([{"id":"42","created":0,"type":"","digest":"","tags":{"app":["x1"]}}])",
      R"([{"id":"42","created":0,"type":"","digest":"","tags":{"app":["x1","x2"]}}])",
  };
  for (std::size_t i = 0; i < recs.size(); i++) {
    EXPECT_EQ(recs[i]["method"], "PUT");
    EXPECT_EQ(recs[i]["path"], "/v2/queries");
    EXPECT_EQ(api_client::testing::FakeService::Body(recs[i]), bodies[i]);
  }
  auto warns = logs.Texts("WARN");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0].rfind("can't update tags: ", 0), 0u) << warns[0];
}

}  // namespace
}  // namespace zr::agents::dbagent
