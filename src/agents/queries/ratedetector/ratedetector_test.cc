#include "agents/queries/ratedetector/ratedetector.h"

#include <gtest/gtest.h>

namespace zr::agents::queries::ratedetector {
namespace {

using namespace std::chrono_literals;
using platform::clock::FakeClock;

constexpr int64_t kT0 = 1609459200;  // a multiple of 90: a bucket starts here

TEST(RateDetector, TwentyPerSecondAgainstTen) {
  FakeClock clock;
  Detector d = New(10, clock);
  EXPECT_EQ(d.String(), "0.00\t0.00\t0\tfalse");
  struct Expect {
    int64_t second;  // seconds after kT0 of the Inc checked after
    double rate, realRate;
    int64_t iterations;
    bool high;
  } expects[] = {
      {0, 0, 0, 0, false},                            // the first call is a bucket change from the empty state
      {89, 0, 0, 0, false},   {90, 9, 20, 0, false},  // the next bucket: 20, reported as threshold - 1
      {180, 9, 20, 1, false}, {270, 9, 20, 2, false}, {360, 20, 20, 3, true},  // only now high
      {450, 20, 20, 4, true},
  };
  int64_t s = 0;
  for (const auto& e : expects) {
    for (; s <= e.second; s++) d.Inc(20, kT0 + s);
    EXPECT_EQ(d.Rate(), e.rate) << e.second;
    EXPECT_EQ(d.RealRate(), e.realRate) << e.second;
    EXPECT_EQ(d.IterationsOverThreshold(), e.iterations) << e.second;
    EXPECT_EQ(d.HighRate(), e.high) << e.second;
  }
  EXPECT_EQ(d.String(), "20.00\t0.00\t4\ttrue");
}

TEST(RateDetector, SameSecondCountsOnce) {
  FakeClock clock;
  Detector d = New(10, clock);
  d.Inc(3, kT0);
  d.Inc(4, kT0);
  d.Inc(0, kT0 + 1);
  d.Inc(0, kT0 + 90);
  EXPECT_EQ(d.RealRate(), 3.5);  // 7 over two active seconds
}

TEST(RateDetector, DecayEndsHighRate) {
  FakeClock clock;
  Detector d = New(10, clock);
  int64_t t = kT0;
  for (int b = 0; b < 5; b++, t += 90) d.Inc(20, t);  // one call per bucket: each bucket averages 20
  ASSERT_TRUE(d.HighRate());
  d.Inc(19, t);  // bucket of 19 closes at the next change
  t += 90;
  d.Inc(19, t);
  EXPECT_LT(d.Decay(), -0.5);
  EXPECT_GE(d.IterationsOverThreshold(), 3);
  EXPECT_FALSE(d.HighRate());
  EXPECT_EQ(d.Rate(), 9) << "held below the threshold while not high";
}

TEST(RateDetector, ThresholdAtOrBelowZero) {
  for (double threshold : {0.0, -5.0}) {
    FakeClock clock;
    Detector d = New(threshold, clock);
    for (int b = 0; b < 4; b++) d.Inc(0, kT0 + 90 * b);
    EXPECT_EQ(d.IterationsOverThreshold(), 4) << threshold;
  }
}

TEST(RateDetector, PrimedWindows) {
  struct Case {
    platform::clock::Duration after;
    bool busy;  // iterationsOverThreshold above 0
    bool primed;
  } cases[] = {
      {0s, false, false},  {179s, false, false}, {180s, false, true}, {359s, false, true},
      {180s, true, false}, {359s, true, false},  {360s, true, true},  {3600s, true, true},
  };
  for (const auto& c : cases) {
    FakeClock clock;
    Detector d = New(10, clock);
    if (c.busy) {
      d.Inc(20, kT0);
      d.Inc(20, kT0 + 90);
      d.Inc(20, kT0 + 180);
      ASSERT_GT(d.IterationsOverThreshold(), 0);
    }
    clock.Advance(c.after);
    EXPECT_EQ(d.Primed(), c.primed) << c.after.count() << " busy " << c.busy;
  }
}

TEST(RateDetector, ClockSteppedBackDelaysPrimingOnlyByNothing) {
  FakeClock clock;
  Detector d = New(10, clock);
  clock.Advance(100s);
  EXPECT_FALSE(d.Primed());
  clock.Advance(-1h);  // wall clock stepped back
  EXPECT_FALSE(d.Primed());
  clock.Advance(80s);
  EXPECT_TRUE(d.Primed()) << "180 s of forward time have passed";
}

}  // namespace
}  // namespace zr::agents::queries::ratedetector
