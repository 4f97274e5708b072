/*
 * Drives GetApiTraffic through four queued ticks with scripted readings and checks each sample's
 * host, timestamp, and exact set of points.
 */
#include "agents/sys/apitraffic.h"

#include <gtest/gtest.h>

#include <thread>

namespace zr::agents::sys {
namespace {

using core::telemetry::Sample;

TEST(GetApiTraffic, TotalsDifferencesAndEndpoints) {
  auto stats = platform::chan::Make<Sample>(8);
  auto ticks = platform::chan::Make<platform::clock::Time>(8);
  // Counters at each tick: 10/5000, unchanged, then up; a decrease reports no difference.
  std::vector<ApiTraffic> seq = {{10, 5000, {{"hosts", 4000}, {"queries", 1000}}},
                                 {10, 5000, {{"hosts", 4000}, {"queries", 1000}}},
                                 {12, 5600, {{"hosts", 4600}, {"queries", 1000}}},
                                 {11, 5500, {}}};
  size_t i = 0;
  int oks = 0;
  const platform::clock::Time t0 = platform::clock::FakeClock::kDefaultStart;
  // All ticks are queued and the channel is closed before the call, so GetApiTraffic runs on this
  // thread and returns after the fourth tick. The capacity of 8 holds every sample, so its sends
  // never block.
  for (size_t k = 0; k < seq.size(); k++) ticks->Send(t0 + std::chrono::seconds(k));
  ticks->Close();
  GetApiTraffic(
      stats, 42, "zr-pgsql-query", ticks, [&] { return seq[i++]; }, [&] { oks++; });
  EXPECT_EQ(oks, 4);
  struct Want {
    // Each point name maps to its value and type byte: 'd' is what SpecimenCumulative points
    // carry, and 'c' is what SpecimenCounter points carry.
    std::map<std::string, std::pair<double, uint8_t>> points;
  };
  // The scrubbed agent name, with each '-' turned into '_'.
  const std::string P = "agents.zr_pgsql_query.api.";
  const std::vector<Want> want = {
      {{{P + "total.req_count", {10, 'd'}},
        {P + "total.bytes_sent", {5000, 'd'}},
        {"agents.all.api.total.req_count", {10, 'c'}},
        {"agents.all.api.total.bytes_sent", {5000, 'c'}},
        {P + "hosts.bytes_sent", {4000, 'd'}},
        {P + "queries.bytes_sent", {1000, 'd'}}}},
      {{{P + "total.req_count", {10, 'd'}},
        {P + "total.bytes_sent", {5000, 'd'}},
        {P + "hosts.bytes_sent", {4000, 'd'}},
        {P + "queries.bytes_sent", {1000, 'd'}}}},
      {{{P + "total.req_count", {12, 'd'}},
        {P + "total.bytes_sent", {5600, 'd'}},
        {"agents.all.api.total.req_count", {2, 'c'}},
        {"agents.all.api.total.bytes_sent", {600, 'c'}},
        {P + "hosts.bytes_sent", {4600, 'd'}},
        {P + "queries.bytes_sent", {1000, 'd'}}}},
      {{{P + "total.req_count", {11, 'd'}}, {P + "total.bytes_sent", {5500, 'd'}}}},
  };
  for (size_t k = 0; k < want.size(); k++) {
    // TryRecv is enough because every sample was already sent before this loop.
    auto s = stats->TryRecv();
    ASSERT_TRUE(s.value) << k;
    EXPECT_EQ(s.value->Host, 42u);
    // The expected value is FakeClock's default start in seconds, plus one second per tick.
    EXPECT_EQ(s.value->Timestamp.v, 1609459200u + k);
    std::map<std::string, std::pair<double, uint8_t>> got;
    for (const auto& [n, p] : s.value->Points) got[std::string(n)] = {p.Value, p.Type};
    EXPECT_EQ(got, want[k].points) << k;
  }
}

}  // namespace
}  // namespace zr::agents::sys
