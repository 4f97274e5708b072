#pragma once
// Only executed statements can be sampled: prepares, closes, cursor fetches and the metrics
// agent's own tagged statements are dropped; an event without text is unimportant.
#include <string_view>

#include "agents/queryagent/filter/filter.h"

namespace zr::agents::queryagent::filter::eligible {

class EligibleFilter final : public Filter {
 public:
  Result Check(Time, const Event& event, Result result) override {
    // Views compare the length first and the bytes inline.
    const std::string_view action = event.Action();
    if ((action != std::string_view("query") && action != std::string_view("execute")) || event.IsCursorOp()) {
      return result.With(DROP);
    }
    if (event.TextIsEmpty()) result = result.With(UNIMPORTANT);
    for (const auto& tag : event.Tags()) {
      if (tag.Name == "zropts" && tag.Value == "sampleexplain") return result.With(DROP);
    }
    return result;
  }
};

}  // namespace zr::agents::queryagent::filter::eligible
