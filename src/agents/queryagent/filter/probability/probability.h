#pragma once
// Samples a query by chance: the longer since its last draw, the likelier, certain after one
// interval; at most one draw per query and second and at most five samples per second in all.
#include <cstdint>

#include "agents/queryagent/filter/filter.h"
#include "core/stats/sketch/lastseen32/lastseen32.h"
#include "platform/error.h"

namespace zr::agents::queryagent::filter::probability {

inline constexpr uint32_t kSamplesPerSecond = 5;

class ProbabilityFilter final : public Filter {
 public:
  Result Check(Time now, const Event& event, Result result) override;

 private:
  friend zr::Result<FilterPtr> New(double sampleInterval, int64_t slots);
  double sampleInterval_ = 0;
  core::stats::sketch::lastseen32::Sketch sketch_;  // check second of each id's last draw
  uint32_t rateLimitTime_ = 0;
  uint32_t rateLimitRemaining_ = 0;
};

// The filter with a sketch of slots; the sketch's error when that size cannot be built.
zr::Result<FilterPtr> New(double sampleInterval, int64_t slots);

}  // namespace zr::agents::queryagent::filter::probability
