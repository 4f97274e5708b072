/*
 * Exercises the agent's own-metric loops: digest tracking with its rate-driven level raise and
 * service event, each protocol's digest level, and the capture-side loops for sniffer connection
 * events, decoder losses, device capture statistics, login events and connection response times.
 * Each loop runs on a task or thread of its own. Its tick channel has no buffer, so a tick sent is
 * a tick taken, and the test then reads the one sample that tick produced. Closing the ticks, or
 * the loop's input, ends the loop, and the join that follows proves it returned. RecordingPoster's
 * gate holds event posts back, which shows that samples never wait for the events service.
 */
#include "agents/queryagent/sample_metrics.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agents/dbagent/settings.h"
#include "agents/proto/mongo/digestlevel/digestlevel.h"
#include "agents/proto/mysql/digestlevel/digestlevel.h"
#include "agents/proto/pgsql/digestlevel/digestlevel.h"
#include "agents/proto/pgsql/settings.h"
#include "agents/proto/pgsql/testing_decoder.h"
#include "agents/proto/redis/digestlevel/digestlevel.h"
#include "agents/proto/tcp/sniffer/testing_source.h"
#include "core/digest/redis/redis.h"
#include "platform/io/io.h"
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
  // Blocks until Open releases the shared gate. It records the event before it reports failure, so
  // a failed post is still counted in events.
  Status Create(const dbagent::ServiceEvent& e) override {
    gate_.wait();
    events->Send(e);
    if (fail) return Err("boom");
    return {};
  }
  void Open() {
    // call_once is needed because a promise can be satisfied only once, and both tests and Stop
    // call Open.
    std::call_once(opened_, [this] { open_.set_value(); });
  }

  bool fail = false;
  std::shared_ptr<platform::chan::Chan<dbagent::ServiceEvent>> events = Make<dbagent::ServiceEvent>(100);

 private:
  std::once_flag opened_;
  std::promise<void> open_;
  // A shared future lets several posts wait on the same gate and all pass once it opens.
  std::shared_future<void> gate_ = open_.get_future().share();
};

// The digest a fresh connection's decoder on runtime gives a simple query and a prepared one.
std::vector<std::string> DecodedDigests(const std::string& sql,
                                        std::shared_ptr<const proto::pgsql::DecoderRuntime> runtime) {
  using namespace proto::pgsql::fixtures;
  // A fresh connection on the given runtime, so the digest reflects whatever level was last
  // applied to that runtime. It sends one simple query and one Parse of the same SQL, which gives
  // two digests.
  Conn c({}, std::move(runtime));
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
    set_ = OwnMetricsSettings{};
    set_.hostID = 7;
    set_.agentMetricName = "zr_pgsql_query";
    runtime_ = std::make_shared<proto::pgsql::DecoderRuntime>();
    set_.digestLevel = LevelOf(set_.agentMetricName, runtime_);
  }
  void TearDown() override {
    if (task_.Joinable()) Stop();
  }
  // The level's step, as the flags it applied to the decoders' runtime show it.
  std::size_t Step() const { return runtime_->DigestLevelFlags() == proto::pgsql::digestlevel::kStripColumns ? 1 : 0; }
  // The runtime the pgsql level writes its flags to. Step reads it back, and DecodedDigests
  // decodes with it.
  std::shared_ptr<proto::pgsql::DecoderRuntime> runtime_;
  void Start(bool dry) {
    set_.dryRun = dry;
    // The task gets a copy of set_, so the test can change set_ afterwards without touching the
    // running loop.
    task_ = platform::task::Go("TrackSamplesDigests", [this, settings = set_] {
      TrackSamplesDigests(settings, poster_, states_, tick_, stats_, clock_);
    });
  }
  // One second of n code-6 states, then its tick; the tick's sample unless dry. The clock moves
  // on only once the tick was taken, so every state was counted at this second.
  std::optional<Sample> Second(int n, bool dry = false) {
    // states_ has no buffer, so each Send returns only after the loop has taken the state. All n
    // states are therefore counted in the current second, before the tick.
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
  // Returns nullopt when the point is absent, so a point missing from a sample differs from one
  // holding 0. It also checks the point's type: 'g' by default, 'd' for the cumulative counters.
  static std::optional<double> P(const Sample& s, const std::string& suffix, uint8_t kind = 'g') {
    auto it = s.Points.find("agents.zr_pgsql_query" + suffix);
    if (it == s.Points.end()) return std::nullopt;
    EXPECT_EQ(it->second.Type, kind) << suffix;
    return it->second.Value;
  }

  OwnMetricsSettings set_;
  FakeClock clock_;
  std::shared_ptr<RecordingPoster> poster_ = std::make_shared<RecordingPoster>();
  // states_ and tick_ have no buffer, so every hand-over is a rendezvous. stats_ holds 10 samples,
  // so the loop can send before the test reads.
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
  EXPECT_EQ(DecodedDigests(sql, runtime_), (std::vector<std::string>{"select id, name, email from users where id=?",
                                                                     "select id, name, email from users where id=?"}));
  // The poster is never opened until Stop, so the event post stays blocked for all 900 seconds
  // while samples keep arriving.
  Start(false);
  std::vector<double> avg;
  std::vector<int> high;
  for (int i = 0; i < 900; i++) {
    auto s = Second(20);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->Host, 7u);
    // The sample carries the tick's time. The clock has already moved on one second when Second
    // returns, hence the subtraction.
    EXPECT_EQ(s->Timestamp, core::ts::FromTime(clock_.Now() - 1s));
    // digests_sent is cumulative: 20 after the first second, 40 after the second, and 18000 after
    // the 900th.
    EXPECT_EQ(P(*s, ".digests_sent.tput", 'd'), 20.0 * (i + 1));
    avg.push_back(P(*s, ".digests.avg_tput").value_or(-1));
    // Comparing an optional to 1 is true only when the high_rate point is present and equals 1.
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
  // The raise replaces the detector, so the average restarts from 0 on the tick after the first
  // high one.
  EXPECT_EQ(avg[k + 1], 0);
  EXPECT_EQ(Step(), 1u);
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
  EXPECT_EQ(DecodedDigests(sql, runtime_), (std::vector<std::string>{"select <columns> from users where id=?",
                                                                     "select <columns> from users where id=?"}));
}

