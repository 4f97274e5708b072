#include "core/telemetry/telemetry.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace zr::core::telemetry {
namespace {

TEST(TelemetryTest, ScrubMetricNameComponent) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"Hello, World!", "hello_world_"},
      {"__init__", "init_"},
      {"my-db.prod2", "my_db_prod2"},
      {"ABC", "abc"},
      {"a__b", "a_b"},
      {"", ""},
      {"---", ""},
      {"\xc3\xa9\xc3\xa8", ""},    // only bytes outside ASCII
      {"caf\xc3\xa9 x", "caf_x"},  // each byte of a multi-byte character is an other byte
      {"what?is 10.1.2.3", "what?is_10_1_2_3"},
  };
  for (const auto& c : cases) EXPECT_EQ(ScrubMetricNameComponent(c.in), c.want) << c.in;
}

TEST(TelemetryTest, DigestNumbers) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"db_2019_01", "db_?_?"},
      {"123", "?"},
      {"x1y22z333", "x?y?z?"},
      {"no digits", "no digits"},
      {"", ""},
      {"9a", "?a"},
      {"a?1", "a??"},
      {"\xff"
       "0",
       "\xff?"},
  };
  for (const auto& c : cases) EXPECT_EQ(DigestNumbers(c.in), c.want) << c.in;
}

TEST(TelemetryTest, AddReplacesAndObservationsCarryHeader) {
  Sample s = NewSample(42, ts::Ts{1700000000});
  EXPECT_EQ(s.GetNumMetrics(), 0u);
  EXPECT_TRUE(s.GetObservations().empty());

  s.Add("a.b", 1, SpecimenCounter);
  s.Add("c.d", 2, SpecimenGauge);
  s.Add("a.b", 3.5, SpecimenCumulative);  // replaces value and kind
  ASSERT_EQ(s.GetNumMetrics(), 2u);
  EXPECT_EQ(s.Points.at("a.b").Name, "a.b");
  EXPECT_EQ(s.Points.at("a.b").Value, 3.5);
  EXPECT_EQ(s.Points.at("a.b").Type, 'd');

  auto obs = s.GetObservations();
  ASSERT_EQ(obs.size(), 2u);
  std::set<std::string> names;
  for (const auto& o : obs) {
    EXPECT_EQ(o.Host, 42u);
    EXPECT_EQ(o.Timestamp.v, 1700000000u);
    EXPECT_EQ(o.Rate, 0);
    const auto& p = s.Points.at(std::string(o.Name));
    EXPECT_EQ(o.Value, p.Value);
    EXPECT_EQ(o.Type, p.Type);
    names.insert(std::string(o.Name));
  }
  EXPECT_EQ(names, (std::set<std::string>{"a.b", "c.d"}));

  // The reusing form clears what was there.
  std::vector<Observation> again(7);
  s.GetObservations(again);
  EXPECT_EQ(again.size(), 2u);
}

}  // namespace
}  // namespace zr::core::telemetry
