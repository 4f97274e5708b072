/*
 * Turns each tick into one telemetry sample of the API client's counters, read through the read
 * callback. Each sample carries the agent's cumulative request and byte totals, then the
 * per-endpoint byte totals. It also carries the increase since the last sample under the shared
 * agents.all names, as counters. The loop runs on the caller's thread, and the previous totals
 * live only in its locals.
 */
#include "agents/sys/apitraffic.h"

namespace zr::agents::sys {

void GetApiTraffic(const StatsChan& stats, uint64_t hostID, const std::string& agentName, const TickChan& ticks,
                   const std::function<ApiTraffic()>& read, const std::function<void()>& ok) {
  using core::telemetry::ScrubMetricNameComponent;
  const std::string prefix = "agents." + ScrubMetricNameComponent(agentName) + ".api.";
  const std::string reqName = prefix + "total.req_count";
  const std::string bytesName = prefix + "total.bytes_sent";
  // Starting at zero makes the first sample's increase the whole total, for example 10 requests
  // gives a counter of 10.
  uint64_t lastReq = 0, lastBytes = 0;
  while (auto t = ticks->Recv()) {
    const ApiTraffic now = read();
    auto s = core::telemetry::NewSample(
        hostID,
        core::ts::Ts{static_cast<uint32_t>(std::chrono::floor<std::chrono::seconds>(*t).time_since_epoch().count())});
    s.Add(reqName, static_cast<double>(now.Requests), core::telemetry::SpecimenCumulative);
    s.Add(bytesName, static_cast<double>(now.Bytes), core::telemetry::SpecimenCumulative);
    // A total that stays the same or drops adds no counter point and leaves the last value as it
    // was. So after 5600 then 5500, growth is counted again only above 5600.
    if (now.Bytes > lastBytes) {
      s.Add("agents.all.api.total.bytes_sent", static_cast<double>(now.Bytes - lastBytes),
            core::telemetry::SpecimenCounter);
      lastBytes = now.Bytes;
    }
    if (now.Requests > lastReq) {
      s.Add("agents.all.api.total.req_count", static_cast<double>(now.Requests - lastReq),
            core::telemetry::SpecimenCounter);
      lastReq = now.Requests;
    }
    // An endpoint missing from a reading simply gets no point in that sample.
    for (const auto& [seg, bytes] : now.BySegment) {
      s.Add(prefix + ScrubMetricNameComponent(seg) + ".bytes_sent", static_cast<double>(bytes),
            core::telemetry::SpecimenCumulative);
    }
    stats->Send(std::move(s));
    if (ok) ok();
  }
}

}  // namespace zr::agents::sys
