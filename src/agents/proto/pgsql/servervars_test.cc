/*
 * Tests the server-variable reader: which records move the slow-query threshold, that the
 * channel's task applies them, and that a flooding peer gets a bounded number of short log lines.
 * A fresh DecoderRuntime starts at 1s, so a wanted 1s means the record left the threshold alone.
 */
#include "agents/proto/pgsql/servervars.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "agents/proto/pgsql/settings.h"
#include "log/testing_log.h"

namespace zr::agents::proto::pgsql {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The bound is kMaxMillis, int64 max divided by 1'000'000, so 9223372036854 is the largest count
// accepted and one more is rejected; zero, negative, suffixed and empty values, another name and
// type 2 leave the default.
TEST(ServerVars, SlowQueryThreshold) {
  struct Case {
    common::MetricAgentData d;
    platform::clock::Duration want;
  } cases[] = {
      {{1, "log_min_duration_statement", "250"}, milliseconds(250)},
      {{1, "log_min_duration_statement", "0"}, seconds(1)},
      {{1, "log_min_duration_statement", "-1"}, seconds(1)},
      {{1, "log_min_duration_statement", "abc"}, seconds(1)},
      {{1, "log_min_duration_statement", "250ms"}, seconds(1)},
      {{1, "log_min_duration_statement", ""}, seconds(1)},
      {{1, "log_min_duration_statement", "9223372036855"}, seconds(1)},
      {{1, "log_min_duration_statement", "9223372036854"}, milliseconds(9223372036854)},
      {{1, "work_mem", "4096"}, seconds(1)},
      {{2, "log_min_duration_statement", "5"}, seconds(1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.d.Value);
    auto runtime = std::make_shared<DecoderRuntime>();
    ServerVarsReader(runtime).Apply(c.d);
    EXPECT_EQ(runtime->SlowQueryDuration(), c.want);
  }
}

TEST(ServerVars, ChannelReaderApplies) {
  auto runtime = std::make_shared<DecoderRuntime>();
  auto ch = NewMetricAgentDataChan(runtime);
  ASSERT_TRUE(ch->Send({1, "log_min_duration_statement", "77"}));
  // The reader task applies records on its own, so this polls up to 5000 times a millisecond apart
  // before checking.
  for (int i = 0; i < 5000 && runtime->SlowQueryDuration() != milliseconds(77); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(runtime->SlowQueryDuration(), milliseconds(77));
  ch->Close();
}

// A peer that floods the link with records: the log gets a bounded number of short lines, and the
// threshold still follows every record.
class ServerVarsFlood : public log::LogTest {
 protected:
  std::size_t Bytes() {
    std::size_t n = 0;
    for (const auto& w : sink_->Writes()) n += w.size();
    return n;
  }
  std::shared_ptr<DecoderRuntime> runtime_ = std::make_shared<DecoderRuntime>();
  // The reader is given the fixture's clock, so only clock_.Advance makes a kind and name due for
  // another line.
  ServerVarsReader reader_{runtime_, &clock_};
};

TEST_F(ServerVarsFlood, OneShortLinePerNameAMinute) {
  const std::string big(64 * 1024, 'v');
  struct Case {
    std::string what;
    std::function<common::MetricAgentData(int)> record;
    std::string line;  // what the first line of the minute holds
    std::size_t lines = 1;
  } cases[] = {
      {"another variable",
       [&](int) {
         return common::MetricAgentData{1, "work_mem", big};
       },
       "MetricAgentVariable [work_mem]=[" + std::string(kServerVarValueBytes, 'v') + "... (65536 bytes)]"},
      {"a value that is no threshold",
       [&](int) {
         return common::MetricAgentData{1, "log_min_duration_statement", big};
       },
       "MetricAgentVariable [log_min_duration_statement]=[" + std::string(kServerVarValueBytes, 'v') +
           "... (65536 bytes)]"},
      {"another type",
       [&](int) {
         return common::MetricAgentData{7, big, "x"};
       },
       "MetricAgentData Type=7 [" + std::string(kServerVarNameBytes, 'v') + "... (65536 bytes)]=[x]"},
      {"a threshold that keeps changing: one line per new value",
       [](int i) {
         // i = 0 sends 8, then 7 and 8 alternate; change lines are keyed by value, so the minute
         // holds one line for 1s to 8ms and one for 8ms to 7ms.
         return common::MetricAgentData{1, "log_min_duration_statement", i % 2 ? "7" : "8"};
       },
       "SlowQueryDuration changed from 1s to 8ms", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sink_->Clear();
    runtime_->SetSlowQueryDuration(seconds(1));
    for (int i = 0; i < 2000; i++) reader_.Apply(c.record(i));
    auto w = sink_->Writes();
    ASSERT_EQ(w.size(), c.lines);
    EXPECT_NE(w[0].find(c.line), std::string::npos) << w[0];
    EXPECT_LT(Bytes(), 400 * c.lines);
    // A minute later the name is told again, once.
    clock_.Advance(std::chrono::minutes(1));
    // A minute on, each key is due again; in the changing case the runtime ended on 7, so both
    // values are told once more.
    for (int i = 0; i < 2000; i++) reader_.Apply(c.record(i));
    EXPECT_EQ(sink_->Writes().size(), 2 * c.lines);
  }
  runtime_->SetSlowQueryDuration(seconds(1));
  // The threshold followed each record all the same.
  reader_.Apply({1, "log_min_duration_statement", "7"});
  EXPECT_EQ(runtime_->SlowQueryDuration(), milliseconds(7));
}

TEST_F(ServerVarsFlood, NewNamesWithoutEndAreBounded) {
  const std::string tail(4096, 'n');
  // The digits stay within the first 64 bytes, so every key differs; the map fills at
  // kServerVarNames, and later names find nothing due to erase.
  for (int i = 0; i < 20000; i++) reader_.Apply({1, std::to_string(i) + tail, "1"});
  EXPECT_EQ(sink_->Writes().size(), kServerVarNames);
  EXPECT_LT(Bytes(), kServerVarNames * 400);
  // Names told a minute ago make room for new ones.
  clock_.Advance(std::chrono::minutes(1));
  // The first new name finds the map full, every entry is a minute old and erased, so another
  // kServerVarNames names get lines.
  for (int i = 20000; i < 40000; i++) reader_.Apply({1, std::to_string(i) + tail, "1"});
  EXPECT_EQ(sink_->Writes().size(), 2 * kServerVarNames);
  // Names cut to the same text count as one.
  sink_->Clear();
  clock_.Advance(std::chrono::minutes(1));
  // Cut keeps the first 64 bytes, all 'p', so the 100 names share one key.
  for (int i = 0; i < 100; i++) reader_.Apply({1, std::string(kServerVarNameBytes, 'p') + std::to_string(i), "1"});
  EXPECT_EQ(sink_->Writes().size(), 1u);
}

}  // namespace
}  // namespace zr::agents::proto::pgsql
