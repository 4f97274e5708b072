#pragma once
// The API-traffic counter: once a second the service client's request and byte totals become a
// telemetry sample (cumulative totals, the increase since the last tick, bytes per endpoint).
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "core/telemetry/telemetry.h"
#include "platform/chan/chan.h"
#include "platform/clock/clock.h"

namespace zr::agents::sys {

struct ApiTraffic {
  uint64_t Requests = 0;
  uint64_t Bytes = 0;
  std::map<std::string, uint64_t> BySegment;  // first path segment to body bytes
};

using StatsChan = std::shared_ptr<platform::chan::Chan<core::telemetry::Sample>>;
using TickChan = std::shared_ptr<platform::chan::Chan<platform::clock::Time>>;

// Runs until ticks is closed. read gives the counters (the API client's GetStats); ok reports
// health on the check-in state after each sample. The send blocks while stats is full.
void GetApiTraffic(const StatsChan& stats, uint64_t hostID, const std::string& agentName, const TickChan& ticks,
                   const std::function<ApiTraffic()>& read, const std::function<void()>& ok);

}  // namespace zr::agents::sys
