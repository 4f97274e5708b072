#pragma once
// Keeps the statements the co-located metrics agent issues itself out of the samples.
#include <string_view>

#include "agents/queryagent/filter/filter.h"

namespace zr::agents::queryagent::filter::drop_zorvane_queries {

class DropZorvaneQueriesFilter final : public Filter {
 public:
  Result Check(Time, const Event& event, Result result) override {
    return std::string_view(event.Text()).find("sampleexplain") != std::string_view::npos ? result.With(DROP) : result;
  }
};

}  // namespace zr::agents::queryagent::filter::drop_zorvane_queries