// Autolimit off gives no raise and no event. Dry-run still raises and posts but sends no samples.
// A failing post still raises, and the failure is logged as a warning.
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
    // Resets set_, the runtime and its level for each case, so one case's raise does not carry
    // into the next.
    SetUp();
    zr::testing::LogLines logs(log::INFO);
    set_.autolimitDigestRate = c.autolimit;
    poster_ = std::make_shared<RecordingPoster>();
    poster_->fail = c.fail;
    // Opened up front, so posts complete at once and each case's event count is final by Stop.
    poster_->Open();
    // The previous case's Stop closed states_, so a new channel is needed. tick_ stays open across
    // cases and is reused.
    states_ = Make<SampleDigestState>(0);
    Start(c.dry);
    int highs = 0;
    for (int i = 0; i < 400; i++) {
      auto s = Second(20, c.dry);
      // The high_rate point appears only on high ticks, so its presence is what gets counted.
      // Under dry-run s is empty and nothing is counted.
      if (s && P(*s, ".digests.high_rate")) highs++;
    }
    Stop();
    EXPECT_EQ(Step(), c.step);
    EXPECT_EQ(poster_->events->Len(), c.events);
    // No sample is left unread: dry-run sent none, and otherwise every tick's sample was taken by
    // Second.
    EXPECT_EQ(stats_->Len(), 0u);
    // Without the raise the detector is never replaced: every tick from the first high one.
    if (!c.autolimit) {
      // From tick 360 through tick 399, every tick is high: 40 ticks.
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

// Codes handed over one at a time, and codes already queued when the task starts, which it takes
// together.
TEST_F(TrackTest, CountsEachCodeAndWarnsOfUnknownOnes) {
  // Each combination of how the loop ends (tick or states closed) and how the codes arrive (one at
  // a time or queued before Start).
  for (const auto& [closeTick, queued] : {std::pair{false, false}, {true, false}, {false, true}, {true, true}}) {
    SCOPED_TRACE(::testing::Message() << "closeTick=" << closeTick << " queued=" << queued);
    SetUp();
    zr::testing::LogLines logs(log::INFO);
    // 16 slots hold all 11 codes before the task starts. With 0 slots, each code is a rendezvous
    // with the running task.
    states_ = Make<SampleDigestState>(queued ? 16 : 0);
    tick_ = Make<platform::clock::Time>(0);
    // Codes 0 to 7 each feed one counter, and 7 arrives twice. Codes 8 and 200 are unknown: they
    // are only warned about and feed no counter.
    const std::vector<SampleDigestState> codes = {0, 1, 2, 3, 4, 5, 6, 7, 7, 8, 200};
    if (queued) {
      for (SampleDigestState s : codes) states_->Send(s);
      Start(false);
    } else {
      Start(false);
      for (SampleDigestState s : codes) states_->Send(s);
    }
    clock_.Advance(1s);
    tick_->Send(clock_.Now());
    auto s = RecvGuarded(stats_);
    ASSERT_TRUE(s);
    const char* suffixes[] = {".samples_sent.tput",      ".samples_failedsend.tput",  ".samples_audit.tput",
                              ".samples_important.tput", ".samples_ratelimited.tput", ".samples_dropped.tput",
                              ".digests_sent.tput",      ".digests_discarded.tput"};
    // Each counter reads 1 except digests_discarded, which reads 2 from the two code-7 states.
    for (const char* x : suffixes) EXPECT_EQ(P(*s, x, 'd'), std::string(x) == ".digests_discarded.tput" ? 2 : 1) << x;
    // After one second no bucket has closed yet, so the average is still 0.
    EXPECT_EQ(P(*s, ".digests.avg_tput"), 0);
    EXPECT_FALSE(P(*s, ".digests.high_rate"));
    // Nine points: the eight counters plus avg_tput. There is no high_rate point, because the rate
    // is not high.
    EXPECT_EQ(s->Points.size(), 9u);
    EXPECT_EQ(logs.Texts("WARN"), (std::vector<std::string>{"Unknown Sample status sent to TrackSamplesDigests 8",
                                                            "Unknown Sample status sent to TrackSamplesDigests 200"}));
    // Opened before the loop ends, so no event post is left waiting at the gate.
    poster_->Open();
    (closeTick ? tick_->Close() : states_->Close());
    task_.Join();
    // A fresh poster for the next combination. Its gate starts closed again.
    poster_ = std::make_shared<RecordingPoster>();
  }
}

// Each protocol's level: its steps, what each applies, and Reset back to step 0.
TEST(DigestLevelTest, StepsAndAppliedValuesPerProtocol) {
  namespace mongo = proto::mongo::digestlevel;
  auto pgsql = std::make_shared<proto::pgsql::DecoderRuntime>();
  struct Case {
    const char* name;
    int steps;
    std::function<std::vector<uint32_t>()> applied;
  } cases[] = {
      {"zr_pgsql_query", 1, [&] { return std::vector<uint32_t>{pgsql->DigestLevelFlags()}; }},
      {"zr_mysql_query", 1, [] { return std::vector<uint32_t>{proto::mysql::digestlevel::LevelFlags.load()}; }},
      {"zr_redis_query", 1, [] { return std::vector<uint32_t>{core::digest::redis::redisDigestFlags.load()}; }},
      {"zr_mongo_query", 2,
       [] {
         return std::vector<uint32_t>{static_cast<uint32_t>(mongo::Level().Step()), mongo::Level().Sort(),
                                      mongo::Level().Strip()};
       }},
  };
  // For each protocol, w[i] is what is applied after i increases from Reset, and the last entry is
  // the highest step. Mongo applies three values: step, sort and strip.
  const std::map<std::string, std::vector<std::vector<uint32_t>>> want = {
      {"zr_pgsql_query", {{0}, {0x2A0}}},
      {"zr_mysql_query", {{0}, {0x2A0}}},
      {"zr_redis_query", {{1}, {4}}},
      {"zr_mongo_query", {{0, 2, 2}, {1, 3, 2}, {2, 3, 3}}},
  };
  for (const Case& c : cases) {
    auto level = LevelOf(c.name, pgsql);
    ASSERT_TRUE(level) << c.name;
    level->Reset();
    const auto& w = want.at(c.name);
    EXPECT_EQ(c.applied(), w[0]) << c.name;
    for (int i = 1; i <= c.steps; i++) {
      EXPECT_TRUE(level->Increase()) << c.name;
      EXPECT_EQ(c.applied(), w[static_cast<std::size_t>(i)]) << c.name;
    }
    // At the top step Increase returns false, and the applied values stay those of the top step.
    EXPECT_FALSE(level->Increase()) << c.name;
    EXPECT_EQ(c.applied(), w.back()) << c.name;
    level->Reset();
    EXPECT_EQ(c.applied(), w[0]) << c.name;
  }
  // A name outside the four known ones has no level.
  EXPECT_FALSE(LevelOf("zr_other_query", pgsql));
  EXPECT_FALSE(LevelOf("zr_pgsql_query")) << "no decoders to apply it to";
  // Settings between the steps give the first step that covers them.
  mongo::Level().SetLevels(3, 1);
  EXPECT_EQ(mongo::Level().Step(), 1);
  mongo::Level().SetLevels(4, 0);
  EXPECT_EQ(mongo::Level().Step(), 3);
  // The mongo level is read through mongo::Level() on every call, so it is put back to step 0 for
  // any later reader.
  mongo::Level().Reset();
}

using namespace std::chrono_literals;
namespace chan = platform::chan;
namespace sniffer = proto::tcp::sniffer;
using core::telemetry::Sample;
using proto::pcap::stat::Stat;
using Points = std::map<std::string, std::pair<double, char>>;

// Copies a sample's points into a map of name to (value, type char), so whole samples compare with
// ==.
Points Flat(const Sample& s) {
  Points p;
  for (const auto& [name, sp] : s.Points) p[std::string(name)] = {sp.Value, static_cast<char>(sp.Type)};
  return p;
}

// A time sec seconds after the clock's epoch. The loops report it back as Timestamp.v == sec (for
// example 100 for At(100)).
platform::clock::Time At(int64_t sec) { return platform::clock::Time(std::chrono::seconds(sec)); }

// A loop on a task of its own with its tick and stats channels.
struct Loop {
  // No buffer, so ticks->Send returns once the loop took the tick, and a later Recv gets that
  // tick's sample.
  TickChan ticks = chan::Make<platform::clock::Time>(0);
  StatsChan stats = chan::Make<Sample>(16);
  std::thread task;
  // One tick; the sample it gave.
  Sample Tick(int64_t sec) {
    EXPECT_TRUE(ticks->Send(At(sec)));
    auto s = stats->Recv();
    EXPECT_TRUE(s.has_value());
    return s ? std::move(*s) : Sample{};
  }
  // Ends the loop; true when nothing else was sent.
  bool End() {
    ticks->Close();
    task.join();
    // True when the loop sent nothing beyond the samples already read.
    return stats->Len() == 0;
  }
};

TEST(SampleSnifferEventsTest, CountsCodesAndTrackedConnections) {
  OwnMetricsSettings settings;
  settings.hostID = 42;
  settings.agentMetricName = "zr_pgsql_query";
  const std::string p = "agents.zr_pgsql_query.connections.";
  const std::vector<std::string> names = {"open.syn.tput",   "open.nosyn.tput",    "open.hint.tput",
                                          "close.fin.tput",  "close.rst.tput",     "close.lru.tput",
                                          "close.hint.tput", "close.decoder.tput", "encrypted.tput"};
  struct Case {
    std::vector<uint8_t> codes;
    std::map<std::string, double> nonzero;  // every other counter 0
    double tracked;
  };
  // Tracked is cumulative opens minus cumulative closes, floored at 0. {1,2,3,5} gives 3−1=2,
  // {1,1,1,4} gives 3−1=2, and {4,6,7,8,1} gives max(0, 1−4)=0. Code 9 counts as encrypted only,
  // and codes 0, 10 and 255 change nothing.
  const Case cases[] = {
      {{1, 2, 3, 5}, {{"open.syn.tput", 1}, {"open.nosyn.tput", 1}, {"open.hint.tput", 1}, {"close.rst.tput", 1}}, 2},
      {{9}, {{"encrypted.tput", 1}}, 0},
      {{0, 10, 255}, {}, 0},
      // Closes of connections opened before the loop began: never below 0.
      {{4, 6, 7, 8, 1},
       {{"close.fin.tput", 1},
        {"close.lru.tput", 1},
        {"close.hint.tput", 1},
        {"close.decoder.tput", 1},
        {"open.syn.tput", 1}},
       0},
      {{1, 1, 1, 4}, {{"open.syn.tput", 3}, {"close.fin.tput", 1}}, 2},
  };
  for (const Case& c : cases) {
    for (bool dry : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "codes " << ::testing::PrintToString(c.codes) << " dry " << dry);
      Loop l;
      // Each send completes only when the loop takes the event, so every code is counted before
      // the tick.
      auto events = chan::Make<sniffer::ConnectionState>(0);  // each event is taken before the next send
      settings.dryRun = dry;
      l.task = std::thread([&] { SampleSnifferEvents(settings, events, l.ticks, l.stats); });
      for (uint8_t code : c.codes) ASSERT_TRUE(events->Send(static_cast<sniffer::ConnectionState>(code)));
      // Under dry-run the tick is taken but no sample is sent; End confirms stats stayed empty.
      if (dry) {
        ASSERT_TRUE(l.ticks->Send(At(100)));
        EXPECT_TRUE(l.End());
        continue;
      }
      Sample s = l.Tick(100);
      EXPECT_EQ(s.Host, 42u);
      EXPECT_EQ(s.Timestamp.v, 100u);
      Points want;
      // Every one of the nine counters is present, as 0 when its code never came.
      for (const auto& n : names) want[p + n] = {c.nonzero.count(n) ? c.nonzero.at(n) : 0, 'd'};
      want[p + "tracked.count"] = {c.tracked, 'g'};
      // The connection points (the decoder's losses, process-wide, are another test's).
      auto connections = [&](const Sample& smp) {
        Points out;
        for (const auto& [k, v] : Flat(smp))
          if (k.rfind(p, 0) == 0) out[k] = v;
        return out;
      };
      EXPECT_EQ(connections(s), want);
      // Counters are cumulative: a second tick repeats them.
      EXPECT_EQ(connections(l.Tick(101)), want);
      EXPECT_TRUE(l.End());
    }
  }
}

