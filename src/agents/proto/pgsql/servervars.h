#pragma once
// Server variables from the metrics agent: log_min_duration_statement becomes the slow-query
// threshold. One channel and one reader task for the process.
#include <memory>

#include "platform/chan/chan.h"

#include "agents/common/common.h"

namespace zr::agents::proto::pgsql {

using MetricAgentDataChanPtr = std::shared_ptr<platform::chan::Chan<common::MetricAgentData>>;

// The process's channel of server variables (512 slots). Its reader task starts with the first
// call and runs until the channel is closed.
const MetricAgentDataChanPtr& MetricAgentDataChan();

// What the reader does with one record.
void applyMetricAgentData(const common::MetricAgentData& d);

}  // namespace zr::agents::proto::pgsql
