#include "agents/queries/tagrate/tagrate.h"

#include <gtest/gtest.h>

namespace zr::agents::queries::tagrate {
namespace {

using core::ts::Ts;

TEST(TagRate, RepeatsWithinThresholdCountOnce) {
  // Two pairs in the first second, then the first pair again: counted only when 60 s have passed.
  // The rate of the closed bucket is counted pairs over active seconds.
  struct Case {
    uint32_t again;
    double rate;
  } cases[] = {{1030, 2.0}, {1059, 2.0}, {1060, 1.5}, {1061, 1.5}};
  for (const auto& c : cases) {
    platform::clock::FakeClock clock;
    auto d = NewDetector(7500, Ts{60}, 10, clock).value();
    d.AddTag("app", "billing", Ts{1000});
    d.AddTag("app", "web", Ts{1000});
    d.AddTag("app", "billing", Ts{c.again});
    d.AddTag("closer", "x", Ts{1080});  // next bucket: closes the one before
    EXPECT_EQ(d.RealRate(), c.rate) << c.again;
  }
}

TEST(TagRate, SizeRefusedAsError) {
  platform::clock::FakeClock clock;
  EXPECT_TRUE(NewDetector(7500, Ts{60}, 8738, clock).has_value());
  auto r = NewDetector(7500, Ts{60}, 8739, clock);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "NewSketch unsupported size");
  EXPECT_FALSE(NewDetector(7500, Ts{60}, 1e300, clock).has_value());
  EXPECT_FALSE(NewDetector(1048589, Ts{60}, 10, clock).has_value());
}

}  // namespace
}  // namespace zr::agents::queries::tagrate
