#pragma once
// Turns an event no earlier filter chose for sampling into an explicit drop.
#include "agents/queryagent/filter/filter.h"

namespace zr::agents::queryagent::filter::drop_unsampled {

class DropUnsampledFilter final : public Filter {
 public:
  Result Check(Time, const Event&, Result result) override { return result.Sample() ? result : result.With(DROP); }
};

}  // namespace zr::agents::queryagent::filter::drop_unsampled
