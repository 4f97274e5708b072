/*
 * Moving-average updates: a fixed-decay average, and a warm-up-then-decay one, picked by age.
 */
#include "ewma/ewma.h"

namespace zr::ewma {
namespace {
constexpr double kSimpleAge = 30;
constexpr double kSimpleDecay = 2 / (kSimpleAge + 1);
}  // namespace

// An average of exactly 0 counts as empty, so the next sample replaces it.
void SimpleEWMA::Add(double x) { value_ = value_ == 0 ? x : x * kSimpleDecay + value_ * (1 - kSimpleDecay); }

void VariableEWMA::Add(double x) {
  if (count_ < kWarmupSamples) {
    value_ += x;
    ++count_;
    return;
  }
  // Ten 1s, then a 4 at decay 1/3: the sum 10 becomes the mean 1, then 2; count_ stays at 11
  // afterwards.
  if (count_ == kWarmupSamples) {
    count_ = kWarmupSamples + 1;
    value_ /= kWarmupSamples;
  }
  value_ = value_ * (1 - decay_) + x * decay_;
}

void VariableEWMA::Set(double x) {
  value_ = x;
  if (count_ <= kWarmupSamples) count_ = kWarmupSamples + 1;
}

std::unique_ptr<MovingAverage> NewMovingAverage(double age) {
  if (age == kSimpleAge) return std::make_unique<SimpleEWMA>();
  return std::make_unique<VariableEWMA>(2 / (age + 1));
}

}  // namespace zr::ewma
