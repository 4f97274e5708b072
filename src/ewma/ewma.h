#pragma once
// Exponentially weighted moving averages, used to follow rates such as panics per second.
#include <cstdint>
#include <memory>

namespace zr::ewma {

class MovingAverage {
 public:
  virtual ~MovingAverage() = default;
  virtual void Add(double x) = 0;
  virtual void Set(double x) = 0;
  virtual double Value() const = 0;
};

// The average over about 30 samples (decay 2/31), without warm-up: the first sample is the average.
class SimpleEWMA : public MovingAverage {
 public:
  void Add(double x) override;
  void Set(double x) override { value_ = x; }
  double Value() const override { return value_; }

 private:
  double value_ = 0;
};

// An average with a chosen decay that reads 0 until it has seen 10 samples, then starts from their
// mean. A decay above 1 is taken as 1: beyond it the average would swing sign with every sample.
class VariableEWMA : public MovingAverage {
 public:
  explicit VariableEWMA(double decay) : decay_(decay > 1 ? 1 : decay) {}
  void Add(double x) override;
  void Set(double x) override;
  double Value() const override { return count_ > kWarmupSamples ? value_ : 0; }
  double Decay() const { return decay_; }

 private:
  static constexpr uint8_t kWarmupSamples = 10;
  double decay_;
  double value_ = 0;
  uint8_t count_ = 0;
};

// The average over age samples: a SimpleEWMA for exactly 30, else a VariableEWMA with decay
// 2 / (age + 1).
std::unique_ptr<MovingAverage> NewMovingAverage(double age);

}  // namespace zr::ewma
