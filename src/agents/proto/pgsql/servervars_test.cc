#include "agents/proto/pgsql/servervars.h"

#include <gtest/gtest.h>

#include "agents/proto/pgsql/settings.h"

namespace zr::agents::proto::pgsql {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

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
    SetSlowQueryDuration(seconds(1));
    applyMetricAgentData(c.d);
    EXPECT_EQ(GetSlowQueryDuration(), c.want);
  }
  SetSlowQueryDuration(seconds(1));
}

TEST(ServerVars, ChannelReaderApplies) {
  SetSlowQueryDuration(seconds(1));
  ASSERT_TRUE(MetricAgentDataChan()->Send({1, "log_min_duration_statement", "77"}));
  for (int i = 0; i < 5000 && GetSlowQueryDuration() != milliseconds(77); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(GetSlowQueryDuration(), milliseconds(77));
  SetSlowQueryDuration(seconds(1));
}

}  // namespace
}  // namespace zr::agents::proto::pgsql
