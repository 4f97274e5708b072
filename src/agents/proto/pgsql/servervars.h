#pragma once
// Server variables from the metrics agent: log_min_duration_statement becomes the slow-query
// threshold. One channel and one reader task for the process.
#include <memory>

#include "platform/chan/chan.h"

// TEMPORARY until agents/common lands: its MetricAgentData record.
#if __has_include("agents/common/metricagentdata.h")
#include "agents/common/metricagentdata.h"
#else
#include <cstdint>
#include <string>
namespace zr::agents::common {
using MetricAgentDataType = uint8_t;
inline constexpr MetricAgentDataType MetricAgentVariable = 1;
struct MetricAgentData {
  MetricAgentDataType Type = 0;
  std::string Name;
  std::string Value;
  bool operator==(const MetricAgentData&) const = default;
};
}  // namespace zr::agents::common
#endif

namespace zr::agents::proto::pgsql {

using MetricAgentDataChanPtr = std::shared_ptr<platform::chan::Chan<common::MetricAgentData>>;

// The process's channel of server variables (512 slots). Its reader task starts with the first
// call and runs until the channel is closed.
const MetricAgentDataChanPtr& MetricAgentDataChan();

// What the reader does with one record.
void applyMetricAgentData(const common::MetricAgentData& d);

}  // namespace zr::agents::proto::pgsql
