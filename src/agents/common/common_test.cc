/*
 * Unit tests for the shared helpers: the fixed query ids against their hash, record equality,
 * placeholder path rewriting and the origin tag. Each table case reports its input text when it
 * fails.
 */
#include "agents/common/common.h"

#include <gtest/gtest.h>

#include "core/ident/ident.h"

namespace zr::agents::common {
namespace {

// The constants are checked against IDFromString, so changing either string or the hash makes this
// fail.
TEST(CommonTest, FixedQueryIds) {
  EXPECT_EQ(MalformedQueryID, core::ident::IDFromString("malformed query"));
  EXPECT_EQ(UnknownPreparedStatementID, core::ident::IDFromString("unknown prepared statement"));
}

// The defaulted operator== compares every field, so each changed field is tried on its own.
TEST(CommonTest, MetricAgentDataEquality) {
  const MetricAgentData a{MetricAgentVariable, "work_mem", "4MB"};
  EXPECT_EQ(a, (MetricAgentData{1, "work_mem", "4MB"}));
  EXPECT_NE(a, (MetricAgentData{2, "work_mem", "4MB"}));
  EXPECT_NE(a, (MetricAgentData{1, "work_mem", "8MB"}));
}

TEST(CommonTest, ReplacePathPart) {
  struct Case {
    std::string path, part, replacement, want;
  };
  // The cases cover the first occurrence only, ".." climbing past the placeholder, an empty
  // replacement giving "" and an absent or empty part leaving the path uncleaned.
  const std::vector<Case> cases = {
      {"{RUNDIR}/zorvane/zr-aggregator/ipc.gob", "{RUNDIR}", "/var/run/zorvane",
       "/var/run/zorvane/zorvane/zr-aggregator/ipc.gob"},
      {"{RUNDIR}", "{RUNDIR}", "/var/run/", "/var/run"},
      {"{RUNDIR}/a/{RUNDIR}", "{RUNDIR}", "/r", "/r/a/{RUNDIR}"},  // only the first
      {"/x/{RUNDIR}//./b/../c/", "{RUNDIR}", "r", "/x/r/c"},
      {"a/{D}/../../..", "{D}", "b", ".."},
      {"/{D}/../..", "{D}", "b", "/"},
      {"{D}", "{D}", "", ""},
      {"/keep//as/is/", "", "x", "/keep//as/is/"},  // empty part: unchanged, not even cleaned
      {"/keep//as/is/", "{RUNDIR}", "x", "/keep//as/is/"},
  };
  for (const auto& c : cases) EXPECT_EQ(ReplacePathPart(c.path, c.part, c.replacement), c.want) << c.path;

  // The slice keeps its order and length, and an entry without the part comes back unchanged.
  EXPECT_EQ(ReplacePathPartSlice({"{R}/a", "b", "{R}"}, "{R}", "/run"),
            (std::vector<std::string>{"/run/a", "b", "/run"}));
  EXPECT_TRUE(ReplacePathPartSlice({}, "{R}", "/run").empty());
}

TEST(CommonTest, ScrubOriginTag) {
  struct Case {
    std::string origin, want;
  };
  // The expected results are those of the telemetry scrubber: dots, colons and dashes become
  // underscores, letters are lowered, and leading separators vanish.
  const std::vector<Case> cases = {
      {"10.1.2.3:5432", "10_1_2_3"},
      {"[::1]:5432", "1"},  // "::1" scrubbed
      {"[fe80::AB]:1", "fe80_ab"},
      {"[Open-Bracket", "open_bracket"},  // no "]": the whole text
      {"[::1", ""},                       // no "]" but a ":": the text before it
      {"Host.Name", "host_name"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ScrubOriginTag(c.origin), c.want) << c.origin;
}

}  // namespace
}  // namespace zr::agents::common
