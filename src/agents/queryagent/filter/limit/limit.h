#pragma once
// Caps important samples per clock minute: at most the budget of samples that are not audited
// (one per query id), and separately the budget of audited ones.
#include <cstdint>

#include "agents/queryagent/filter/filter.h"
#include "core/stats/sketch/lastseen32/lastseen32.h"
#include "platform/error.h"

namespace zr::agents::queryagent::filter::limit {

class LimitFilter final : public Filter {
 public:
  // Only important samples count: any other result passes without the budget's steps.
  Result Check(Time now, const Event& event, Result result) override {
    if (!result.Sample() || !result.Important()) return result;
    return Spend(now, event, result);
  }

 private:
  [[gnu::noinline]] Result Spend(Time now, const Event& event, Result result);
  friend zr::Result<FilterPtr> New(int64_t perMinute);
  core::stats::sketch::lastseen32::Sketch sampled_;  // check minute of each id's last sample not audited
  uint32_t last_ = 0;
  uint32_t remaining_ = 0;
  uint32_t auditedRemaining_ = 0;
  uint32_t max_ = 0;
};

// A DummyFilter below a budget of 1; the sketch's error when one of that size cannot be built.
zr::Result<FilterPtr> New(int64_t perMinute);

}  // namespace zr::agents::queryagent::filter::limit