// The value of one decoder-loss point at a tick (0 when the point is absent: no such loss yet).
double DecoderLossPoint(const std::string& reason) {
  Loop l;
  auto events = chan::Make<sniffer::ConnectionState>(0);
  const OwnMetricsSettings settings{.hostID = 1, .agentMetricName = "zr_pgsql_query"};
  l.task = std::thread([&] { SampleSnifferEvents(settings, events, l.ticks, l.stats); });
  const Points got = Flat(l.Tick(1));
  EXPECT_TRUE(l.End());
  const auto it = got.find("agents.zr_pgsql_query.decoder." + reason + ".tput");
  if (it == got.end()) return 0;
  EXPECT_EQ(it->second.second, 'd') << reason;
  return it->second.first;
}

TEST(SampleSnifferEventsTest, DecoderLossesByReason) {
  // Sets the process-wide agent metric name to the agent the loss point names are read under,
  // "zr_pgsql_query".
  dbagent::AgentMetricName = "zr_pgsql_query";
  using namespace proto::pgsql::fixtures;
  using proto::pgsql::kMaxPending;
  struct Case {
    const char* reason;
    std::function<void(Conn&)> run;
    double n;
  };
  const Case cases[] = {
      {"discarded_lost_sync",
       [](Conn& c) {
         c.request(T(1), cat({query("SELECT 1"), query("SELECT 2")}));
         // ParseComplete answers no Parse, so the decoder loses sync, and both pending queries are
         // counted.
         c.response(T(2), parseComplete());  // answers no Parse
       },
       2},
      {"discarded_queue_full",
       [](Conn& c) {
         // Three requests more than kMaxPending: only the three over the limit are counted.
         for (size_t i = 0; i < kMaxPending + 3; ++i) c.request(T(1), query("SELECT 1"));
       },
       3},
      {"discarded_unanswered",
       [](Conn& c) {
         c.request(T(1), cat({query("SELECT 1"), query("SELECT 2")}));
         // Clearing with two queries still pending counts both as unanswered.
         c.s.OnClear();
       },
       2},
      {"discarded_skipped",
       [](Conn& c) {
         c.request(T(1), cat({parse("", "SELECT 1/0"), bind("", "", {}, {}), execute(""), parse("", "SELECT 2"),
                              bind("", "", {}, {}), execute(""), sync()}));
         c.response(T(2), cat({error("ERROR", "22012"), ready()}));
       },
       3},
      {"truncated_response_lost",
       [](Conn& c) {
         c.request(T(1), cat({query("SELECT 1"), query("SELECT 2")}));
         c.s.OnResponse(T(2), nullptr);
       },
       2},
      {"lost_boundary_request",
       [](Conn& c) {
         const Bytes q = query("SELECT 1");
         c.request(T(1), Bytes(q.begin(), q.begin() + 3));
         c.req.clear();
         // Three bytes of a query followed by a request gap (nullptr) leaves one request whose
         // boundary is lost.
         c.s.OnRequest(T(2), nullptr);
       },
       1},
      {"lost_boundary_response",
       [](Conn& c) {
         c.request(T(1), query("SELECT 1"));
         c.response(T(2), Bytes{'D', 0, 0, 0, 1});  // a length no message has
       },
       1},
      {"resync_corrupted",
       [](Conn& c) {
         c.request(T(1), query("SELECT 1"));
         c.response(T(2), parseComplete());
         c.reset();
       },
       1},
      {"resync_request",
       [](Conn& c) {
         c.request(T(1), Bytes{'Q', 0, 0, 0, 1});
         c.reset();
       },
       1},
      {"resync_response",
       [](Conn& c) {
         c.request(T(1), query("SELECT 1"));
         c.s.OnResponse(T(2), nullptr);
         c.reset();
       },
       1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.reason);
    const double before = DecoderLossPoint(k.reason);
    // A fresh, logged-in connection for each case, so earlier cases leave no pending state behind.
    Conn c;
    c.login();
    k.run(c);
    // The difference of the two readings is this case's loss count alone, whatever other cases or
    // tests added before.
    EXPECT_EQ(DecoderLossPoint(k.reason) - before, k.n);
  }
}

