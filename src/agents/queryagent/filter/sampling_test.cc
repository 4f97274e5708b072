// The configurable sampling filters, each on its own.
#include <gtest/gtest.h>

#include <vector>

#include "agents/common/common.h"
#include "agents/queryagent/filter/audit/audit.h"
#include "agents/queryagent/filter/audit_first/audit_first.h"
#include "agents/queryagent/filter/debug_queries/debug_queries.h"
#include "agents/queryagent/filter/limit/limit.h"
#include "agents/queryagent/filter/long_running/long_running.h"
#include "agents/queryagent/filter/pattern/pattern.h"
#include "agents/queryagent/filter/probability/probability.h"
#include "agents/queryagent/filter/query_error/query_error.h"
#include "agents/queryagent/filter/testing_filter.h"
#include "core/stats/sketch/lastseen32/lastseen32.h"
#include "platform/rand/rand.h"

namespace zr::agents::queryagent::filter {
namespace {

using namespace std::chrono_literals;
using testing::At;
using testing::DebugLog;
using testing::FakeEvent;
using testing::Query;

// Threshold 1.0 s: only durations strictly above it sample, and exactly 0 ns and 1000 ns are the
// unmeasured markers.
TEST(LongRunningFilter, StrictThresholdAndUnmeasuredDurations) {
  struct Case {
    std::chrono::nanoseconds d;
    uint8_t want;
  };
  const Case cases[] = {
      {1500ms, 0x06}, {1s, 0x00},    {1s + 1ns, 0x06}, {0ns, 0x20},
      {1000ns, 0x20}, {999ns, 0x00}, {1001ns, 0x00},   {-5ns, 0x00},
  };
  // One filter serves every case; it keeps no state between checks.
  long_running::LongRunningFilter f(1.0);
  for (const auto& c : cases) {
    FakeEvent e = Query(1);
    e.duration = c.d;
    // 1 s gives 0x00 and 1 s + 1 ns gives 0x06; -5 ns is neither above nor a marker, so 0x00.
    EXPECT_EQ(f.Check(At(0), e, {}).Bits(), c.want) << c.d.count();
  }
}

TEST(ErrorFilter, Cases) {
  struct Case {
    const char* name;
    uint64_t id;
    std::string error, text;
    uint32_t warnings;
    uint8_t want;
  };
  // Any non-empty error string samples as important; the malformed id needs text to avoid a drop.
  const Case cases[] = {
      {"error", 1, "42P01", "select", 0, 0x06},
      {"warning", 1, "", "select", 1, 0x06},
      {"malformed without text", common::MalformedQueryID, "", "", 0, 0x01},
      {"malformed with text", common::MalformedQueryID, "", "x", 0, 0x06},
      {"plain", 1, "", "select", 0, 0x00},
  };
  for (const auto& c : cases) {
    FakeEvent e = Query(c.id, c.text);
    e.error = c.error;
    e.warnings = c.warnings;
    EXPECT_EQ(query_error::ErrorFilter().Check(At(0), e, {}).Bits(), c.want) << c.name;
  }
}

// A fresh filter per call, with 7500 sketch slots unless given; a failed build fails the test.
FilterPtr Probability(double interval, int64_t slots = 7500) {
  auto f = probability::New(interval, slots);
  EXPECT_TRUE(f.has_value());
  return *f;
}

TEST(ProbabilityFilter, OneDrawPerSecondAndFiveSamplesPerSecond) {
  // A fixed seed keeps the draws in this test repeatable.
  platform::rand::Seed(1);
  auto f = Probability(10);
  FakeEvent a = Query(1);
  EXPECT_EQ(f->Check(At(0), a, {}).Bits(), SAMPLE) << "never drawn: certain";
  // At(0, 999999999) is still second 0, and the drawn table answers before any draw.
  EXPECT_EQ(f->Check(At(0, 999999999), a, {}).Bits(), 0) << "same second: no draw";
  // An unimportant result drawn less than an interval ago is left alone and writes nothing, so
  // the draw at 10 s still finds the gap of a whole interval.
  EXPECT_EQ(f->Check(At(5), a, UNIMPORTANT).Bits(), UNIMPORTANT);
  // The gap from 0 to 10 equals the interval of 10, so gap / interval is 1 and the draw succeeds.
  EXPECT_EQ(f->Check(At(10), a, UNIMPORTANT).Bits(), UNIMPORTANT | SAMPLE);

  // Six never-drawn ids in one second: five samples; the sixth's draw is still recorded.
  for (uint64_t id = 100; id < 105; id++) {
    // Ids 100 to 104 use up the five samples for second 20.
    FakeEvent e = Query(id);
    EXPECT_EQ(f->Check(At(20), e, {}).Bits(), SAMPLE) << id;
  }
  FakeEvent sixth = Query(105);
  // Id 105 finds the budget empty, yet the sketch takes second 20 for it.
  EXPECT_EQ(f->Check(At(20), sixth, {}).Bits(), 0);
  // A gap of 1 s under an interval of 10 leaves the unimportant result as it was.
  EXPECT_EQ(f->Check(At(21), sixth, UNIMPORTANT).Bits(), UNIMPORTANT) << "recorded at 20 s";
  FakeEvent fresh = Query(106);
  EXPECT_EQ(f->Check(At(21), fresh, {}).Bits(), SAMPLE) << "a new second brings a new budget";
}

TEST(ProbabilityFilter, ChanceIsTheGapOverTheInterval) {
  // The draw succeeds exactly when gap / interval >= 1 - r, r being the generator's next value.
  const double interval = 100;
  for (uint64_t seed = 1; seed <= 40; seed++) {
    for (int gap : {1, 25, 50, 75, 99, 100, 150}) {
      // A new filter each time, so the sketch, table and budget start empty.
      auto f = Probability(interval);
      FakeEvent e = Query(seed);
      ASSERT_EQ(f->Check(At(0), e, {}).Bits(), SAMPLE);
      // Seeding, reading r and seeding again hands the filter's next draw the same r.
      platform::rand::Seed(seed);
      const double r = platform::rand::Float64();
      platform::rand::Seed(seed);
      // With gap 25 the draw succeeds only when r >= 0.75; gaps of 100 and 150 need only r >= 0.
      const bool want = gap / interval >= 1 - r;
      EXPECT_EQ(f->Check(At(gap), e, {}).Sample(), want) << "seed " << seed << " gap " << gap;
    }
  }
}

// Over a long run (repeated ids, more ids in a second than the filter keeps at hand, a clock
// stepping back, a sketch small enough for collisions), the filter answers as the draw rule
// applied to a sketch of the same size: the ids it remembers as drawn never change an answer.
TEST(ProbabilityFilter, DrawsAsItsSketchSays) {
  struct Case {
    const char* name;
    int64_t slots;
    std::vector<uint32_t> seconds;
    uint64_t ids;  // ids 1..ids, each second
  };
  // Returning to second 20 after 21 starts a new table and a new budget in both filter and model;
  // 50 slots force sketch collisions.
  const Case cases[] = {
      {"few ids, steady clock", 7500, {10, 10, 11, 12, 12, 13}, 6},
      {"many ids, steady clock", 7500, {10, 11, 11, 12}, 300},
      {"clock back to a drawn second", 7500, {20, 21, 20, 20, 19, 21}, 40},
      {"colliding sketch", 50, {30, 30, 31, 29, 31, 32}, 120},
  };
  for (const auto& c : cases) {
    // An interval of one second makes every draw certain: the answers hang on the sketch alone.
    auto f = Probability(1, c.slots);
    // The model: a separate sketch of the same size, read and written as Draw does.
    auto sk = core::stats::sketch::lastseen32::NewSketch(c.slots);
    ASSERT_TRUE(sk.has_value());
    // The model's budget, refilled on any change of second like rateLimitTime_.
    uint32_t budgetSecond = 0, budget = 0;
    int step = 0;
    for (uint32_t t : c.seconds) {
      // Each id twice in the second, and every third once more.
      std::vector<uint64_t> order;
      for (uint64_t id = 1; id <= c.ids; id++) order.push_back(id * 0x10001);
      for (uint64_t id = c.ids; id >= 1; id--) order.push_back(id * 0x10001);
      for (uint64_t id = 3; id <= c.ids; id += 3) order.push_back(id * 0x10001);
      for (uint64_t id : order) {
        bool want = false;
        // A draw happens only when the sketch does not already hold t; a wrapped gap after the
        // clock steps back is still at least one interval.
        if (sk->Lookup(id) != t) {
          if (budgetSecond != t) {
            budgetSecond = t;
            budget = probability::kSamplesPerSecond;
          }
          if (budget > 0) {
            budget--;
            want = true;
          }
          // Written even when the budget is empty, matching the filter.
          sk->Update(id, t);
        }
        FakeEvent e = Query(id);
        // The second argument varies the time inside second t without leaving it.
        ASSERT_EQ(f->Check(At(t, step % 1000), e, {}).Sample(), want) << c.name << ": id " << id << " at " << t;
        step++;
      }
    }
  }
}

// 2^40 slots is a size NewSketch refuses.
TEST(ProbabilityFilter, ASketchTooLargeIsAnError) { EXPECT_FALSE(probability::New(360, int64_t{1} << 40).has_value()); }

FilterPtr Limit(int64_t budget) {
  auto f = limit::New(budget);
  EXPECT_TRUE(f.has_value());
  return *f;
}

TEST(LimitFilter, BudgetPerMinuteAndOnePerId) {
  DebugLog log;
  auto f = Limit(2);
  const uint8_t imp = SAMPLE | IMPORTANT;
  FakeEvent a = Query(1), b = Query(2), c = Query(3);
  // First sample of id 1: one of two units spent.
  EXPECT_EQ(f->Check(At(0), a, imp).Bits(), imp);
  // The same id again within the minute: refused silently, without using budget.
  EXPECT_EQ(f->Check(At(1), a, imp).Bits(), IMPORTANT | RATELIMITED);
  // That refusal comes from the per-id check, which logs nothing.
  EXPECT_FALSE(log.Has("rate limiting sample"));
  EXPECT_EQ(f->Check(At(2), b, imp).Bits(), imp);
  // b took the last unit, so id 3 meets an empty budget and is logged as %016x of its id with the
  // action.
  EXPECT_EQ(f->Check(At(3), c, imp).Bits(), IMPORTANT | RATELIMITED);
  EXPECT_TRUE(log.Has("rate limiting sample for 0000000000000003/query"));
  // Not important, or not sampled: untouched.
  EXPECT_EQ(f->Check(At(4), c, SAMPLE).Bits(), SAMPLE);
  EXPECT_EQ(f->Check(At(4), c, IMPORTANT).Bits(), IMPORTANT);
  // Audited samples have a budget of their own.
  const uint8_t aud = SAMPLE | IMPORTANT | AUDIT;
  // The audited budget still holds 2 although the other is spent.
  EXPECT_EQ(f->Check(At(5), a, aud).Bits(), aud);
  EXPECT_EQ(f->Check(At(6), a, aud).Bits(), aud) << "audited: no one-per-id rule";
  // The third audited sample in the minute exceeds the budget of 2.
  EXPECT_EQ(f->Check(At(7), a, aud).Bits(), IMPORTANT | AUDIT | RATELIMITED);
  // The next minute restores both budgets.
  EXPECT_EQ(f->Check(At(60), c, imp).Bits(), imp);
  // Id 1's stored minute is the previous one, so the per-id rule lets it through.
  EXPECT_EQ(f->Check(At(61), a, imp).Bits(), imp);
  EXPECT_EQ(f->Check(At(62), a, aud).Bits(), aud);
}

TEST(LimitFilter, NoBudgetIsNoFilter) {
  for (int64_t budget : {0, -1}) {
    auto f = limit::New(budget);
    ASSERT_TRUE(f.has_value());
    // Budgets below 1 yield the switched-off filter, which a chain leaves out.
    EXPECT_NE(dynamic_cast<DummyFilter*>(f->get()), nullptr) << budget;
  }
  // 2^40 is above UINT32_MAX and refused before any sketch is built.
  EXPECT_FALSE(limit::New(int64_t{1} << 40).has_value());
}

// Builds the audit filter, showing its error text if the build fails.
FilterPtr Audit(const std::string& pattern, int64_t capacity = 20000) {
  auto f = audit::New(pattern, capacity);
  EXPECT_TRUE(f.has_value()) << (f ? "" : f.error().Text());
  return *f;
}

TEST(AuditFilter, MatchOnceAuditedEverAfterOncePerSecond) {
  auto f = Audit("secret_table");
  FakeEvent miss = Query(1, "select * from t");
  EXPECT_EQ(f->Check(At(0), miss, {}).Bits(), 0);
  FakeEvent hit = Query(2, "select * from secret_table");
  // Matching text gives 0x0E, SAMPLE|IMPORTANT|AUDIT.
  EXPECT_EQ(f->Check(At(0), hit, {}).Bits(), 0x0E);
  // Again within second 0: 0x1C, IMPORTANT|AUDIT|RATELIMITED with SAMPLE cleared.
  EXPECT_EQ(f->Check(At(0, 500), hit, {}).Bits(), 0x1C);
  EXPECT_EQ(f->Check(At(1), hit, {}).Bits(), 0x0E);
  FakeEvent later = Query(2, "select * from other");
  EXPECT_EQ(f->Check(At(2), later, {}).Bits(), 0x0E) << "once matched, always audited";
  EXPECT_EQ(f->Check(At(3), miss, {}).Bits(), 0) << "non-matching ids are searched again, not remembered";
}

TEST(AuditFilter, PushedOutIdsAreSearchedAgain) {
  auto f = Audit("audit_me", 2);
  for (uint64_t id : {1, 2, 3}) {
    FakeEvent e = Query(id, "select audit_me");
    // All three texts match, so all three are audited at first.
    EXPECT_EQ(f->Check(At(0), e, {}).Bits(), 0x0E) << id;
  }
  // Id 1 was pushed out by 3: its text is searched again and no longer matches.
  FakeEvent one = Query(1, "select 1");
  EXPECT_EQ(f->Check(At(1), one, {}).Bits(), 0);
  FakeEvent three = Query(3, "select 1");
  // Id 3 is still held, so its non-matching text stays audited.
  EXPECT_EQ(f->Check(At(1), three, {}).Bits(), 0x0E);
}

TEST(AuditFilter, BadPatternAndCapacity) {
  auto bad = audit::New("(unclosed", 10);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text().rfind("Invalid audit pattern: ", 0), 0u) << bad.error().Text();
  // Capacities of zero or below are refused.
  EXPECT_FALSE(audit::New("x", 0).has_value());
  EXPECT_FALSE(audit::New("x", -3).has_value());
}

TEST(AuditFirst, FirstOfAPairAndAgainAfterAnHour) {
  auto sk = core::stats::sketch::lastseen32::NewSketch(7500);
  ASSERT_TRUE(sk.has_value());
  auditfirst::AuditFirst f(std::move(*sk));
  FakeEvent bob = Query(7);
  bob.user = "bob";
  FakeEvent ann = bob;
  ann.user = "ann";
  EXPECT_EQ(f.Check(At(0), bob, {}).Bits(), 0x0E);
  EXPECT_EQ(f.Check(At(10), bob, {}).Bits(), 0) << "10 s later";
  // Ann's key differs in the user bytes, so her first event is audited.
  EXPECT_EQ(f.Check(At(10), ann, {}).Bits(), 0x0E) << "another user";
  // 3609 - 10 = 3599, under 3600, and the check still stores 3609.
  EXPECT_EQ(f.Check(At(3609), bob, {}).Bits(), 0) << "every event refreshes the pair";
  EXPECT_EQ(f.Check(At(3609 + 3599), bob, {}).Bits(), 0);
  // 3600 s since the last event is not below kQuietSeconds, so the pair is audited again.
  EXPECT_EQ(f.Check(At(3609 + 3599 + 3600), bob, {}).Bits(), 0x0E) << "3600 s without the pair";
}

TEST(DebugQueriesFilter, OnlyNonZeroIdsMappedToTrue) {
  // Id 0 and ids mapped to false are left out, leaving nothing.
  auto none = debug_queries::New({{0, true}, {5, false}});
  EXPECT_NE(dynamic_cast<DummyFilter*>(none.get()), nullptr);
  auto f = debug_queries::New({{0, true}, {5, false}, {9, true}});
  FakeEvent nine = Query(9), five = Query(5), zero = Query(0);
  EXPECT_EQ(f->Check(At(0), nine, {}).Bits(), 0x06);
  EXPECT_EQ(f->Check(At(0), five, {}).Bits(), 0);
  // Id 0 never enters the set, even when mapped to true.
  EXPECT_EQ(f->Check(At(0), zero, {}).Bits(), 0);
}

TEST(PatternFilter, CanSample) {
  struct Case {
    std::string white, black, text;
    bool want;
  };
  // Blacklist wins over whitelist; matches are partial unless the expression anchors, and (?i)
  // makes the whitelist case-insensitive.
  const Case cases[] = {
      {"", "", "anything", true},
      {"", "pg_catalog", "select * from pg_catalog.x", false},
      {"", "pg_catalog", "select 1", true},
      {"users", "", "select 1", false},
      {"users", "", "select * from users", true},
      {"users", "secret", "select secret from users", false},
      {"(?i)USERS", "", "select * from users", true},
      {"^select", "", " select 1", false},
  };
  for (const auto& c : cases) {
    auto f = pattern::New(c.white, c.black);
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ((*f)->CanSample(c.text), c.want) << c.white << " / " << c.black << " / " << c.text;
    FakeEvent e = Query(1, c.text);
    // A refused text adds DROP and keeps SAMPLE.
    EXPECT_EQ((*f)->Check(At(0), e, SAMPLE).Bits(), c.want ? SAMPLE : SAMPLE | DROP);
  }
  // An unclosed group and bracket fail to compile; errors name which list failed.
  auto w = pattern::New("(", "");
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().Text().rfind("Invalid whitelist pattern: ", 0), 0u);
  auto b = pattern::New("ok", "[");
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().Text().rfind("Invalid blacklist pattern: ", 0), 0u);
}

}  // namespace
}  // namespace zr::agents::queryagent::filter
