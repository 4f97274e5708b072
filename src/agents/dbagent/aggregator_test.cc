/*
 * Tests the per-second query-metrics aggregator and its sampling loop from outside. Events enter
 * through Aggregator::Event. Each Tick at a later clock reading returns that second's Sample of
 * named points, or nothing when no family is held, and Minute prunes idle families. The fixture
 * holds one MetricsSettings and a fake clock that tests advance before ticking. The aggregator
 * sees settings changed after it was built and can itself switch tagging off in them. The last
 * tests drive SampleMetricsWith on threads over channels of events, ticks and samples, and check
 * when it sends samples and when it returns.
 */
#include "agents/dbagent/aggregator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agents/dbagent/testing_event.h"
#include "agents/dbstatus/dbstatus.h"
#include "platform/clock/seconds.h"
#include "testing/log_lines.h"

namespace zr::agents::dbagent {
namespace {

using namespace std::chrono_literals;

// The caches' text equality, at every length its word-wise compare handles differently: a text
// equals only itself, whichever byte differs; equal texts hash alike.
TEST(MetricsCache, TextsCompareByEveryByte) {
  for (size_t n = 0; n <= 20; n++) {
    std::string a;
    // Each byte of a is a distinct letter, so writing '#' at any position makes a text that
    // differs at exactly that one byte.
    for (size_t i = 0; i < n; i++) a += static_cast<char>('a' + i);
    const std::string same = a;
    // same is a separate string with equal contents, so equality must come from the bytes rather
    // than from sharing storage.
    EXPECT_TRUE(SameText(a, same)) << n;
    EXPECT_EQ(QuickHash(a), QuickHash(same)) << n;
    // A text must differ from its own extension by one byte; at n = 0 this compares the empty text
    // with "x".
    EXPECT_FALSE(SameText(a, a + "x")) << n;
    for (size_t i = 0; i < n; i++) {
      std::string b = a;
      b[i] = '#';
      EXPECT_FALSE(SameText(a, b)) << n << " @" << i;
    }
  }
}
using core::telemetry::Sample;
using platform::clock::FakeClock;
using testing::FakeEvent;

// kQ is the query family of kId: "host.queries.", the action initial "q", then the id as 16
// zero-padded lower-case hex digits, the same form the name lambda below builds with %016llx.
constexpr uint64_t kId = 0x00ab00cd00ef0012ull;
const std::string kQ = "host.queries.q.00ab00cd00ef0012";

// Settings as the configuration step makes them for the agent; a test changes what it needs.
class Metrics : public ::testing::Test {
 protected:
  // agentMetricName appears in the "agents.zr_pgsql_query." points, dbType "pgsql" appears in the
  // ".errors.pgsql." names, and hostID 7 becomes Sample::Host.
  static MetricsSettings Agent() {
    MetricsSettings s;
    s.agentMetricName = "zr_pgsql_query";
    s.dbType = "pgsql";
    s.hostID = 7;
    return s;
  }

  // The default event is a query on kId lasting 2500 ns, which is 2.5 µs in the time and quantile
  // points.
  static FakeEvent Ev(std::string action = "query", int64_t ns = 2500) {
    FakeEvent e;
    e.action = std::move(action);
    e.id = kId;
    e.duration = std::chrono::nanoseconds(ns);
    return e;
  }
  // The next second's sample.
  std::optional<Sample> Tick(Aggregator& a) {
    // Advancing first gives each tick a clock reading later than any event it samples.
    clock_.Advance(1s);
    return a.Tick(clock_.Now());
  }
  // Returns nullopt when the point is absent, so EXPECT_FALSE(Point(...)) asserts absence. A kind
  // other than the expected one ('c' by default, 'd' or 'g' for agent points) adds a failure but
  // still returns the value.
  static std::optional<double> Point(const Sample& s, const std::string& name, uint8_t kind = 'c') {
    auto it = s.Points.find(name);
    if (it == s.Points.end()) return std::nullopt;
    EXPECT_EQ(it->second.Type, kind) << name;
    return it->second.Value;
  }
  // rfind(prefix, 0) == 0 tests whether the name starts with the prefix.
  static std::set<std::string> NamesWith(const Sample& s, const std::string& prefix) {
    std::set<std::string> out;
    for (const auto& [n, p] : s.Points)
      if (n.rfind(prefix, 0) == 0) out.insert(std::string(n));
    return out;
  }