// Closing the events channel ends the loop with no tick sent. Without that exit, the join would
// never return.
TEST(SampleSnifferEventsTest, ClosedEventsEndTheLoop) {
  Loop l;
  auto events = chan::Make<sniffer::ConnectionState>(0);
  OwnMetricsSettings settings;
  settings.hostID = 1;
  l.task = std::thread([&] { SampleSnifferEvents(settings, events, l.ticks, l.stats); });
  events->Close();
  l.task.join();
}

// A scripted statistics source.
struct FakeSource {
  std::vector<Result<Stat>> reads;  // one per tick, in order
  size_t next = 0;
  bool alive = true;
  PacketStatsSource Source(uint64_t factor) {
    PacketStatsSource s;
    // reads.at throws past the end, so each loop must read no more often than the script allows.
    // next shows how many reads happened.
    s.stats = [this]() -> Result<Stat> { return reads.at(next++); };
    s.global = [] { return std::pair<uint64_t, uint64_t>{1000, 3000}; };
    s.alive = [this] { return alive; };
    s.subsampleFactor = factor;
    return s;
  }
};

Stat Counts() {
  Stat st;
  st.Received = 10;
  st.Captured = 9;
  st.Dropped = 1;
  st.IfDropped = 2;
  st.ConnTracked = 3;
  return st;
}

