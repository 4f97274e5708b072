#include "agents/queryagent/sample_metrics.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "agents/dbagent/settings.h"
#include "agents/proto/mongo/digestlevel/digestlevel.h"
#include "agents/proto/mysql/digestlevel/digestlevel.h"
#include "agents/proto/pgsql/digestlevel/digestlevel.h"
#include "agents/proto/pgsql/settings.h"
#include "agents/proto/pgsql/testing_decoder.h"
#include "agents/proto/redis/digestlevel/digestlevel.h"
#include "core/digest/redis/redis.h"
#include "platform/task/task.h"
#include "testing/chan_wait.h"
#include "testing/log_lines.h"

namespace zr::agents::queryagent {
namespace {

using namespace std::chrono_literals;
using core::telemetry::Sample;
using platform::chan::Make;
using platform::clock::FakeClock;
using zr::testing::RecvGuarded;

// Records every event; each post waits at the gate until it is opened, or fails when told to.
class RecordingPoster final : public dbagent::EventPoster {
 public:
  Status Create(const dbagent::ServiceEvent& e) override {
    gate_.wait();
    events->Send(e);
    if (fail) return Err("boom");
    return {};
  }
  void Open() {
    std::call_once(opened_, [this] { open_.set_value(); });
  }

  bool fail = false;
  std::shared_ptr<platform::chan::Chan<dbagent::ServiceEvent>> events = Make<dbagent::ServiceEvent>(100);

 private:
  std::once_flag opened_;
  std::promise<void> open_;
  std::shared_future<void> gate_ = open_.get_future().share();
};

// The digest a fresh connection's decoder gives a simple query and a prepared one.
std::vector<std::string> DecodedDigests(const std::string& sql) {
  using namespace proto::pgsql::fixtures;
  Conn c;
  c.login();
  c.request(T(10), cat({query(sql), parse("s1", sql)}));
  c.response(T(20), cat({complete("SELECT 1"), ready(), parseComplete()}));
  c.reset();
  std::vector<std::string> out;
  for (const auto& e : c.events()) out.push_back(std::string(e->Digest()));
  return out;
}

class TrackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dbagent::AgentMetricName = "zr_pgsql_query";
    dbagent::MaxAvgDigestRate = 10;
    dbagent::AutolimitDigestRate = true;
    proto::pgsql::digestlevel::Level().Reset();
  }
  void TearDown() override {
    if (task_.Joinable()) Stop();
    SetUp();
  }
  void Start(bool dry) {
    task_ = platform::task::Go("TrackSamplesDigests",
                               [this, dry] { TrackSamplesDigests(poster_, states_, tick_, stats_, 7, dry, clock_); });
  }
  // One second of n code-6 states, then its tick; the tick's sample unless dry. The clock moves
  // on only once the tick was taken, so every state was counted at this second.
  std::optional<Sample> Second(int n, bool dry = false) {
    for (int i = 0; i < n; i++) states_->Send(DigestQueued);
    tick_->Send(clock_.Now());
    std::optional<Sample> s;
    if (!dry) s = RecvGuarded(stats_);
    // Under dry-run the next rendezvous is the sync point: a state taken after the tick's step.
    if (dry) states_->Send(SampleSent);
    clock_.Advance(1s);
    return s;
  }
  void Stop() {
    poster_->Open();
    states_->Close();
    task_.Join();
  }
  static std::optional<double> P(const Sample& s, const std::string& suffix, uint8_t kind = 'g') {
    auto it = s.Points.find("agents.zr_pgsql_query" + suffix);
    if (it == s.Points.end()) return std::nullopt;
    EXPECT_EQ(it->second.Type, kind) << suffix;
    return it->second.Value;
  }

  FakeClock clock_;
  std::shared_ptr<RecordingPoster> poster_ = std::make_shared<RecordingPoster>();
  StateChan states_ = Make<SampleDigestState>(0);
  dbagent::TickChan tick_ = Make<platform::clock::Time>(0);
  dbagent::StatsChan stats_ = Make<Sample>(10);
  platform::task::Task task_;
};