  MetricsSettings set_ = Agent();
  FakeClock clock_;
};

// The action's first letter picks the statement family. Empty or unknown actions and blacklisted
// events are not counted at all, so no family exists and the tick returns nothing.
TEST_F(Metrics, ActionInitialsChooseTheFamily) {
  struct Case {
    std::string action;
    bool blacklisted;
    std::string family;  // "" : ignored
  } cases[] = {
      {"query", false, "host.queries.q."},
      {"prepare", false, "host.queries.p."},
      {"execute", false, "host.queries.e."},
      {"fetch", false, "host.queries.f."},
      {"close", false, "host.queries.c."},
      {"", false, ""},
      {"xyz", false, ""},
      {"query", true, ""},
  };
  for (const auto& c : cases) {
    // A fresh aggregator for each case, so a family left by an earlier case cannot make an ignored
    // event's tick return a sample.
    Aggregator a(set_, nullptr, nullptr, nullptr, clock_);
    FakeEvent e = Ev(c.action);
    e.blacklisted = c.blacklisted;
    a.Event(e);
    EXPECT_EQ(a.EventsCounted(), c.family.empty() ? 0u : 1u) << c.action;
    auto s = Tick(a);
    if (c.family.empty()) {
      EXPECT_FALSE(s) << c.action;
      continue;
    }
    ASSERT_TRUE(s) << c.action;
    EXPECT_EQ(Point(*s, c.family + "00ab00cd00ef0012.tput"), 1) << c.action;
    EXPECT_EQ(Point(*s, "host.totals.queries.tput"), 1) << c.action;
    // The agent's own throughput point is of kind 'd' and sits under the agent metric name.
    EXPECT_EQ(Point(*s, "agents.zr_pgsql_query.queries.tput", 'd'), 1);
  }
}

// A close on a cursor still counts throughput and time: 50000 ns is 50 µs, which lands in the
// lowest latency band, 0 to 100 µs.
TEST_F(Metrics, CloseIsTimedEvenAsCursorOperation) {
  Aggregator a(set_, nullptr, nullptr, nullptr, clock_);
  FakeEvent e = Ev("close", 50000);
  e.cursor = true;
  a.Event(e);
  auto s = Tick(a).value();
  EXPECT_EQ(Point(s, "host.queries.c.00ab00cd00ef0012.tput"), 1);
  EXPECT_EQ(Point(s, "host.queries.c.00ab00cd00ef0012.time_us"), 50);
  EXPECT_EQ(Point(s, "host.totals.queries.latency.band_0000000us_0000100us.count"), 1);
}

// A cursor fetch adds only its affected rows to the statement family. The totals of that second
// hold just the 13 bands and the truncation counter (14 names), and the 5 rows show up in the next
// second's totals as 5 + 2 = 7.
TEST_F(Metrics, CursorOnlySecondCarriesTotalsOver) {
  Aggregator a(set_, nullptr, nullptr, nullptr, clock_);
  FakeEvent cur = Ev("fetch", 9000);
  cur.cursor = true;
  cur.affected = 5;
  a.Event(cur);
  auto s1 = Tick(a).value();
  EXPECT_EQ(Point(s1, "host.queries.f.00ab00cd00ef0012.affected_rows.tput"), 5);
  EXPECT_FALSE(Point(s1, "host.queries.f.00ab00cd00ef0012.tput"));
  EXPECT_FALSE(Point(s1, "host.queries.f.00ab00cd00ef0012.time_us"));
  EXPECT_EQ(NamesWith(s1, "host.totals.queries.").size(), 14u) << "only the histogram and the truncation counter";
  FakeEvent q = Ev();
  q.affected = 2;
  a.Event(q);
  auto s2 = Tick(a).value();
  EXPECT_EQ(Point(s2, "host.totals.queries.tput"), 1);
  EXPECT_EQ(Point(s2, "host.totals.queries.affected_rows.tput"), 7);
}

// An event tagged zropts=sampleexplain sends no query tags and makes no tag families. It counts
// throughput, time (3000 ns gives 3 µs) and rows, but not warnings, slow or errors, and its
// database dimension is still counted.
TEST_F(Metrics, ExplainCountsTimeAndRowsOnly) {
  clock_.Advance(1s);
  Aggregator a(set_, nullptr, nullptr, nullptr, clock_);
  auto tags = platform::chan::Make<QueryTag>(16);
  Aggregator b(set_, nullptr, tags, nullptr, clock_);
  FakeEvent e = Ev("query", 3000);
  e.tags = {{"zropts", "sampleexplain"}, {"app", "x"}};
  e.database = "sales";
  e.user = "bob";
  e.origin = "10.0.0.1:5000";
  e.error = "42P01";
  e.warnings = 3;
  e.slow = true;
  e.affected = 4;
  b.Event(e);
  EXPECT_EQ(tags->Len(), 0u) << "no query tags, not even for the dimensions";
  EXPECT_EQ(b.TagFamilyCount(), 0u);
  clock_.Advance(1s);
  auto s = b.Tick(clock_.Now()).value();
  EXPECT_EQ(Point(s, kQ + ".tput"), 1);
  EXPECT_EQ(Point(s, kQ + ".time_us"), 3);
  EXPECT_EQ(Point(s, kQ + ".affected_rows.tput"), 4);
  EXPECT_FALSE(Point(s, kQ + ".warnings.tput"));
  EXPECT_FALSE(Point(s, kQ + ".slow.tput"));
  EXPECT_FALSE(Point(s, kQ + ".errors.tput"));
  EXPECT_TRUE(Point(s, "host.dbs.sales.tput"));
}

// Database names are lower-cased and each run of other characters becomes one underscore. With
// digestMetrics a run of digits in the family name becomes "?" ("2024" turns into "?"), while the
// query tag keeps the digits. Empty, blank, all-punctuation names and the literal
// "unknown_database" all go to the unknown_database family and send no tag.
TEST_F(Metrics, DatabaseKeysAndTags) {
  struct Case {
    std::string db;
    bool digestMetrics;
    std::string family;
    std::string tag;  // "" : none
  } cases[] = {
      {"Sales DB 2024", true, "host.dbs.sales_db_?", "sales_db_2024"},
      {"Sales DB 2024", false, "host.dbs.sales_db_2024", "sales_db_2024"},
      {"", true, "host.dbs.unknown_database", ""},
      {"unknown_database", true, "host.dbs.unknown_database", ""},
      {"  \t", true, "host.dbs.unknown_database", ""},
      {"%%%", true, "host.dbs.unknown_database", ""},
      {"sales2024", true, "host.dbs.sales?", "sales2024"},
      // Unicode white space at the ends goes as the ASCII blanks do.
      {"\u00a0Sales DB 2024\u3000", false, "host.dbs.sales_db_2024", "sales_db_2024"},
      {"\u2003\u0085", true, "host.dbs.unknown_database", ""},
  };
  for (const auto& c : cases) {
    // Changed before each aggregator is built; the case table runs in order on the shared set_.
    set_.digestMetrics = c.digestMetrics;
    auto tags = platform::chan::Make<QueryTag>(16);
    Aggregator a(set_, nullptr, tags, nullptr, clock_);
    FakeEvent e = Ev();
    e.database = c.db;
    a.Event(e);
    auto got = tags->TryRecv();
    if (c.tag.empty()) {
      EXPECT_FALSE(got.value) << c.db;
    } else {
      ASSERT_TRUE(got.value) << c.db;
      // A query tag pairs the statement id with the dimension name and the normalised value.
      EXPECT_EQ(*got.value, (QueryTag{kId, "db", c.tag}));
    }
    auto s = Tick(a).value();
    EXPECT_EQ(Point(s, c.family + ".tput"), 1) << c.db;
  }
}

// Query tags come in a fixed order: database, user, origin, then the event's own tags in their
// order. A tag with an empty name is dropped, keys and values are lower-cased, the user is trimmed
// of Unicode blanks, the origin loses its port and its dots become underscores, and "/a/b" becomes
// "a_b".
TEST_F(Metrics, DimensionsVerbsAndQueryTagOrder) {
  auto tags = platform::chan::Make<QueryTag>(16);
  Aggregator a(set_, nullptr, tags, nullptr, clock_);
  FakeEvent e = Ev();
  e.database = "shop";
  e.user = " \u2003Bob\u00a0 ";
  e.origin = "127.0.0.1:40000";
  e.verb = "SELECT";
  e.tags = {{"App", "Billing"}, {"", "x"}, {"route", "/a/b"}};
  a.Event(e);
  std::vector<QueryTag> got;
  while (auto t = tags->TryRecv().value) got.push_back(*t);
  EXPECT_EQ(got, (std::vector<QueryTag>{{kId, "db", "shop"},
                                        {kId, "user", "bob"},
                                        {kId, "origin", "127_0_0_1"},
                                        {kId, "app", "billing"},
                                        {kId, "route", "a_b"}}));
  auto s = Tick(a).value();
  for (const char* n : {"host.dbs.shop.tput", "host.users.bob.tput", "host.callers.127_0_0_1.tput",
                        "host.verbs.select.tput", "host.queries.tagged.app.billing.tput",
                        "host.queries.tagged.route.a_b.tput", "host.totals.queries.tagged.tput"}) {
    EXPECT_EQ(Point(s, n), 1) << n;
  }
  // The dimensions carry no database type.
  EXPECT_FALSE(Point(s, "host.dbs.shop.errors.pgsql.tput"));

  // These flags are set after the aggregator was built and still take effect on the next event.
  // Verbs have no such flag here and stay counted.
  set_.disableDbMetrics = set_.disableUserMetrics = set_.disableCallerMetrics = true;
  a.Event(e);
  auto s2 = Tick(a).value();
  EXPECT_TRUE(NamesWith(s2, "host.dbs.").empty());
  EXPECT_TRUE(NamesWith(s2, "host.users.").empty());
  EXPECT_TRUE(NamesWith(s2, "host.callers.").empty());
  EXPECT_EQ(Point(s2, "host.verbs.select.tput"), 1);
}

// One 1.5 ms event with 3 rows, traced through every point it produces. The unknown_database
// dimension gets the event's own time, p99 and rows. The 1000–5000 µs band gets 1 and the other
// twelve bands appear at zero. The truncation counter appears as kind 'd' at 0.
TEST_F(Metrics, OneEventSampleNamesAndKinds) {
  Aggregator a(set_, nullptr, nullptr, nullptr, clock_);
  clock_.Advance(1ms);  // past the quantile throttle's start
  FakeEvent e = Ev("query", 1500000);
  e.affected = 3;
  a.Event(e);
  auto s = Tick(a).value();
  EXPECT_EQ(s.Host, 7u);
  // The sample is stamped with the tick's clock reading, not the event's.
  EXPECT_EQ(s.Timestamp.v, core::ts::FromTime(clock_.Now()).v);
  std::map<std::string, std::pair<double, uint8_t>> got;
  for (const auto& [n, p] : s.Points) got[std::string(n)] = {p.Value, p.Type};
  std::map<std::string, std::pair<double, uint8_t>> want = {
      {kQ + ".tput", {1, 'c'}},
      {kQ + ".time_us", {1500, 'c'}},
      {kQ + ".p99_latency_us", {1500, 'c'}},
      {kQ + ".affected_rows.tput", {3, 'c'}},
      {"host.totals.queries.tput", {1, 'c'}},
      {"host.dbs.unknown_database.tput", {1, 'c'}},
      {"host.dbs.unknown_database.time_us", {1500, 'c'}},
      {"host.dbs.unknown_database.p99_latency_us", {1500, 'c'}},
      {"host.dbs.unknown_database.affected_rows.tput", {3, 'c'}},
      {"host.totals.queries.time_us", {1500, 'c'}},
      {"host.totals.queries.p99_latency_us", {1500, 'c'}},
      {"host.totals.queries.affected_rows.tput", {3, 'c'}},
      {"agents.zr_pgsql_query.queries.tput", {1, 'd'}},
      {"host.totals.queries.digest_truncated.tput", {0, 'd'}},
  };
  // The 13 band names in ascending order; every one is present in the sample even when its count
  // is zero.
  const char* bands[] = {"0000000us_0000100us", "0000100us_0000500us", "0000500us_0001000us", "0001000us_0005000us",
                         "0005000us_0010000us", "0010000us_0020000us", "0020000us_0040000us", "0040000us_0080000us",
                         "0080000us_0160000us", "0160000us_0320000us", "0320000us_0640000us", "0640000us_1000000us",
                         "1000000us_inf"};
  for (const char* b : bands) {
    want["host.totals.queries.latency.band_" + std::string(b) + ".count"] = {
        std::string(b) == "0001000us_0005000us" ? 1 : 0, 'c'};
  }
  EXPECT_EQ(got, want);
}

// All three events share one clock reading, so only the first is admitted to the quantile. Counts
// scale by 4: tput 3 × 4 = 12, time 3 × 2.5 µs × 4 = 30. The p99 stays at the one admitted 2.5.
TEST_F(Metrics, SubsampleFactorScalesCountsNotQuantiles) {
  set_.subsampleFactor = 4;
  Aggregator a(set_, nullptr, nullptr, nullptr, clock_);
  clock_.Advance(1ms);
  for (int i = 0; i < 3; i++) a.Event(Ev("query", 2500));
  auto s = Tick(a).value();
  EXPECT_EQ(Point(s, kQ + ".tput"), 12);
  EXPECT_EQ(Point(s, kQ + ".time_us"), 30);
  EXPECT_EQ(Point(s, kQ + ".p99_latency_us"), 2.5) << "one admitted value, not scaled";
}

// Every counter of a family that the PostgreSQL decoder leaves at zero, and the statement bytes,
// each from one event field, scaled by the subsample factor, in the statement family and the totals.
TEST_F(Metrics, CounterPointsOfEachField) {
  struct Case {
    std::string name;  // point name after the family prefix; "" : the truncation counter
    std::function<void(FakeEvent&)> set;
    double value;
    std::string action = "query";
    bool sqlBytes = false;
  } cases[] = {
      {".rows_examined.tput", [](FakeEvent& e) { e.examined = 5; }, 15},
      {".rows_sent.tput", [](FakeEvent& e) { e.sent = 6; }, 18},
      {".no_index.tput", [](FakeEvent& e) { e.noIndex = true; }, 3},
      {".no_good_index.tput", [](FakeEvent& e) { e.badIndex = true; }, 3},
      {".lock_time_us", [](FakeEvent& e) { e.lock = std::chrono::nanoseconds(4500); }, 13},  // 13500 ns
      {".sql_bytes", [](FakeEvent& e) { e.text = "select 1"; }, 24, "query", true},
      {".sql_bytes", [](FakeEvent& e) { e.text = "select 1"; }, 24, "prepare", true},
      {".sql_bytes", [](FakeEvent& e) { e.text = "select 1"; }, 0, "execute", true},
      {".sql_bytes", [](FakeEvent& e) { e.text = "select 1"; }, 0, "query", false},
      {"", [](FakeEvent& e) { e.truncated = true; }, 1},
  };
  for (const auto& c : cases) {
    SetUp();
    set_.subsampleFactor = 3;
    set_.sendSqlBytes = c.sqlBytes;
    Aggregator a(set_, nullptr, nullptr, nullptr, clock_);
    FakeEvent e = Ev(c.action);
    c.set(e);
    a.Event(e);
    auto s = Tick(a).value();
    const std::string what = c.action + c.name;
    if (c.name.empty()) {
      // The truncation counter is kind 'd' and is counted once per event, without the factor.
      EXPECT_EQ(Point(s, "host.totals.queries.digest_truncated.tput", 'd'), c.value) << "not scaled";
      continue;
    }
    // The family name is built the way the aggregator picks it, from the action's first letter.
    const std::string family = "host.queries." + c.action.substr(0, 1) + ".00ab00cd00ef0012";
    for (const std::string& prefix : {family, std::string("host.totals.queries")}) {
      // A zero in the table means the point must be missing from both the statement family and the
      // totals, not present at zero.
      if (c.value == 0) {
        EXPECT_FALSE(Point(s, prefix + c.name)) << what;
      } else {
        EXPECT_EQ(Point(s, prefix + c.name), c.value) << what;
      }
    }
  }
}

// Quantile admission is throttled by clock reading. The second event comes at the same reading and
// is counted but not admitted, so id 2 has throughput and no p99; 7000 ns gives p99 7.
TEST_F(Metrics, P99PresentOnlyWhenAdmitted) {
  Aggregator a(set_, nullptr, nullptr, nullptr, clock_);
  clock_.Advance(1ms);
  a.Event(Ev("query", 7000));
  FakeEvent other = Ev("query", 9000);
  other.id = 2;
  a.Event(other);  // same clock reading: not admitted
  auto s = Tick(a).value();
  EXPECT_EQ(Point(s, kQ + ".p99_latency_us"), 7);
  EXPECT_TRUE(Point(s, "host.queries.q.0000000000000002.tput"));
  EXPECT_FALSE(Point(s, "host.queries.q.0000000000000002.p99_latency_us"));
  // A clock stepped back does not stop admissions until it catches up.
  clock_.Advance(-1h);
  // The clock is now an hour earlier than the last admission, and the event is still admitted,
  // giving p99 9 from 9000 ns.
  a.Event(other);
  auto s2 = a.Tick(clock_.Now()).value();
  EXPECT_EQ(Point(s2, "host.queries.q.0000000000000002.p99_latency_us"), 9);
}

// Each event's error and flags count for that event only, whatever came before it.
TEST_F(Metrics, ErrorsAndFlagsOfASecondCountPerEvent) {
  struct Step {
    std::string error;
    bool slow = false;
    bool explain = false;
  };
  struct Case {
    std::vector<Step> steps;
    std::map<std::string, double> want;  // point names after the statement prefix; all ".errors" ones
    double slow;
  } cases[] = {
      {{{"42P01"}, {""}, {"23505"}, {""}},
       {{".errors.tput", 2}, {".errors.42p01.tput", 1}, {".errors.23505.tput", 1}},
       0},
      {{{"42P01"}, {"%%"}, {"", true}}, {{".errors.tput", 1}, {".errors.42p01.tput", 1}}, 1},
      {{{""}, {"42P01", true}, {"42P01"}}, {{".errors.tput", 2}, {".errors.42p01.tput", 2}}, 1},
      {{{"42P01", true, true}, {""}}, {}, 0},
      {{{"42P01"}, {"23505", true, true}, {"", true}}, {{".errors.tput", 1}, {".errors.42p01.tput", 1}}, 1},
  };
  // With no database type no ".errors.<type>." names appear, so the expected name set holds only
  // the plain and per-code names.
  set_.dbType = "";
  for (const auto& c : cases) {
    Aggregator a(set_, nullptr, nullptr, nullptr, clock_);
    for (const Step& st : c.steps) {
      FakeEvent e = Ev();
      e.error = st.error;
      e.slow = st.slow;
      if (st.explain) e.tags = {{"zropts", "sampleexplain"}};
      a.Event(e);
    }
    auto s = Tick(a).value();
    std::set<std::string> want;
    for (const auto& [name, v] : c.want) {
      want.insert(kQ + name);
      EXPECT_EQ(Point(s, kQ + name), v) << name;
      EXPECT_EQ(Point(s, "host.totals.queries" + name), v) << name;
    }
    // Comparing the full set of ".errors" names also catches extra points, not just wrong values.
    EXPECT_EQ(NamesWith(s, kQ + ".errors"), want);
    if (c.slow == 0) {
      EXPECT_FALSE(Point(s, kQ + ".slow.tput"));
    } else {
      EXPECT_EQ(Point(s, kQ + ".slow.tput"), c.slow);
    }
    // Every event counts toward throughput, including explain and errored ones.
    EXPECT_EQ(Point(s, kQ + ".tput"), static_cast<double>(c.steps.size()));
  }
}

// With dbType "pgsql" a valid code yields four statement error names: plain, by type, by code, and
// by type and code. The database dimension gets only the plain and per-code forms. Two identical
// events make each total 2.
TEST_F(Metrics, ErrorNames) {
  struct Case {
    std::string error;
    std::vector<std::string> names;  // under the statement prefix
  } cases[] = {
      {"42P01", {".errors.tput", ".errors.pgsql.tput", ".errors.42p01.tput", ".errors.pgsql.42p01.tput"}},
      {"%%", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    Aggregator a(set_, nullptr, nullptr, nullptr, clock_);
    FakeEvent e = Ev();
    e.error = c.error;
    e.database = "d";
    a.Event(e);
    a.Event(e);
    auto s = Tick(a).value();
    std::set<std::string> want;
    for (const auto& n : c.names) {
      want.insert(kQ + n);
      EXPECT_EQ(Point(s, "host.totals.queries" + n), 2) << n;
    }
    EXPECT_EQ(NamesWith(s, kQ + ".errors"), want) << c.error;
    if (!c.names.empty()) {
      EXPECT_EQ(NamesWith(s, "host.dbs.d.errors"),
                (std::set<std::string>{"host.dbs.d.errors.tput", "host.dbs.d.errors.42p01.tput"}));
    }
  }
  // Without a type the statement family reduces to the plain and per-code error names.
  set_.dbType = "";
  Aggregator a(set_, nullptr, nullptr, nullptr, clock_);
  FakeEvent e = Ev();
  e.error = "42P01";
  a.Event(e);
  auto s = Tick(a).value();
  EXPECT_EQ(NamesWith(s, kQ + ".errors"), (std::set<std::string>{kQ + ".errors.tput", kQ + ".errors.42p01.tput"}));
}

// From the cases, a value counts in the first band whose upper bound it does not exceed: 100 µs is
// still band 0 and 0.00010001 s is band 1. Values of 1 µs and below, negatives and NaN count in no
// band.
TEST_F(Metrics, BandBounds) {
  struct Case {
    double seconds;
    int band;  // -1: none
  } cases[] = {{0.000001, -1}, {0.0000011, 0}, {0.0001, 0}, {0.00010001, 1}, {0.0005, 1},
               {0.001, 2},     {0.64, 10},     {1.0, 11},   {1.5, 12},       {-1, -1}};
  for (const auto& c : cases) {
    histogram h = latencyHistogram();
    h.Inc(c.seconds);
    for (int i = 0; i < 13; i++) EXPECT_EQ(h.Bands()[i].count, i == c.band ? 1u : 0u) << c.seconds << " band " << i;
  }
  histogram h = latencyHistogram();
  h.Inc(std::nan(""));
  for (const auto& b : h.Bands()) EXPECT_EQ(b.count, 0u);
  // A duration lands where its seconds land, next to every bound, an odd bound included.
  constexpr double kInf = std::numeric_limits<double>::infinity();
  // The second prototype has bounds at NaN, -inf, negative, tiny and very large values, so the
  // probes check that seconds and whole-nanosecond paths agree even on unusual bounds.
  const histogram hists[] = {
      latencyHistogram(),
      newHistogram(
          3, "0", "inf",
          {{0, std::nan(""), "a"}, {0, -kInf, "b"}, {0, -1, "c"}, {0, 0.3, "d"}, {0, 2.5e-9, "e"}, {0, 9.3e9, "f"}}),
  };
  for (const histogram& proto : hists) {
    std::vector<int64_t> probes = {std::numeric_limits<int64_t>::min(), -1, 0, 999, 1000, 1001, 1002,
                                   std::numeric_limits<int64_t>::max()};
    for (const auto& b : proto.Bands()) {
      // Bounds that are NaN (the negated compare is true for NaN), infinite, or 9e9 s and beyond
      // are skipped, so max × 1e9 always fits in int64.
      if (!(std::abs(b.max) < 9e9)) continue;
      // Probes fall three nanoseconds either side of each bound, where the two conversions would
      // most likely disagree.
      const auto at = static_cast<int64_t>(b.max * 1e9);
      for (int64_t d = -3; d <= 3; d++) probes.push_back(at + d);
    }
    for (int64_t ns : probes) {
      // Fresh copies of the prototype for each probe, so each starts with every band at zero.
      histogram bySeconds = proto, byDuration = proto;
      bySeconds.Inc(platform::clock::Seconds(ns));
      byDuration.IncDuration(ns);
      for (size_t i = 0; i < proto.Bands().size(); i++) {
        EXPECT_EQ(byDuration.Bands()[i].count, bySeconds.Bands()[i].count) << ns << " band " << i;
      }
    }
  }
  // Through the event path: whole seconds plus the remaining nanoseconds.
  Aggregator a(set_, nullptr, nullptr, nullptr, clock_);
  a.Event(Ev("query", 100000));
  a.Event(Ev("query", 1000));
  a.Event(Ev("query", 1500000000));
  auto s = Tick(a).value();
  // Of the three events, 100 µs falls in band 0, 1 µs falls nowhere, and 1.5 s falls in the open
  // top band, so band 0 holds 1.
  EXPECT_EQ(Point(s, "host.totals.queries.latency.band_0000000us_0000100us.count"), 1);
  EXPECT_EQ(Point(s, "host.totals.queries.latency.band_1000000us_inf.count"), 1);
}

// A family with nothing to report still makes the tick return a sample of 13 bands and two
// counters, with no statement points. The prune in Minute after that idle second removes every
// family, and the next tick returns nothing.
TEST_F(Metrics, IdleTicksThenPrune) {
  Aggregator a(set_, nullptr, nullptr, nullptr, clock_);
  EXPECT_FALSE(Tick(a)) << "nothing yet";
  a.Event(Ev());
  ASSERT_TRUE(Tick(a));
  auto idle = Tick(a);
  ASSERT_TRUE(idle) << "families still held";
  EXPECT_EQ(NamesWith(*idle, "host.queries.").size(), 0u);
  EXPECT_EQ(idle->Points.size(), 15u) << "13 bands and the two counters";
  a.Minute(clock_.Now());
  EXPECT_EQ(a.StatementFamilies(), 0u);
  EXPECT_EQ(a.DimensionFamilies(), 0u);
  EXPECT_FALSE(Tick(a));
}

// Verbs in runs and alternating, and a verb seen again after its family was pruned.
TEST_F(Metrics, VerbFamiliesAcrossRunsAndPrunes) {
  Aggregator a(set_, nullptr, nullptr, nullptr, clock_);
  auto verbs = [&](std::initializer_list<const char*> vs) {
    for (const char* v : vs) {
      FakeEvent e = Ev();
      e.verb = v;
      a.Event(e);
    }
    return Tick(a).value();
  };
  // Verbs count without regard to case: SELECT and select make 4 in one family.
  auto s = verbs({"SELECT", "SELECT", "UPDATE", "select", "INSERT", "SELECT"});
  EXPECT_EQ(Point(s, "host.verbs.select.tput"), 4);
  EXPECT_EQ(Point(s, "host.verbs.update.tput"), 1);
  EXPECT_EQ(Point(s, "host.verbs.insert.tput"), 1);
  // More verbs in turn than are kept at hand, some spelt two ways.
  s = verbs({"BEGIN", "SELECT", "UPDATE", "INSERT", "END",    "DELETE", "FETCH", "MOVE",
             "COPY",  "VACUUM", "begin",  "SELECT", "update", "INSERT", "END",   "DELETE",
             "FETCH", "MOVE",   "COPY",   "VACUUM", "Begin",  "select"});
  for (const char* v : {"update", "insert", "end", "delete", "fetch", "move", "copy", "vacuum"}) {
    EXPECT_EQ(Point(s, std::string("host.verbs.") + v + ".tput"), 2) << v;
  }
  // Of the 22 events, BEGIN, begin and Begin make 3, and SELECT, SELECT and select make 3; every
  // other verb appears twice.
  EXPECT_EQ(Point(s, "host.verbs.begin.tput"), 3);
  EXPECT_EQ(Point(s, "host.verbs.select.tput"), 3);
  // An idle second precedes the prune, as in IdleTicksThenPrune, so every verb family can be
  // removed.
  ASSERT_TRUE(Tick(a));  // idle: every family can go
  a.Minute(clock_.Now());
  EXPECT_EQ(a.DimensionFamilies(), 0u);
  // Counts after the prune start from zero in new families.
  s = verbs({"SELECT", "UPDATE", "SELECT"});
  EXPECT_EQ(Point(s, "host.verbs.select.tput"), 2);
  EXPECT_EQ(Point(s, "host.verbs.update.tput"), 1);
}

// More statements in turn than are kept at hand, one id under several initials, and statements
// seen again after their families were pruned: each count lands in its own family.
TEST_F(Metrics, StatementFamiliesAcrossManyIdsAndPrunes) {
  Aggregator a(set_, nullptr, nullptr, nullptr, clock_);
  const char* actions[] = {"query", "execute", "prepare", "fetch", "close"};
  auto name = [](char initial, uint64_t id) {
    char hex[17];
    // hex holds 16 digits plus the terminator, giving names in the same zero-padded lower-case
    // form as kQ.
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(id));
    return std::string("host.queries.") + initial + "." + hex + ".tput";
  };
  auto run = [&](int rounds, uint64_t ids) {
    for (int r = 0; r < rounds; r++) {
      for (uint64_t id = 1; id <= ids; id++) {
        for (const char* action : actions) {
          FakeEvent e = Ev(action);
          // Multiplying by 0x1000100010001 repeats the small id in each 16-bit group, so every id
          // stays distinct while its hex name has non-zero digits in several places.
          e.id = id * 0x1000100010001ull;
          a.Event(e);
        }
      }
    }
    return Tick(a).value();
  };
  auto s = run(3, 40);
  for (uint64_t id = 1; id <= 40; id++) {
    for (const char* action : actions) {
      EXPECT_EQ(Point(s, name(action[0], id * 0x1000100010001ull)), 3) << action << " " << id;
    }
  }
  // 40 ids × 5 actions = 200 statement families.
  EXPECT_EQ(a.StatementFamilies(), 200u);
  ASSERT_TRUE(Tick(a));  // idle: every family can go
  a.Minute(clock_.Now());
  EXPECT_EQ(a.StatementFamilies(), 0u);
  // The last statement before the prune comes first after it.
  FakeEvent last = Ev("close");
  last.id = 40 * 0x1000100010001ull;
  a.Event(last);
  EXPECT_EQ(a.StatementFamilies(), 1u);
  EXPECT_EQ(Point(Tick(a).value(), name('c', last.id)), 1);
  // Two more rounds over all 200 families after the prune give a count of 2 in each.
  s = run(2, 40);
  EXPECT_EQ(a.StatementFamilies(), 200u);
  for (uint64_t id = 1; id <= 40; id++) EXPECT_EQ(Point(s, name('e', id * 0x1000100010001ull)), 2) << id;
}

// Minute runs before the tick that would send the cursor's rows. The statement family survives the
// prune, and both it and the FETCH verb family report the 4 rows in the next sample.
TEST_F(Metrics, PruneKeepsUnsentCursorCounts) {
  Aggregator a(set_, nullptr, nullptr, nullptr, clock_);
  FakeEvent cur = Ev("fetch");
  cur.cursor = true;
  cur.affected = 4;
  cur.verb = "FETCH";
  a.Event(cur);
  a.Minute(clock_.Now());  // before the second's sample
  EXPECT_EQ(a.StatementFamilies(), 1u);
  auto s = Tick(a).value();
  EXPECT_EQ(Point(s, "host.queries.f.00ab00cd00ef0012.affected_rows.tput"), 4);
  EXPECT_EQ(Point(s, "host.verbs.fetch.affected_rows.tput"), 4);
}

// In dry run a tick with no events at all still yields the 13 bands and two counters. A tick at
// the zero Time is answered with a sample stamped 0.
TEST_F(Metrics, DryRunTicksWithoutTraffic) {
  set_.dryRun = true;
  Aggregator a(set_, nullptr, nullptr, nullptr, clock_);
  auto s = Tick(a);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Points.size(), 15u);
  auto z = a.Tick(platform::clock::Time{});
  ASSERT_TRUE(z);
  EXPECT_EQ(z->Timestamp.v, 0u);
}

TEST_F(Metrics, SaturatesInsteadOfWrapping) {
  // 2^32 makes scaled counts large enough that 32-bit products or repeated sums would overflow.
  set_.subsampleFactor = uint64_t{1} << 32;
  Aggregator a(set_, nullptr, nullptr, nullptr, clock_);
  FakeEvent e = Ev("query", INT64_MAX);
  e.affected = UINT64_MAX;
  e.error = "XX000";
  for (int i = 0; i < 3; i++) a.Event(e);
  auto s = Tick(a).value();
  // Three events of INT64_MAX ns still report INT64_MAX / 1000 µs: the sum stops at the largest
  // value instead of wrapping.
  EXPECT_EQ(Point(s, kQ + ".time_us"), static_cast<double>(INT64_MAX / 1000));
  EXPECT_EQ(Point(s, kQ + ".affected_rows.tput"), static_cast<double>(UINT64_MAX));
  // 3 × 2^32 fits in 64 bits, so throughput and error counts are exact rather than capped.
  EXPECT_EQ(Point(s, kQ + ".tput"), 3.0 * 4294967296.0);
  EXPECT_EQ(Point(s, kQ + ".errors.xx000.tput"), 3.0 * 4294967296.0) << "scaled in 64 bits";
  for (const auto& [n, p] : s.Points) EXPECT_GE(p.Value, 0) << n;
}

// A 300-character tag value and database name cannot appear in point names. The query tags are
// still sent (database, app, short, in that order), but no tag family is made for the long value,
// and every point name stays within kMaxPointName.
TEST_F(Metrics, NoNameOverTheLimit) {
  auto tags = platform::chan::Make<QueryTag>(16);
  Aggregator a(set_, nullptr, tags, nullptr, clock_);
  FakeEvent e = Ev();
  const std::string longValue(300, 'v');
  e.tags = {{"app", longValue}, {"short", "x"}};
  e.database = std::string(300, 'd');
  a.Event(e);
  std::vector<QueryTag> got;
  while (auto t = tags->TryRecv().value) got.push_back(*t);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1], (QueryTag{kId, "app", longValue})) << "the query tag is still offered";
  EXPECT_EQ(a.TagFamilyCount(), 1u) << "no family for the long value";
  auto s = Tick(a).value();
  for (const auto& [n, p] : s.Points) EXPECT_LE(n.size(), kMaxPointName) << n;
  EXPECT_EQ(Point(s, "host.queries.tagged.short.x.tput"), 1);
  EXPECT_EQ(Point(s, "host.totals.queries.tagged.tput"), 1);
  EXPECT_EQ(Point(s, kQ + ".tput"), 1);
}