TEST(SamplePacketStatsTest, DevicePointsHostBytesAndScaling) {
  // Device "eth0:1" appears as "eth0_1" in point names, under agents.all.libpcap.
  const std::string d = "agents.all.libpcap.eth0_1.";
  const Points base = {{d + "packets_received.tput", {10, 'd'}},
                       {d + "packets_captured.tput", {9, 'd'}},
                       {d + "packets_dropped.tput", {1, 'd'}},
                       {d + "packets_ifdropped.tput", {2, 'd'}},
                       {d + "connections_tracked.count", {3, 'g'}}};
  Stat withErrs = Counts();
  withErrs.DecodeErr = {{"short", 4}, {"invtcp4", 5}};
  withErrs.TcpDropped = {{"duplicate", 6}};
  withErrs.TcpDroppedBytes = {{"duplicate", 600}};
  Points errs = base;
  // Each decode-error reason and each reassembly-drop reason gets a point of its own, named after
  // the reason.
  errs[d + "packets_decerr_short.tput"] = {4, 'd'};
  errs[d + "packets_decerr_invtcp4.tput"] = {5, 'd'};
  errs[d + "tcp_dropped_duplicate.tput"] = {6, 'd'};
  errs[d + "tcp_dropped_bytes_duplicate.tput"] = {600, 'd'};
  struct Case {
    const char* name;
    Stat st;
    bool hostBytes, alive;
    uint64_t factor;
    Points want;
  };
  Points hostx1 = base, hostx4 = base;
  hostx1["host.status.bytes_received"] = {1000, 'd'};
  hostx1["host.status.bytes_sent"] = {3000, 'd'};
  // With factor 4 the host bytes are scaled, 1000×4=4000 and 3000×4=12000, while the packet counts
  // stay as read.
  hostx4["host.status.bytes_received"] = {4000, 'd'};
  hostx4["host.status.bytes_sent"] = {12000, 'd'};
  const Case cases[] = {
      {"no decode errors, no host bytes", Counts(), false, true, 1, base},
      {"decode errors and reassembly drops", withErrs, false, true, 1, errs},
      {"host bytes while alive", Counts(), true, true, 1, hostx1},
      {"host bytes scaled, packets not", Counts(), true, true, 4, hostx4},
      {"no host bytes while the aggregator is not alive", Counts(), true, false, 4, base},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSource f;
    f.reads = {c.st};
    f.alive = c.alive;
    Loop l;
    l.task =
        std::thread([&] { SamplePacketStats("eth0:1", f.Source(c.factor), l.ticks, l.stats, 7, c.hostBytes, false); });
    Sample s = l.Tick(50);
    EXPECT_EQ(s.Host, 7u);
    EXPECT_EQ(s.Timestamp.v, 50u);
    EXPECT_EQ(Flat(s), c.want);
    EXPECT_TRUE(l.End());
  }
}