// 20 new digests a second against 10: 0 until the first bucket closes, 9 until the rate counts
// high, then one raise and one event, however long the rate stays high. The events service
// stalls throughout, and no sample waits for it.
TEST_F(TrackTest, HighDigestRateRaisesTheLevelOnce) {
  const std::string sql = "SELECT id, name, email FROM users WHERE id = 1";
  EXPECT_EQ(DecodedDigests(sql), (std::vector<std::string>{"select id, name, email from users where id=?",
                                                           "select id, name, email from users where id=?"}));
  Start(false);
  std::vector<double> avg;
  std::vector<int> high;
  for (int i = 0; i < 900; i++) {
    auto s = Second(20);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->Host, 7u);
    EXPECT_EQ(s->Timestamp, core::ts::FromTime(clock_.Now() - 1s));
    EXPECT_EQ(P(*s, ".digests_sent.tput", 'd'), 20.0 * (i + 1));
    avg.push_back(P(*s, ".digests.avg_tput").value_or(-1));
    if (P(*s, ".digests.high_rate") == 1) high.push_back(i);
  }
  ASSERT_FALSE(high.empty());
  const int k = high[0];
  // The first state came at 0 s, the fourth bucket change at 360 s, seen by the tick after it.
  EXPECT_EQ(k, 360);
  EXPECT_EQ(avg[0], 0);
  std::size_t firstNine = 0;
  while (firstNine < avg.size() && avg[firstNine] == 0) firstNine++;
  EXPECT_GE(firstNine, 89u);
  for (int i = static_cast<int>(firstNine); i < k; i++) EXPECT_EQ(avg[i], 9) << i;
  EXPECT_EQ(avg[k + 1], 0);
  EXPECT_EQ(proto::pgsql::digestlevel::Level().Step(), 1u);
  // The rate built up again and stayed high without a second raise.
  EXPECT_GT(high.size(), 1u);
  Stop();
  auto e = RecvGuarded(poster_->events);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Type, "High Distinct Query Rate");
  EXPECT_EQ(e->Metric, "agents.zr_pgsql_query.digests.avg_tput");
  EXPECT_EQ(e->Level, "warn");
  EXPECT_EQ(e->Host, 7u);
  EXPECT_EQ(e->UUID.size(), 32u);
  EXPECT_EQ(e->Message.rfind("High distinct query rate detected at ~", 0), 0u) << e->Message;
  EXPECT_EQ(poster_->events->Len(), 0u);
  EXPECT_EQ(DecodedDigests(sql), (std::vector<std::string>{"select <columns> from users where id=?",
                                                           "select <columns> from users where id=?"}));
}

TEST_F(TrackTest, AutolimitOffDryRunAndFailedPosts) {
  struct Case {
    bool autolimit, dry, fail;
    std::size_t step, events;
    const char* warning;
  } cases[] = {
      {false, false, false, 0, 0, nullptr},
      {true, true, false, 1, 1, nullptr},
      {true, false, true, 1, 1, "Failed to send high distinct query rate event:boom"},
  };
  for (const Case& c : cases) {
    SetUp();
    zr::testing::LogLines logs(log::INFO);
    dbagent::AutolimitDigestRate = c.autolimit;
    poster_ = std::make_shared<RecordingPoster>();
    poster_->fail = c.fail;
    poster_->Open();
    states_ = Make<SampleDigestState>(0);
    Start(c.dry);
    int highs = 0;
    for (int i = 0; i < 400; i++) {
      auto s = Second(20, c.dry);
      if (s && P(*s, ".digests.high_rate")) highs++;
    }
    Stop();
    EXPECT_EQ(proto::pgsql::digestlevel::Level().Step(), c.step);
    EXPECT_EQ(poster_->events->Len(), c.events);
    EXPECT_EQ(stats_->Len(), 0u);
    // Without the raise the detector is never replaced: every tick from the first high one.
    if (!c.autolimit) {
      EXPECT_EQ(highs, 40);
    }
    auto warns = logs.Texts("WARN");
    if (c.warning) {
      ASSERT_EQ(warns.size(), 1u);
      EXPECT_EQ(warns[0], c.warning);
      EXPECT_TRUE(logs.Has("High distinct query rate detected at ~"));
    } else {
      EXPECT_TRUE(warns.empty());
    }
  }
}