// The tag rate detector reports the number of distinct tag values and the average throughput as
// gauges, and reports the primed point only once 360 s have passed since it was made. Unprimed, 9
// distinct values are emitted while 10 are not. Primed, all 50 are emitted, and only emitted tag
// families are kept.
TEST_F(Metrics, TagEmission) {
  struct Case {
    const char* name;
    int distinct;  // tag values in the second
    bool primed;   // detector made 360 s before
    bool emitted;
  } cases[] = {
      {"unprimed, few", 9, false, true},
      {"unprimed, at the rate", 10, false, false},
      {"primed, many", 50, true, true},
  };
  for (const auto& c : cases) {
    Aggregator a(set_, nullptr, nullptr, nullptr, clock_);
    if (c.primed) clock_.Advance(360s);
    for (int i = 0; i < c.distinct; i++) {
      FakeEvent e = Ev();
      e.tags = {{"app", "v" + std::to_string(i)}};
      a.Event(e);
    }
    auto s = Tick(a).value();
    EXPECT_EQ(Point(s, "agents.zr_pgsql_query.tags.per_tag_totals", 'g'), c.distinct) << c.name;
    EXPECT_TRUE(Point(s, "agents.zr_pgsql_query.tags.avg_tput", 'g')) << c.name;
    EXPECT_EQ(Point(s, "agents.zr_pgsql_query.tags.primed", 'g').has_value(), c.primed) << c.name;
    EXPECT_EQ(Point(s, "host.totals.queries.tagged.tput").has_value(), c.emitted) << c.name;
    size_t tput = 0;
    for (const auto& n : NamesWith(s, "host.queries.tagged.")) tput += n.ends_with(".tput");
    EXPECT_EQ(tput, c.emitted ? c.distinct : 0) << c.name;
    EXPECT_EQ(a.TagFamilyCount(), c.emitted ? c.distinct : 0) << c.name << ": only emitted families survive";
  }
}