// The reassembly's new drop reasons, through a sniffer with the real decoder, reach the device's
// points; the decoder's losses they cause reach its own.
TEST(SamplePacketStatsTest, GapAndIncompleteDropsByReason) {
  dbagent::AgentMetricName = "zr_pgsql_query";
  using namespace proto::pgsql::fixtures;
  using sniffer::fixtures::C;
  using sniffer::fixtures::S;
  auto text = [](const Bytes& b) { return std::string(b.begin(), b.end()); };
  const std::string A = "10.0.0.5:40000", B = "10.0.0.6:40000", D = "10.0.0.7:40000";
  const std::string q = text(query("SELECT 1"));
  const std::string head = text(cat({rowDesc({"a"}), dataRow({"1"})}));
  const std::string lost = text(dataRow({"2"}));
  const std::string tail = text(cat({complete("SELECT 2"), ready()}));
  // The client's sequence number right after the query, which the server's segments acknowledge.
  const uint32_t req = 100 + uint32_t(q.size());
  // The server's sequence number after the head and the missing `lost` segment. The tail starts
  // there, leaving a gap the size of `lost`.
  const uint32_t tailSeq = 7 + uint32_t(head.size() + lost.size());
  const uint32_t end = tailSeq + uint32_t(tail.size());
  // A: the capture misses one server segment, which the client acknowledges; B: a request cut by
  // the connection's end inside its first message.
  std::vector<sniffer::fixtures::Pkt> pkts = {C(A, 100, 7, q), S(A, 7, req, head), S(A, tailSeq, req, tail)};
  // The client acknowledges up to end, past the gap, so the missing server bytes count as a gap
  // drop.
  for (int i = 0; i < 8; i++) pkts.push_back(C(A, req, end, "", proto::pcap::pkt::kFlagACK));
  pkts.push_back(C(B, 100, 7, q.substr(0, 5)));
  pkts.push_back(C(B, 105, 7, "", proto::pcap::pkt::kFlagRST | proto::pcap::pkt::kFlagACK));
  // D's full query is the last packet, so the hook on it runs after A's and B's packets were
  // handled.
  pkts.push_back(C(D, 100, 7, q));
  const double before[] = {DecoderLossPoint("lost_boundary_response"), DecoderLossPoint("truncated_response_lost"),
                           DecoderLossPoint("lost_boundary_request")};
  sniffer::fixtures::Rig rig(pkts);
  rig.sniffer->handlerFactory = proto::pgsql::NewConnectionHandlerFactory(std::make_shared<proto::pgsql::VectorSink>());
  std::optional<Stat> seen;
  // The statistics are read from inside the run, at the last packet.
  rig.source->hooks[pkts.size() - 1] = [&] { seen = *rig.sniffer->GetPacketStats(); };
  ASSERT_TRUE(rig.sniffer->Run(10).has_value());
  ASSERT_TRUE(seen.has_value());

  FakeSource f;
  f.reads = {*seen};
  Loop l;
  l.task = std::thread([&] { SamplePacketStats("lo", f.Source(1), l.ticks, l.stats, 7, false, false); });
  const Points got = Flat(l.Tick(1));
  EXPECT_TRUE(l.End());
  const std::string d = "agents.all.libpcap.lo.";
  EXPECT_EQ(got.at(d + "tcp_dropped_gap.tput"), (std::pair<double, char>{1, 'd'}));
  EXPECT_EQ(got.at(d + "tcp_dropped_bytes_gap.tput"), (std::pair<double, char>{double(lost.size()), 'd'}));
  EXPECT_EQ(got.at(d + "tcp_dropped_incomplete.tput"), (std::pair<double, char>{1, 'd'}));
  // B's request was cut after 5 bytes by the reset, giving one incomplete drop of 5 bytes.
  EXPECT_EQ(got.at(d + "tcp_dropped_bytes_incomplete.tput"), (std::pair<double, char>{5, 'd'}));
  EXPECT_EQ(DecoderLossPoint("lost_boundary_response") - before[0], 1);
  EXPECT_EQ(DecoderLossPoint("truncated_response_lost") - before[1], 1);
  EXPECT_EQ(DecoderLossPoint("lost_boundary_request") - before[2], 1);
}

