#pragma once
// Only executed statements can be sampled: prepares, closes, cursor fetches and the metrics
// agent's own tagged statements are dropped; an event without text is unimportant.
#include "agents/queryagent/filter/filter.h"

namespace zr::agents::queryagent::filter::eligible {

class EligibleFilter final : public Filter {
 public:
  Result Check(Time, const Event& event, Result result) override {
    const std::string& action = event.Action();
    if ((action != "query" && action != "execute") || event.IsCursorOp()) return result.With(DROP);
    if (event.TextIsEmpty()) result = result.With(UNIMPORTANT);
    for (const auto& tag : event.Tags()) {
      if (tag.Name == "zropts" && tag.Value == "sampleexplain") return result.With(DROP);
    }
    return result;
  }
};

}  // namespace zr::agents::queryagent::filter::eligible