// Feeds n new tag values in each second for the given seconds, ticking after each.
void FloodTags(Aggregator& a, FakeClock& clock, int seconds, int perSecond, const std::string& name, int& serial) {
  for (int s = 0; s < seconds; s++) {
    for (int i = 0; i < perSecond; i++) {
      FakeEvent e;
      e.action = "query";
      // serial keeps growing across calls, so every value is new to the detector.
      e.tags = {{name, "v" + std::to_string(serial++)}};
      a.Event(e);
    }
    clock.Advance(1s);
    a.Tick(clock.Now());
  }
}

// 450 seconds at 20 new values a second. The blocker callback receives "req" once, the settings
// keep tagging on, and the detector is replaced. The log may show either the blocking line or the
// misfire line.
TEST_F(Metrics, HighTagRateBlocksTheName) {
  ::zr::testing::LogLines log(log::INFO);
  std::vector<std::string> blocked;
  Aggregator a(
      set_, [&](const std::string& n) { blocked.push_back(n); }, nullptr, nullptr, clock_);
  int serial = 0;
  // 20 new values a second: high once three finished buckets were at or above 10.
  FloodTags(a, clock_, 5 * 90, 20, "req", serial);
  EXPECT_EQ(blocked, std::vector<std::string>{"req"});
  EXPECT_FALSE(set_.disableTagging);
  EXPECT_TRUE(a.HasDetector()) << "replaced by a new one";
  EXPECT_TRUE(log.Has("[INFO] tag req triggered the Tag Rate detector [20 in 20; 1 tag names], blocking") ||
              log.Has("tagrate detector misfire"));
}