TEST(SamplePacketStatsTest, HostBytesFollowAliveness) {
  FakeSource f;
  f.reads = {Counts(), Counts(), Counts()};
  Loop l;
  l.task = std::thread([&] { SamplePacketStats("lo", f.Source(1), l.ticks, l.stats, 7, true, false); });
  // Whether the aggregator is alive is checked again at each tick, so the host bytes come and go
  // with it.
  EXPECT_TRUE(l.Tick(1).Points.contains("host.status.bytes_sent"));
  f.alive = false;
  EXPECT_FALSE(l.Tick(2).Points.contains("host.status.bytes_sent"));
  f.alive = true;
  EXPECT_TRUE(l.Tick(3).Points.contains("host.status.bytes_sent"));
  EXPECT_TRUE(l.End());
}

TEST(SamplePacketStatsTest, EndOfDataErrorsAndDryRun) {
  testing::LogLines log(log::WARN);
  FakeSource f;
  // Not registered yet (skipped), a read error (warned, skipped), a good read, then the sniffer is
  // gone: the loop ends without waiting for a further tick.
  f.reads = {Err(platform::io::EndOfData()), Err("pcap_stats failed"), Counts(), Err(platform::io::EndOfData())};
  Loop l;
  l.task = std::thread([&] { SamplePacketStats("lo", f.Source(1), l.ticks, l.stats, 7, false, false); });
  ASSERT_TRUE(l.ticks->Send(At(1)));
  ASSERT_TRUE(l.ticks->Send(At(2)));
  EXPECT_EQ(l.Tick(3).Timestamp.v, 3u);
  ASSERT_TRUE(l.ticks->Send(At(4)));
  l.task.join();
  EXPECT_EQ(l.stats->Len(), 0u);
  EXPECT_EQ(log.Texts("WARN"), std::vector<std::string>{"PacketStats:  pcap_stats failed"});

  FakeSource dry;
  dry.reads = {Counts(), Counts()};
  Loop d;
  d.task = std::thread([&] { SamplePacketStats("lo", dry.Source(1), d.ticks, d.stats, 7, true, true); });
  ASSERT_TRUE(d.ticks->Send(At(1)));
  ASSERT_TRUE(d.ticks->Send(At(2)));
  EXPECT_TRUE(d.End());
  // Under dry-run the statistics are still read on each tick (two reads), but nothing is sent.
  EXPECT_EQ(dry.next, 2u);
}

