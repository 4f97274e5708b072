#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "agents/dbagent/aggregator.h"
#include "agents/dbagent/dbagent.h"
#include "agents/dbagent/testing_event.h"
#include "api-client/testing_service.h"
#include "testing/log_lines.h"

namespace zr::agents::dbagent {
namespace {

using namespace std::chrono_literals;
using platform::clock::FakeClock;

// Records every posted event; optionally fails, or stalls until released.
class Recorder final : public EventPoster {
 public:
  Status Create(const ServiceEvent& e) override {
    if (stall) release.Wait();
    got->Send(e);
    if (fail) return Err("boom");
    return {};
  }
  std::shared_ptr<platform::chan::Chan<ServiceEvent>> got = platform::chan::Make<ServiceEvent>(256);
  bool fail = false;
  bool stall = false;
  platform::chan::Signal release;
};

ServiceEvent Msg(std::string m) {
  ServiceEvent e;
  e.Message = std::move(m);
  return e;
}

// Ends the queue and waits until its poster task has posted everything.
void Drain(EventQueue& q) {
  q.Close();
  q.Done().Wait();
}

TagFamilies Families(const std::vector<std::pair<std::string, int>>& perName) {
  TagFamilies t;
  for (const auto& [name, n] : perName)
    for (int i = 0; i < n; i++) t[Tag{name, "v" + std::to_string(i)}];
  return t;
}

class TagRate : public ::testing::Test {
 protected:
  static MetricsSettings Agent() {
    MetricsSettings s;
    s.agentMetricName = "zr_pgsql_query";
    s.hostID = 7;
    return s;
  }
  MetricsSettings set_ = Agent();
  FakeClock clock_;
};

TEST_F(TagRate, MisfireAtInfoThenDebug) {
  ::zr::testing::LogLines log(log::DEBUG);
  auto rec = std::make_shared<Recorder>();
  auto q = std::make_unique<EventQueue>(rec);
  std::vector<std::string> blocked;
  TagBlocker blocker = [&](const std::string& n) { blocked.push_back(n); };
  const TagFamilies tags = Families({{"req", 99}});
  clock_.Advance(24h);  // past any earlier misfire line of this process
  const int64_t before = TagRateMisfires();
  struct Step {
    platform::clock::Duration after;
    const char* level;
  } steps[] = {{0s, "[INFO] "}, {10s, "[DEBUG] "}, {289s, "[DEBUG] "}, {1s, "[INFO] "}, {1s, "[DEBUG] "}};
  int64_t n = before;
  for (const auto& st : steps) {
    clock_.Advance(st.after);
    log.Clear();
    EXPECT_FALSE(handleHighTagRate(tags, blocker, set_, q.get(), clock_));
    n++;
    EXPECT_TRUE(
        log.Has(std::string(st.level) + "tagrate detector misfire: 99 < 100 tags; misfire number " + std::to_string(n)))
        << st.level << n;
  }
  EXPECT_EQ(TagRateMisfires(), n);
  EXPECT_TRUE(blocked.empty());
  Drain(*q);
  EXPECT_FALSE(rec->got->TryRecv().value) << "nothing posted";
}

TEST_F(TagRate, BlocksNamesAboveTheLimit) {
  ::zr::testing::LogLines log(log::INFO);
  auto rec = std::make_shared<Recorder>();
  auto q = std::make_unique<EventQueue>(rec);
  std::vector<std::string> blocked;
  TagBlocker blocker = [&](const std::string& n) { blocked.push_back(n); };
  // limit = int(sqrt(162)) = 12: "req" and "app" are above it, "ok" with exactly 12 is not.
  EXPECT_TRUE(handleHighTagRate(Families({{"req", 120}, {"app", 30}, {"ok", 12}}), blocker, set_, q.get(), clock_));
  std::sort(blocked.begin(), blocked.end());
  EXPECT_EQ(blocked, (std::vector<std::string>{"app", "req"}));
  EXPECT_TRUE(log.Has("[INFO] tag req triggered the Tag Rate detector [120 in 162; 3 tag names], blocking"));
  EXPECT_TRUE(log.Has("[INFO] tag app triggered the Tag Rate detector [30 in 162; 3 tag names], blocking"));
  EXPECT_FALSE(set_.disableTagging);
  Drain(*q);
  std::vector<std::string> messages;
  while (auto e = rec->got->TryRecv().value) {
    EXPECT_EQ(e->Level, "info");
    EXPECT_EQ(e->Type, "High Distinct Tag Rate");
    EXPECT_EQ(e->Metric, "agents.zr_pgsql_query.tags.avg_tput");
    EXPECT_EQ(e->Host, 7u);
    EXPECT_EQ(e->UUID.size(), 32u);
    EXPECT_EQ(e->Start, core::ts::FromTime(clock_.Now()).v);
    messages.push_back(e->Message);
  }
  std::sort(messages.begin(), messages.end());
  EXPECT_EQ(messages,
            (std::vector<std::string>{
                "High distinct tag rate detected for \"app\". Tag metrics disabled for that particular tag.",
                "High distinct tag rate detected for \"req\". Tag metrics disabled for that particular tag."}));
}

TEST_F(TagRate, ManyNamesSwitchTaggingOff) {
  ::zr::testing::LogLines log(log::INFO);
  auto rec = std::make_shared<Recorder>();
  auto q = std::make_unique<EventQueue>(rec);
  std::vector<std::pair<std::string, int>> names;
  for (int i = 0; i < 100; i++) names.push_back({"n" + std::to_string(i), 1});
  std::vector<std::string> blocked;
  EXPECT_TRUE(handleHighTagRate(
      Families(names), [&](const std::string& n) { blocked.push_back(n); }, set_, q.get(), clock_));
  EXPECT_TRUE(blocked.empty());
  EXPECT_TRUE(set_.disableTagging);
  EXPECT_TRUE(log.Has("[WARN] too many tag names [100 names for 100 tags], disabling tag metrics"));
  Drain(*q);
  auto e = rec->got->TryRecv().value;
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Level, "warn");
  EXPECT_EQ(e->Message, "High distinct tag rate detected. Tag metrics disabled. Please contact Zorvane for support.");
  EXPECT_FALSE(rec->got->TryRecv().value);
}

TEST_F(TagRate, DefaultBlockerSwitchesTaggingOff) {
  ::zr::testing::LogLines log(log::INFO);
  auto rec = std::make_shared<Recorder>();
  auto q = std::make_unique<EventQueue>(rec);
  std::vector<std::pair<std::string, int>> names = {{"req", 120}};
  for (int i = 0; i < 30; i++) names.push_back({"n" + std::to_string(i), 1});
  EXPECT_TRUE(handleHighTagRate(Families(names), defaultTagBlocker(set_), set_, q.get(), clock_));
  EXPECT_TRUE(set_.disableTagging);
  EXPECT_TRUE(log.Has("[WARN] cannot blacklist individual tags [\"req\"]; disabling tag metrics"));
  Drain(*q);
  auto e = rec->got->TryRecv().value;
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Level, "warn") << "no info event once tagging is off";
  EXPECT_FALSE(rec->got->TryRecv().value);
}