// Without a blocker the protection switches tag metrics off in the settings; the loop's next run
// on the same settings (its restart) keeps them off.
TEST_F(Metrics, TaggingSwitchedOffStaysOffForTheNextRun) {
  ::zr::testing::LogLines log(log::INFO);
  {
    // The block ends this aggregator before the next one is built on the same settings.
    Aggregator a(set_, nullptr, nullptr, nullptr, clock_);
    int serial = 0;
    FloodTags(a, clock_, 5 * 90, 20, "req", serial);
    // With no blocker the detector is dropped along with tagging.
    EXPECT_FALSE(a.HasDetector());
  }
  EXPECT_TRUE(set_.disableTagging);
  EXPECT_TRUE(log.Has("[WARN] cannot blacklist individual tags [\"req\"]; disabling tag metrics"));
  Aggregator next(set_, nullptr, nullptr, nullptr, clock_);
  EXPECT_FALSE(next.HasDetector());
  FakeEvent e = Ev();
  e.tags = {{"app", "a"}};
  next.Event(e);
  // The new aggregator reads disableTagging from the shared settings, so even one tag makes no
  // family.
  EXPECT_EQ(next.TagFamilyCount(), 0u);
}

// An event that tells when the loop first reads it.
struct AnnouncedEvent : FakeEvent {
  explicit AnnouncedEvent(FakeEvent e) : FakeEvent(std::move(e)) {}
  const std::string& Action() const override {
    // Action is const, so the signal is mutable so that it can be closed here on the loop's first
    // read.
    seen.Close();
    return action;
  }
  mutable platform::chan::Signal seen;
};