TEST(SampleLoginFailureEventsTest, CountsPerTickAndEndsOnClose) {
  const Points zeros = {
      {"host.auth.blocked.tput", {0, 'g'}}, {"host.auth.failure.tput", {0, 'g'}}, {"host.auth.other.tput", {0, 'g'}}};
  auto events = chan::Make<LoginEvent>(0);
  SetLoginEvents(events);
  chan::Signal done;
  Loop l;
  l.task = std::thread([&] { SampleLoginFailureEvents(l.ticks, l.stats, 9, false, &done); });
  EXPECT_EQ(Flat(l.Tick(1)), zeros);
  // Kind 0 is blocked, 1 is failure, and 2 and 7 are both other, so other reads 2.
  for (LoginEvent e : {0, 1, 2, 7}) ASSERT_TRUE(events->Send(e));
  EXPECT_EQ(Flat(l.Tick(2)), (Points{{"host.auth.blocked.tput", {1, 'g'}},
                                     {"host.auth.failure.tput", {1, 'g'}},
                                     {"host.auth.other.tput", {2, 'g'}}}));
  // The counts start again from zero after each tick's sample.
  EXPECT_EQ(Flat(l.Tick(3)), zeros);
  events->Close();
  done.Wait();
  l.task.join();
  // Closing the login channel closes done and clears the process's channel.
  EXPECT_EQ(LoginEvents(), nullptr);

  // Ticks closing end it without closing done; under dry-run nothing is sent.
  SetLoginEvents(chan::Make<LoginEvent>(64));
  chan::Signal done2;
  Loop d;
  d.task = std::thread([&] { SampleLoginFailureEvents(d.ticks, d.stats, 9, true, &done2); });
  ASSERT_TRUE(d.ticks->Send(At(1)));
  EXPECT_TRUE(d.End());
  EXPECT_FALSE(done2.IsClosed());
  EXPECT_NE(LoginEvents(), nullptr);
  // Put back to none so no later reader finds this test's channel.
  SetLoginEvents(nullptr);
}

TEST(SampleSynResponseEventsTest, CountsAndMicroseconds) {
  auto durations = chan::Make<platform::clock::Duration>(0);
  Loop l;
  l.task = std::thread([&] { SampleSynResponseEvents(durations, l.ticks, l.stats, 9, false); });
  // 2500 ns counts as 2 µs, and 0 and −5 ns each count as 1 µs, giving a total of 4 µs over 3
  // responses.
  for (auto d : {platform::clock::Duration(2500ns), platform::clock::Duration(0), platform::clock::Duration(-5)})
    ASSERT_TRUE(durations->Send(d));
  EXPECT_EQ(Flat(l.Tick(1)), (Points{{"host.connections.tput", {3, 'g'}}, {"host.connections.time_us", {4, 'g'}}}));
  // Both the count and the sum start again from zero after each tick.
  EXPECT_EQ(Flat(l.Tick(2)), (Points{{"host.connections.tput", {0, 'g'}}, {"host.connections.time_us", {0, 'g'}}}));
  EXPECT_TRUE(l.End());
}

}  // namespace
}  // namespace zr::agents::queryagent
