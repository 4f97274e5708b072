#include "core/telemetry/telemetry.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace zr::core::telemetry