// One thread floods the event channel with the same event while the loop runs SampleMetricsWith.
// After the first event is read, five ticks one second apart each must still get a sample, its
// timestamp moving by one per tick. The first sample must already count the query.
TEST_F(Metrics, TickServedUnderEventFlood) {
  auto events = platform::chan::Make<proto::query::QueryEventPtr>(1024);
  auto stats = platform::chan::Make<Sample>(400);
  auto tick = platform::chan::Make<platform::clock::Time>(1);
  std::atomic<bool> stop{false};
  auto e = std::make_shared<AnnouncedEvent>(Ev());
  std::thread flood([&] {
    while (!stop.load()) events->Send(e);
  });
  std::thread loop(
      [&] { SampleMetricsWith(set_, events, stats, tick, nullptr, nullptr, nullptr, nullptr, nullptr, clock_); });
  // A tick before the first event finds no family and rightly sends nothing.
  e->seen.Wait();
  for (int i = 1; i <= 5; i++) {
    // The tick channel holds one value, so each send waits for the loop to take the previous tick.
    tick->Send(FakeClock::kDefaultStart + std::chrono::seconds(i));
    auto s = stats->Recv();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->Timestamp.v, core::ts::FromTime(FakeClock::kDefaultStart).v + i);
    if (i == 1) {
      EXPECT_GE(Point(*s, kQ + ".tput").value_or(0), 1);
    }
  }
  // Serving ticks leaves the database status alive at the fake clock's time.
  EXPECT_TRUE(dbstatus::IsAlive(clock_));
  stop = true;
  // The loop is the events' only receiver: draining them here too could leave it waiting for
  // values it had counted as queued when the ticks ended.
  tick->Close();
  loop.join();
  // A flood waiting for room on the full channel gives up.
  events->Close();
  flood.join();
}