TEST_F(TagRate, FailedAndStalledPostsNeverWait) {
  ::zr::testing::LogLines log(log::INFO);
  {
    auto rec = std::make_shared<Recorder>();
    rec->fail = true;
    auto q = std::make_unique<EventQueue>(rec);
    q->Post(Msg("m1"));
    Drain(*q);
  }
  EXPECT_TRUE(log.Has("[WARN] Failed to send high distinct tag rate event [m1]: boom"));

  auto rec = std::make_shared<Recorder>();
  rec->stall = true;
  auto q = std::make_unique<EventQueue>(rec);
  log.Clear();
  // One is taken by the stalled poster, 64 wait in the queue, the rest are refused at once.
  for (int i = 0; i < 80; i++) q->Post(Msg("e" + std::to_string(i)));
  EXPECT_TRUE(log.Has("[WARN] Failed to send high distinct tag rate event [e79]: event queue full"));
  rec->release.Close();
  Drain(*q);
  int posted = 0;
  while (rec->got->TryRecv().value) posted++;
  EXPECT_GE(posted, 64);
  EXPECT_LE(posted, 65);
}

// The service's poster, telling how each post ended ("ok" or its error), and when the client it
// wraps is gone.
class Watched final : public EventPoster {
 public:
  explicit Watched(std::shared_ptr<EventPoster> inner) : inner_(std::move(inner)) {}
  Status Create(const ServiceEvent& e) override {
    Status st = inner_->Create(e);
    ended->Send(st ? "ok" : st.error().Text());
    return st;
  }
  // Closed after the wrapped client (and its TLS state) has been freed.
  platform::chan::Signal Gone() const { return gone_.signal; }
  std::shared_ptr<platform::chan::Chan<std::string>> ended = platform::chan::Make<std::string>(16);

