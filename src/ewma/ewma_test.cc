/*
 * Checks the averages' values, which kind NewMovingAverage picks, the decay cap, and that Set ends
 * the warm-up.
 */
#include "ewma/ewma.h"

#include <gtest/gtest.h>

#include <vector>

namespace zr::ewma {
namespace {

struct Case {
  const char* name;
  double age;
  std::vector<double> samples;
  double want;
};

TEST(EwmaTest, Averages) {
  // Worked values: 10·29/31 + 41·2/31 = 12; after the warm-up mean of 1, a 4 at decay 1/3 gives 2,
  // and a further 5 gives 3.
  const std::vector<Case> cases = {
      {"simple: first sample is the average", 30, {10}, 10},
      {"simple: then decays by 2/31", 30, {10, 41}, 12},
      {"variable: warm-up reads 0", 5, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1}, 0},
      {"variable: 11th sample starts from the mean", 5, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 4}, 2},
      {"variable: then keeps decaying", 5, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 4, 5}, 3},
      {"age 1: decay 1, the latest sample", 1, {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 7}, 7},
      // Decay 2/(0.5+1) would be 4/3: each sample would flip the sign of the remainder.
      {"age below 1: decay held at 1", 0.5, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 3, 5}, 5},
      {"age 0: decay held at 1", 0, {2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 6}, 6},
  };
  for (const auto& c : cases) {
    auto avg = NewMovingAverage(c.age);
    for (double x : c.samples) avg->Add(x);
    EXPECT_DOUBLE_EQ(avg->Value(), c.want) << c.name;
  }
}

TEST(EwmaTest, KindAndDecay) {
  EXPECT_NE(dynamic_cast<SimpleEWMA*>(NewMovingAverage(30).get()), nullptr);
  auto five = NewMovingAverage(5);
  ASSERT_NE(dynamic_cast<VariableEWMA*>(five.get()), nullptr);
  EXPECT_DOUBLE_EQ(static_cast<VariableEWMA*>(five.get())->Decay(), 1.0 / 3);
  // 2/1.1 is above 1, so the constructor holds the decay at 1.
  EXPECT_DOUBLE_EQ(VariableEWMA(2 / 1.1).Decay(), 1);
  EXPECT_DOUBLE_EQ(VariableEWMA(0.25).Decay(), 0.25);
}

TEST(EwmaTest, SetEndsWarmup) {
  VariableEWMA v(0.5);
  // Set discards the warm-up sum of 100, replaces it with 4 and ends the warm-up; the next 8 at
  // decay 0.5 gives 6.
  v.Add(100);
  v.Set(4);
  EXPECT_DOUBLE_EQ(v.Value(), 4);
  v.Add(8);
  EXPECT_DOUBLE_EQ(v.Value(), 6);
  SimpleEWMA s;
  s.Set(3);
  EXPECT_DOUBLE_EQ(s.Value(), 3);
}

}  // namespace
}  // namespace zr::ewma