// Closing the event input ends the loop with one last sample, but only when it counted events and
// is not in dry run. In dry run the closed input leaves the loop serving ticks until a zero-Time
// tick ends it, with no last sample after that.
TEST_F(Metrics, FinalSampleWhenEventsClose) {
  struct Case {
    bool dryRun;
    int events;
    bool final;
  } cases[] = {{false, 2, true}, {false, 0, false}, {true, 2, false}};
  for (const auto& c : cases) {
    set_.dryRun = c.dryRun;
    auto events = platform::chan::Make<proto::query::QueryEventPtr>(16);
    auto stats = platform::chan::Make<Sample>(400);
    auto tick = platform::chan::Make<platform::clock::Time>(1);
    // The events are queued and the channel closed before the loop starts, so the loop sees all of
    // them followed by the close.
    for (int i = 0; i < c.events; i++) events->Send(std::make_shared<FakeEvent>(Ev()));
    events->Close();
    std::thread loop(
        [&] { SampleMetricsWith(set_, events, stats, tick, nullptr, nullptr, nullptr, nullptr, nullptr, clock_); });
    if (c.dryRun) {
      // The closed input leaves the loop serving ticks until the zero tick.
      tick->Send(clock_.Now() + 1s);
      auto s = stats->Recv().value();
      EXPECT_EQ(Point(s, "host.totals.queries.tput"), 2);
      tick->Send(platform::clock::Time{});
      EXPECT_EQ(stats->Recv().value().Timestamp.v, 0u);
    }
    loop.join();
    auto s = stats->TryRecv();
    EXPECT_EQ(s.value.has_value(), c.final) << c.dryRun << " " << c.events;
    if (s.value) {
      // The last sample is stamped one second past the clock's reading.
      EXPECT_EQ(s.value->Timestamp.v, core::ts::FromTime(clock_.Now()).v + 1);
      EXPECT_EQ(Point(*s.value, kQ + ".tput"), 2);
      EXPECT_EQ(Point(*s.value, "host.totals.queries.tput"), 2);
    }
  }
}

