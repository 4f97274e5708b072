/*
 * Error text or a non-zero warning count wins over the malformed-id check below.
 */
#pragma once
// Samples failed or warned executions as important.
#include "agents/common/common.h"
#include "agents/queryagent/filter/filter.h"

namespace zr::agents::queryagent::filter::query_error {

class ErrorFilter final : public Filter {
 public:
  Result Check(Time, const Event& event, Result result) override {
    if (!event.Error().empty() || event.Warnings() != 0) return result.With(SAMPLE | IMPORTANT);
    // Malformed ids: dropped when the text is empty, otherwise sampled as important.
    if (event.QueryID() == common::MalformedQueryID) {
      return event.TextIsEmpty() ? result.With(DROP) : result.With(SAMPLE | IMPORTANT);
    }
    return result;
  }
};

}  // namespace zr::agents::queryagent::filter::query_error