 private:
  struct Closer {
    platform::chan::Signal signal;
    ~Closer() { signal.Close(); }
  };
  Closer gone_;  // first member: destroyed last
  std::shared_ptr<EventPoster> inner_;
};

// The service holds the event post unanswered: the loop still sends every second's sample, and the
// post ends only when the service goes away.
TEST_F(TagRate, StalledServiceLeavesTheSamplesOnTime) {
  api_client::testing::Service svc;
  ASSERT_TRUE(svc.Ok());
  svc.Fake().Script({{"announce", true}, {"rules", {{{"path", ""}, {"stall", "headers"}}}}});
  auto events = platform::chan::Make<proto::query::QueryEventPtr>(0);  // a Send returns once the loop has it
  auto stats = platform::chan::Make<core::telemetry::Sample>(400);
  auto tick = platform::chan::Make<platform::clock::Time>(1);
  auto blocked = platform::chan::Make<std::string>(16);
  auto poster = std::make_shared<Watched>(ClientPoster(api_client::NewClient("tok-123")));
  std::thread loop([&] {
    SampleMetricsWith(
        set_, events, stats, tick, nullptr, [&](const std::string& n) { blocked->Send(n); }, nullptr, poster, nullptr,
        clock_);
  });
  // 150 new values of one name a second, until the detector blocks the name.
  int serial = 0;
  auto second = [&] {
    for (int i = 0; i < 150; i++) {
      auto e = std::make_shared<testing::FakeEvent>();
      e->tags = {{"req", "v" + std::to_string(serial++)}};
      events->Send(std::move(e));
    }
    clock_.Advance(1s);
    tick->Send(clock_.Now());
    auto s = stats->Recv();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->Timestamp.v, core::ts::FromTime(clock_.Now()).v);
  };
  for (int i = 0; i < 3600 && !blocked->Len(); i++) second();
  ASSERT_EQ(blocked->TryRecv().value, "req");
  auto posted = svc.Fake().NextAnnounced(std::chrono::seconds(120));
  ASSERT_TRUE(posted);
  EXPECT_TRUE(posted->starts_with("POST ") && posted->ends_with("/events")) << *posted;
  // The post is held; the following seconds are served all the same.
  for (int i = 0; i < 5; i++) second();
  EXPECT_EQ(poster->ended->Len(), 0u) << "the post has ended: the loop waited for it";
  svc.Fake().Stop();
  auto how = poster->ended->Recv();
  ASSERT_TRUE(how);
  EXPECT_NE(*how, "ok");
  tick->Close();
  loop.join();
  // The poster task lets go of the client once the loop's queue is closed; a client still being
  // freed when the process exits would show as leaked.
  const platform::chan::Signal gone = poster->Gone();
  poster.reset();
  gone.Wait();
}
}  // namespace
}  // namespace zr::agents::dbagent
