#pragma once
// Samples executions slower than a threshold as important; unmeasured ones are unimportant.
#include "agents/queryagent/filter/filter.h"

namespace zr::agents::queryagent::filter::long_running {

class LongRunningFilter final : public Filter {
 public:
  explicit LongRunningFilter(double thresholdSeconds) : threshold_(thresholdSeconds) {}
  Result Check(Time, const Event& event, Result result) override {
    const int64_t ns = event.Duration().count();
    const double d = static_cast<double>(ns / 1000000000) + static_cast<double>(ns % 1000000000) / 1e9;
    if (d > threshold_) return result.With(SAMPLE | IMPORTANT);
    // 1000 ns is what the decoder gives an execution without a measured response time.
    if (ns == 0 || ns == 1000) return result.With(UNIMPORTANT);
    return result;
  }

 private:
  double threshold_;
};

}  // namespace zr::agents::queryagent::filter::long_running
