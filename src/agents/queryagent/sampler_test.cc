/*
 * Tests the sampler loop and both forms of the sample chain by pushing synthetic events through
 * real channels. Sample fills and closes an events channel and runs SampleStats to completion on
 * the calling thread. It then drains the states and samples channels, so every code and sample is
 * in hand when it returns. Bare switches off the optional filters so that an Adds filter fixes the
 * result bits and the code sequence is predictable. The chain tests build the generic FilterChain
 * and the SampleChain from fresh, equal configs and require identical bits for each event,
 * reseeding the random source before each pass.
 */
#include "agents/queryagent/sampler.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <fstream>

#include "agents/queryagent/filter/audit/audit.h"
#include "agents/queryagent/filter/testing_filter.h"
#include "agents/queryagent/testing_queue.h"
#include "platform/rand/rand.h"

namespace zr::agents::queryagent {
namespace {

using namespace std::chrono_literals;
using filter::testing::At;
using filter::testing::DebugLog;
using filter::testing::FakeEvent;

// Adds fixed bits.
struct Adds : filter::Filter {
  explicit Adds(uint8_t bits) : bits(bits) {}
  filter::Result Check(filter::Time, const filter::Event&, filter::Result r) override { return r.With(bits); }
  uint8_t bits;
};

// Only the fixed filters and the given extra ones.
SamplerConfig Bare(std::vector<filter::FilterPtr> extra, platform::clock::Clock& clock) {
  SamplerConfig c;
  // A zero minimum, an interval below 1 and a rate limit below 1 leave out the long-running,
  // probability and limit filters. Only the four fixed filters and the given extras remain.
  c.sampleMinFamilyTime = 0;
  c.sampleInterval = 0;
  c.sampleRateLimit = 0;
  // Small limits so short texts can cross them: 10 for plain samples and 20 for important ones.
  c.maxSampleLength = 10;
  c.maxImportantSampleLength = 20;
  c.hostID = 77;
  c.extraFilters = std::move(extra);
  c.clock = &clock;
  return c;
}

// The digest defaults to empty, so unless one is given the event is never offered to a digest
// queue.
std::shared_ptr<FakeEvent> Ev(uint64_t id, std::string text = "select 1", std::string digest = "") {
  auto e = std::make_shared<FakeEvent>();
  e->id = id;
  e->text = std::move(text);
  e->digest = std::move(digest);
  e->duration = 2ms;
  e->timestamp = At(0);
  return e;
}

struct Run {
  std::vector<SampleDigestState> codes;
  std::vector<SamplePtr> samples;
};

// Runs the sampler over the events on this task and collects what it sent.
Run Sample(const SamplerConfig& cfg, const std::vector<std::shared_ptr<FakeEvent>>& evs, DigestQueue* queue = nullptr,
           std::size_t sampleSlots = 100, bool withSamples = true) {
  // The channel holds every event and is closed before the run, so SampleStats drains it and
  // returns instead of waiting.
  auto events = platform::chan::Make<proto::query::QueryEventPtr>(evs.size());
  for (const auto& e : evs) events->Send(e);
  events->Close();
  // withSamples false passes an absent channel, which limits SampleStats to the digest step. A
  // slot count of 0 makes every TrySend fail.
  auto samples = withSamples ? platform::chan::Make<SamplePtr>(sampleSlots) : SampleChan();
  // Nothing reads this channel until SampleStats returns, so it is given room for more codes than
  // any test here produces.
  auto states = platform::chan::Make<SampleDigestState>(1000);
  EXPECT_TRUE(SampleStats(cfg, events, queue, samples, states, false).has_value());
  Run r;
  while (auto c = states->TryRecv().value) r.codes.push_back(*c);
  if (samples) {
    while (auto s = samples->TryRecv().value) r.samples.push_back(*s);
  }
  return r;
}

TEST(SampleStats, CodesInOrder) {
  platform::clock::FakeClock clock;
  struct Case {
    const char* name;
    uint8_t adds;
    uint64_t id;
    std::size_t slots;
    std::vector<SampleDigestState> want;
  };
  // For 0x14 the codes are 3 (important), 4 (rate-limited) and then 5 (dropped). With id 0 the
  // flag codes still come out but no send code follows. With zero slots the send fails and gives
  // 1.
  const Case cases[] = {
      {"audited sample sent", 0x0E, 1, 100, {3, 2, 0}},
      {"rate limited, so dropped", 0x14, 1, 100, {3, 4, 5}},
      {"plain sample", 0x02, 1, 100, {0}},
      {"not sampled: dropped", 0x00, 1, 100, {5}},
      {"id 0 sends no sample", 0x0E, 0, 100, {3, 2}},
      {"full samples channel", 0x06, 1, 0, {3, 1}},
  };
  for (const auto& c : cases) {
    auto cfg = Bare({std::make_shared<Adds>(c.adds)}, clock);
    auto r = Sample(cfg, {Ev(c.id)}, nullptr, c.slots);
    EXPECT_EQ(r.codes, c.want) << c.name;
    // Only a SampleSent code leaves a sample in the channel, so the sample count equals the number
    // of 0 codes.
    EXPECT_EQ(r.samples.size(), std::count(c.want.begin(), c.want.end(), SampleSent)) << c.name;
  }
}

TEST(SampleStats, FullSamplesChannelLogsAndGoesOn) {
  DebugLog log;
  platform::clock::FakeClock clock;
  // With one slot the first sample fits and the second TrySend fails. The failure is logged with
  // the id as 16 hex digits, and the loop still finishes.
  auto r = Sample(Bare({std::make_shared<Adds>(0x02)}, clock), {Ev(1), Ev(2)}, nullptr, 1);
  EXPECT_EQ(r.codes, (std::vector<SampleDigestState>{0, 1}));
  EXPECT_TRUE(log.Has("unable to send sample for 0000000000000002/query"));
}

TEST(SampleStats, TextLimits) {
  DebugLog log;
  platform::clock::FakeClock clock;
  struct Case {
    uint8_t adds;
    std::size_t len;
    std::size_t sent;
    bool truncated;
    const char* line;
  };
  // 0x02 uses the limit of 10 and the important 0x06 uses 20. Texts of 10 and 20 bytes stay whole,
  // while 11 and 21 are cut to the limit and marked truncated.
  const Case cases[] = {
      {0x02, 10, 10, false, "capturing sample for 0000000000000001/query db=\"shop\" len=10 warn=false error=false"},
      {0x02, 11, 10, true, "Sample text for query 0000000000000001/query is too long, truncating sample."},
      {0x06, 15, 15, false, "capturing sample for"},
      {0x06, 20, 20, false, "capturing sample for"},
      {0x06, 21, 20, true, "Sample text for important query 0000000000000001/query is too long, truncating sample."},
  };
  for (const auto& c : cases) {
    // Cleared for each case so the expected line must come from that case's own run.
    log.sink->Clear();
    auto e = Ev(1, std::string(c.len, 'x'));
    e->database = "shop";
    auto r = Sample(Bare({std::make_shared<Adds>(c.adds)}, clock), {e});
    ASSERT_EQ(r.samples.size(), 1u);
    EXPECT_EQ(r.samples[0]->Text, std::string(c.sent, 'x')) << c.len;
    EXPECT_EQ(r.samples[0]->Truncated, c.truncated) << c.len;
    EXPECT_TRUE(log.Has(c.line)) << c.line;
  }
}

TEST(SampleStats, EveryFieldOfTheSample) {
  platform::clock::FakeClock clock;
  auto e = Ev(0xabc, "select * from t where x = 1");
  e->database = "shop";
  e->user = "bob";
  e->origin = "10.0.0.1:5000";
  e->application = "psql";
  e->timestamp = At(100, 999999999);
  e->duration = 1500ms + 250ns;
  e->error = "42P01";
  e->warnings = 2;
  e->emptyReason = "";
  // No extras: the event's error alone makes the chain sample it, and the text is cut at the
  // important limit.
  auto r = Sample(Bare({}, clock), {e});
  ASSERT_EQ(r.samples.size(), 1u) << "the error filter samples it";
  const auto& s = *r.samples[0];
  api_client::QuerySample want;
  want.Query = 0xabc;
  want.Database = "shop";
  want.User = "bob";
  want.Origin = "10.0.0.1:5000";
  want.ApplicationName = "psql";
  want.Host = 77;
  // At(100, 999999999) lands 100 whole seconds past At's base, and the nanoseconds are floored
  // away.
  want.Ts = 1609459200 + 100;
  // Checked with a tolerance, then copied into want so the struct comparison does not hinge on
  // exact floating-point equality.
  EXPECT_DOUBLE_EQ(s.Latency, 1.50000025);
  want.Latency = s.Latency;
  want.Text = "select * from t where x = 1";
  want.Truncated = true;  // 27 bytes over the important limit of 20
  want.Text.resize(20);
  want.SampleError = "42P01";
  want.SampleWarnings = 2;
  EXPECT_EQ(s, want);
}

TEST(SampleStats, DigestCodesQueryLogAndDryRun) {
  platform::clock::FakeClock clock;
  // The zone is fixed so the timestamps written into the query-log rows match the expected text.
  setenv("TZ", "UTC", 1);
  tzset();
  log::TempDir dir;
  auto api = std::make_shared<testing::RecordingAPI>();
  auto ticks = platform::chan::Make<platform::clock::Time>(0);
  auto q = NewDigestQueue(2, 100, 0, api, ticks);
  ASSERT_TRUE(q.has_value());
  auto log = QueryLog::Open(dir.Path() + "/q.csv", 4096);
  ASSERT_TRUE(log.has_value());
  auto cfg = Bare({}, clock);
  cfg.queryLog = *log;

  // Under dry-run the queue is never asked and no row is written.
  cfg.dryRun = true;
  auto dry = Sample(cfg, {Ev(1, "select 1", "select ?")}, q->get());
  // No digest code comes out, only the chain's drop (5), since Bare with no extras and no error
  // samples nothing.
  EXPECT_EQ(dry.codes, (std::vector<SampleDigestState>{5}));
  cfg.dryRun = false;

  // New, known, no digest, new, then full (two slots).
  auto r = Sample(cfg,
                  {Ev(1, "select 1", "select ?"), Ev(1, "select 2", "select ?"), Ev(2, "x", ""),
                   Ev(3, "select 'a,b'", "select ?"), Ev(4, "select 4", "select ?")},
                  q->get());
  // Query 1 is queued and dropped (6, 5). Its repeat is known, so only 5, and the empty digest is
  // not offered, also 5. Query 3 takes the second slot (6, 5), and query 4 finds the queue full
  // (7, 5).
  EXPECT_EQ(r.codes, (std::vector<SampleDigestState>{6, 5, 5, 5, 6, 5, 7, 5}));
  (*log)->Close();
  std::ifstream in(dir.Path() + "/q.csv");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // Rows appear only for queries 1 and 3, the two that were queued, and the text holding a comma
  // is quoted.
  EXPECT_EQ(text,
            "2021-01-01 00:00:00 +0000 UTC,1,select ?,select 1\n"
            "2021-01-01 00:00:00 +0000 UTC,3,select ?,\"select 'a,b'\"\n");

  // No samples channel: the digest step alone, no result codes.
  auto noSamples = Sample(cfg, {Ev(9, "select 9", "select ?"), Ev(1, "select 1", "select ?")}, q->get(), 0, false);
  // Query 9 finds the queue full (7), query 1 is already known and adds nothing, and with no
  // samples channel there are no 5s.
  EXPECT_EQ(noSamples.codes, (std::vector<SampleDigestState>{7}));
  // Closing the ticks channel and the queue, then waiting on Done, stops the queue's worker before
  // the test returns.
  ticks->Close();
  (*q)->Close();
  EXPECT_TRUE(testing::WaitGuarded((*q)->Done()));
}

TEST(SampleStats, BlacklistedEventsArePassedOver) {
  platform::clock::FakeClock clock;
  auto api = std::make_shared<testing::RecordingAPI>();
  auto ticks = platform::chan::Make<platform::clock::Time>(0);
  auto q = NewDigestQueue(4, 100, 0, api, ticks);
  ASSERT_TRUE(q.has_value());
  auto cfg = Bare({std::make_shared<Adds>(0x02)}, clock);
  auto batch = [] {
    auto hidden = Ev(2, "select 2", "select ?+?");
    hidden->blacklisted = true;
    return std::vector<std::shared_ptr<FakeEvent>>{Ev(1, "select 1", "select ?"), hidden,
                                                   Ev(3, "select 3", "select ?-?")};
  };
  // With the digest queue, without it, and under dry-run (the queue is not asked): the blacklisted
  // event is neither offered nor sampled, and the events around it are.
  struct Case {
    const char* name;
    DigestQueue* queue;
    bool dryRun;
    std::vector<SampleDigestState> want;
  };
  // In every case both visible events are sampled (0, 0). Only with a queue and without dry-run do
  // their digests also give 6 each.
  const Case cases[] = {
      {"queue", q->get(), false, {6, 0, 6, 0}},
      {"no queue", nullptr, false, {0, 0}},
      {"dry run", q->get(), true, {0, 0}},
  };
  for (const auto& c : cases) {
    cfg.dryRun = c.dryRun;
    // batch() builds fresh events for every case, so no case reuses events another case already
    // ran.
    auto r = Sample(cfg, batch(), c.queue);
    EXPECT_EQ(r.codes, c.want) << c.name;
    ASSERT_EQ(r.samples.size(), 2u) << c.name;
    EXPECT_EQ(r.samples[0]->Query, 1u) << c.name;
    EXPECT_EQ(r.samples[1]->Query, 3u) << c.name;
  }
  ticks->Close();
  (*q)->Close();
  EXPECT_TRUE(testing::WaitGuarded((*q)->Done()));
}

// A bare event with the given error and duration, for driving a chain directly without the sampler
// loop.
FakeEvent Executed(uint64_t id, std::string text, std::string error, std::chrono::nanoseconds d) {
  FakeEvent e;
  e.id = id;
  e.text = std::move(text);
  e.error = std::move(error);
  e.duration = d;
  return e;
}

TEST(NewSampleChain, TheNinePositionsTogether) {
  // The generic chain and the sampler's own, each from a fresh configuration: the filters keep state.
  auto config = [] {
    auto audit = filter::audit::New("audited", 100);
    EXPECT_TRUE(audit.has_value());
    auto pattern = filter::pattern::New("", "secret");
    EXPECT_TRUE(pattern.has_value());
    SamplerConfig cfg;
    // A budget of one per minute, so a second long-running event in the same minute is
    // rate-limited.
    cfg.sampleRateLimit = 1;
    cfg.extraFilters = {*audit};
    cfg.patternFilter = *pattern;
    return cfg;
  };
  auto chain = NewSampleChain(config());
  ASSERT_TRUE(chain.has_value());
  // Nine: the four fixed filters, long-running, probability, limit and pattern, plus the single
  // audit extra.
  EXPECT_EQ(chain->Len(), 9u);
  auto direct = SampleChain::New(config());
  ASSERT_TRUE(direct.has_value());
  EXPECT_EQ(direct->Filters().size(), 9u);

  struct Case {
    const char* name;
    uint64_t id;
    std::string text, error;
    std::chrono::nanoseconds d;
    uint8_t want;
    // Events default to 30 s, inside the first minute. Later cases move to 90 and 150 to reach new
    // minutes.
    int64_t at = 30;
  };
  const Case cases[] = {
      {"long-running takes the minute's budget", 1, "select 1", "", 2s, 0x06},
      {"long-running capped", 2, "select 2", "", 2s, 0x15},
      {"error capped", 3, "select 3", "42P01", 1ms, 0x15},
      {"probability is not capped", 4, "select 4", "", 1ms, 0x02},
      {"audit after the limit samples again", 5, "select audited", "", 2s, 0x1E},
      {"the pattern overrides audit", 6, "select audited secret", "", 1ms, 0x0F},
      {"a prepare is not eligible", 7, "select 7", "", 2s, 0x01},
      {"the next minute has a new budget", 2, "select 2", "", 2s, 0x06, 90},
      {"the metrics agent's own statement", 8, "/* sampleexplain */ select", "", 2s, 0x07, 150},
  };
  auto run = [&](const char* which, auto check) {
    // Reseeded before each pass so the probability filter draws the same numbers for both chains.
    platform::rand::Seed(3);
    for (const auto& c : cases) {
      FakeEvent e = Executed(c.id, c.text, c.error, c.d);
      // Only id 7 is given the prepare action, and the eligible filter drops it before any other
      // filter runs.
      if (c.id == 7) e.action = "prepare";
      EXPECT_EQ(check(At(c.at), e).Bits(), c.want) << which << ": " << c.name;
    }
  };
  run("chain", [&](filter::Time t, const FakeEvent& e) { return chain->Check(t, e); });
  run("sampler's chain", [&](filter::Time t, const FakeEvent& e) { return direct->Check(t, e); });
}

TEST(SampleChain, AbsentFiltersAreLeftOut) {
  // Each optional filter switched off in turn; the chain still gives each event what the
  // generic chain of the same filters gives.
  struct Case {
    const char* name;
    double minFamilyTime, interval;
    int64_t rateLimit;
    bool extras, pattern;
    size_t want;
  };
  const Case cases[] = {
      {"all", 1, 360, 120, true, true, 9},
      {"no long-running", 0, 360, 120, true, true, 8},
      {"no probability", 1, 0.5, 120, true, true, 8},
      {"no limit", 1, 360, 0, true, true, 8},
      {"no extras", 1, 360, 120, false, true, 8},
      {"no pattern", 1, 360, 120, true, false, 8},
      {"only the fixed ones", 0, 0, 0, false, false, 4},
  };
  for (const auto& c : cases) {
    auto config = [&] {
      SamplerConfig cfg;
      cfg.sampleMinFamilyTime = c.minFamilyTime;
      cfg.sampleInterval = c.interval;
      cfg.sampleRateLimit = c.rateLimit;
      // Only the audit filter counts: SampleChain::New drops the null pointer and the DummyFilter,
      // and the generic chain takes its filters from the same list.
      if (c.extras)
        cfg.extraFilters = {nullptr, std::make_shared<filter::DummyFilter>(), *filter::audit::New("x", 100)};
      if (c.pattern) cfg.patternFilter = *filter::pattern::New("", "secret");
      return cfg;
    };
    // The config is built twice so each chain has separate filter state and both see the events
    // alike.
    auto chain = NewSampleChain(config());
    auto direct = SampleChain::New(config());
    ASSERT_TRUE(chain.has_value() && direct.has_value()) << c.name;
    EXPECT_EQ(chain->Len(), c.want) << c.name;
    EXPECT_EQ(direct->Filters().size(), c.want) << c.name;
    const struct {
      uint64_t id;
      const char* text;
      std::chrono::nanoseconds d;
      const char* error;
      int64_t at = 30;
    } events[] = {{1, "select 1", 2s, ""},
                  {2, "select x", 1ms, ""},
                  {3, "select 3", 0ns, "42P01"},
                  {4, "select secret", 2s, ""},
                  {5, "select x", 1000ns, ""},
                  {1, "select 1", 2s, ""},
                  // Drawn in its second, then drawn again one interval on.
                  {9, "select 9", 1ms, ""},
                  {9, "select 9", 1ms, ""},
                  {9, "select 9", 1ms, "", 400}};
    auto bits = [&](auto check) {
      platform::rand::Seed(5);
      std::vector<uint8_t> out;
      for (const auto& ev : events) {
        out.push_back(check(At(ev.at), Executed(ev.id, ev.text, ev.error, ev.d)).Bits());
      }
      return out;
    };
    const auto want = bits([&](filter::Time t, const FakeEvent& e) { return chain->Check(t, e); });
    const auto got = bits([&](filter::Time t, const FakeEvent& e) { return direct->Check(t, e); });
    // Matching bits show that the direct calls, including the cached check second, give what the
    // generic chain gives.
    EXPECT_EQ(got, want) << c.name;
  }
}

TEST(NewSampleChain, SketchSizesThatCannotBeBuiltAreErrors) {
  SamplerConfig big;
  // 2^40 slots cannot be built by the probability filter, so the error comes back from
  // SampleChain::New through NewSampleChain.
  big.maxSampleSlots = int64_t{1} << 40;
  EXPECT_FALSE(NewSampleChain(big).has_value());
  SamplerConfig limit;
  // A rate limit of 2^40 likewise makes limit::New fail.
  limit.sampleRateLimit = int64_t{1} << 40;
  EXPECT_FALSE(NewSampleChain(limit).has_value());
}

}  // namespace
}  // namespace zr::agents::queryagent
