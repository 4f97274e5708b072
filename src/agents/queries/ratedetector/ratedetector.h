#pragma once
// The per-second average of a counted quantity over 90-second buckets aligned to Unix time, with
// two decisions: whether the rate has stayed at or above its threshold (HighRate) and whether
// enough time has passed to trust that (Primed). Used by the one task that made it.
#include <cstdint>
#include <string>

#include "platform/clock/clock.h"

namespace zr::agents::queries::ratedetector {

class Detector {
 public:
  static constexpr int64_t kBucketWidth = 90;

  // clock serves Primed; it must outlive the detector.
  explicit Detector(double threshold, platform::clock::Clock& clock = platform::clock::Real());

  // Adds v at Unix second t; the first call in a new bucket closes the one before.
  void Inc(double v, int64_t t);
  bool HighRate() const { return iterationsOverThreshold_ >= 3 && decay_ > -0.5; }
  // The last bucket's rate, held below the threshold until it counts as high.
  double Rate() const;
  double RealRate() const { return previousAvgRate_; }
  bool Primed();
  std::string String() const;

  int64_t IterationsOverThreshold() const { return iterationsOverThreshold_; }
  double Decay() const { return decay_; }

 private:
  double threshold_;
  int64_t startingTime_;
  int64_t currentTime_ = 0;
  double currentValue_ = 0;
  double numSeconds_ = 0;
  double previousAvgRate_ = 0;
  double decay_ = 0;
  int64_t iterationsOverThreshold_ = 0;
  platform::clock::Clock* clock_;
  // Time since creation as Primed has seen the clock move forward: a wall clock stepped back
  // delays nothing beyond the step itself.
  platform::clock::Time lastNow_;
  platform::clock::Duration elapsed_{0};
};

Detector New(double threshold, platform::clock::Clock& clock = platform::clock::Real());

}  // namespace zr::agents::queries::ratedetector