// The ticks end while the events' writer has left many events queued (closed or not): the loop,
// whichever of the two it serves first, counts every one in a last sample before it returns.
TEST_F(Metrics, QueuedEventsCountWhenTicksEnd) {
  constexpr int kQueued = 16 * 256;  // many batches, so serving the tick first cannot slip by
  for (const bool closed : {true, false}) {
    auto events = platform::chan::Make<proto::query::QueryEventPtr>(kQueued);
    auto stats = platform::chan::Make<Sample>(400);
    auto tick = platform::chan::Make<platform::clock::Time>(1);
    auto e = std::make_shared<FakeEvent>(Ev());
    for (int i = 0; i < kQueued; i++) events->Send(e);
    if (closed) events->Close();
    tick->Close();
    // Both channels are already in their final state, so the loop runs on this thread and returns
    // on its own.
    SampleMetricsWith(set_, events, stats, tick, nullptr, nullptr, nullptr, nullptr, nullptr, clock_);
    auto s = stats->TryRecv();
    ASSERT_TRUE(s.value) << closed;
    EXPECT_EQ(Point(*s.value, "host.totals.queries.tput"), kQueued) << closed;
    // The queued events go into one last sample, and nothing follows it.
    EXPECT_FALSE(stats->TryRecv().value) << closed;
  }
}

}  // namespace
}  // namespace zr::agents::dbagent
