#pragma once
// Samples executions slower than a threshold as important; unmeasured ones are unimportant.
#include "agents/queryagent/filter/filter.h"
#include "platform/clock/seconds.h"

namespace zr::agents::queryagent::filter::long_running {

class LongRunningFilter final : public Filter {
 public:
  explicit LongRunningFilter(double thresholdSeconds) {
    const auto least = platform::clock::LeastAboveSeconds(thresholdSeconds);
    above_ = least.has_value();
    least_ = least.value_or(0);
  }
  Result Check(Time, const Event& event, Result result) override {
    const int64_t ns = event.Duration().count();
    // Seconds(ns) > the threshold, as one integer comparison.
    if (above_ && ns >= least_) return result.With(SAMPLE | IMPORTANT);
    // 1000 ns is what the decoder gives an execution without a measured response time.
    if (ns == 0 || ns == 1000) return result.With(UNIMPORTANT);
    return result;
  }

 private:
  int64_t least_ = 0;   // the least duration above the threshold
  bool above_ = false;  // whether any duration is
};

}  // namespace zr::agents::queryagent::filter::long_running