TEST_F(TrackTest, CountsEachCodeAndWarnsOfUnknownOnes) {
  for (bool closeTick : {false, true}) {
    SetUp();
    zr::testing::LogLines logs(log::INFO);
    states_ = Make<SampleDigestState>(0);
    tick_ = Make<platform::clock::Time>(0);
    Start(false);
    for (SampleDigestState s : {0, 1, 2, 3, 4, 5, 6, 7, 7, 8, 200}) states_->Send(s);
    clock_.Advance(1s);
    tick_->Send(clock_.Now());
    auto s = RecvGuarded(stats_);
    ASSERT_TRUE(s);
    const char* suffixes[] = {".samples_sent.tput",      ".samples_failedsend.tput",  ".samples_audit.tput",
                              ".samples_important.tput", ".samples_ratelimited.tput", ".samples_dropped.tput",
                              ".digests_sent.tput",      ".digests_discarded.tput"};
    for (const char* x : suffixes) EXPECT_EQ(P(*s, x, 'd'), std::string(x) == ".digests_discarded.tput" ? 2 : 1) << x;
    EXPECT_EQ(P(*s, ".digests.avg_tput"), 0);
    EXPECT_FALSE(P(*s, ".digests.high_rate"));
    EXPECT_EQ(s->Points.size(), 9u);
    EXPECT_EQ(logs.Texts("WARN"), (std::vector<std::string>{"Unknown Sample status sent to TrackSamplesDigests 8",
                                                            "Unknown Sample status sent to TrackSamplesDigests 200"}));
    poster_->Open();
    (closeTick ? tick_->Close() : states_->Close());
    task_.Join();
    poster_ = std::make_shared<RecordingPoster>();
  }
}

// Each protocol's level: its steps, what each applies, and Reset back to step 0.
TEST(DigestLevelTest, StepsAndAppliedValuesPerProtocol) {
  namespace mongo = proto::mongo::digestlevel;
  struct Case {
    const char* name;
    int steps;
    std::function<std::vector<uint32_t>()> applied;
  } cases[] = {
      {"zr_pgsql_query", 1, [] { return std::vector<uint32_t>{proto::pgsql::DigestLevelFlags.load()}; }},
      {"zr_mysql_query", 1, [] { return std::vector<uint32_t>{proto::mysql::digestlevel::LevelFlags.load()}; }},
      {"zr_redis_query", 1, [] { return std::vector<uint32_t>{core::digest::redis::redisDigestFlags.load()}; }},
      {"zr_mongo_query", 2,
       [] {
         return std::vector<uint32_t>{static_cast<uint32_t>(mongo::Level().Step()), mongo::Level().Sort(),
                                      mongo::Level().Strip()};
       }},
  };
  const std::map<std::string, std::vector<std::vector<uint32_t>>> want = {
      {"zr_pgsql_query", {{0}, {0x2A0}}},
      {"zr_mysql_query", {{0}, {0x2A0}}},
      {"zr_redis_query", {{1}, {4}}},
      {"zr_mongo_query", {{0, 2, 2}, {1, 3, 2}, {2, 3, 3}}},
  };
  for (const Case& c : cases) {
    auto level = LevelOf(c.name);
    ASSERT_TRUE(level) << c.name;
    level->Reset();
    const auto& w = want.at(c.name);
    EXPECT_EQ(c.applied(), w[0]) << c.name;
    for (int i = 1; i <= c.steps; i++) {
      EXPECT_TRUE(level->Increase()) << c.name;
      EXPECT_EQ(c.applied(), w[static_cast<std::size_t>(i)]) << c.name;
    }
    EXPECT_FALSE(level->Increase()) << c.name;
    EXPECT_EQ(c.applied(), w.back()) << c.name;
    level->Reset();
    EXPECT_EQ(c.applied(), w[0]) << c.name;
  }
  EXPECT_FALSE(LevelOf("zr_other_query"));
  // Settings between the steps give the first step that covers them.
  mongo::Level().SetLevels(3, 1);
  EXPECT_EQ(mongo::Level().Step(), 1);
  mongo::Level().SetLevels(4, 0);
  EXPECT_EQ(mongo::Level().Step(), 3);
  mongo::Level().Reset();
}

}  // namespace
}  // namespace zr::agents::queryagent
