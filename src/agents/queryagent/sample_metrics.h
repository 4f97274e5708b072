#pragma once
// The agent's own metrics beside the query metrics. Digest tracking: the sampler's outcome codes
// become the agent's sampling counters once a second, and a rate detector watches newly queued
// digests; a rate that stays high raises the protocol's digest level (fewer distinct digests) and
// tells the service once per step. Capture side, one telemetry sample per tick: connection events
// of the sniffers, each device's capture statistics (with the host's byte counters for the first
// one), and login events. Every loop sends on stats (waiting while it is full) unless dry-run, and
// ends when its ticks (or its input) close.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "agents/dbagent/dbagent.h"
#include "agents/proto/pcap/stat/stat.h"
#include "agents/proto/pgsql/settings.h"
#include "agents/proto/tcp/sniffer/connection.h"
#include "agents/proto/tcp/sniffer/sniffer.h"
#include "agents/queryagent/sampler.h"
#include "core/telemetry/telemetry.h"
#include "platform/chan/chan.h"
#include "platform/clock/clock.h"
#include "platform/error.h"

namespace zr::agents::queryagent {

class DigestLevel {
 public:
  virtual ~DigestLevel() = default;
  // One step up, applied; false, with nothing changed, at the highest level.
  virtual bool Increase() = 0;
  // Back to level 0, applied.
  virtual void Reset() = 0;
};

// The level of an agent metric name: "zr_mongo_query", "zr_mysql_query", "zr_pgsql_query" (applied
// to the PostgreSQL decoders' runtime, none without one) or "zr_redis_query"; none for any other name.
std::shared_ptr<DigestLevel> LevelOf(const std::string& agentMetricName,
                                     std::shared_ptr<proto::pgsql::DecoderRuntime> pgsql = nullptr);

// What the agent's own-metric loops read of the configuration, made once by the configuration
// step (OwnMetricsFromSettings).
struct OwnMetricsSettings {
  uint64_t hostID = 0;
  bool dryRun = false;                       // nothing is sent on stats
  std::string agentMetricName;               // the agent kind of the metric names and of the digest level
  double maxAvgDigestRate = 10;              // newly queued digests a second that count as a high rate
  bool autolimitDigestRate = true;           // a high rate raises the digest level
  std::shared_ptr<DigestLevel> digestLevel;  // the level a high rate raises (LevelOf); none: not raised
};
// The settings from the parsed options, as ConfigFromSettings makes the sampler's.
OwnMetricsSettings OwnMetricsFromSettings();

// Counts states until states or tick is closed; each tick sends the counters (unless dry-run) on
// stats, waiting while it is full. Events go to api (may be absent) on a task of their own, so a
// slow service never holds up the counting.
void TrackSamplesDigests(const OwnMetricsSettings& settings, std::shared_ptr<dbagent::EventPoster> api,
                         StateChan states, dbagent::TickChan tick, dbagent::StatsChan stats,
                         platform::clock::Clock& clock = platform::clock::Real());

using StatsChan = std::shared_ptr<platform::chan::Chan<core::telemetry::Sample>>;
using TickChan = std::shared_ptr<platform::chan::Chan<platform::clock::Time>>;
using ConnEventChan = std::shared_ptr<platform::chan::Chan<proto::tcp::sniffer::ConnectionState>>;

// Login event kinds: 0 blocked, 1 failure, anything else other.
using LoginEvent = uint8_t;
using LoginEventChan = std::shared_ptr<platform::chan::Chan<LoginEvent>>;
// The process's login-event channel (64 slots, made by the driver); none once the login loop has
// seen it closed.
LoginEventChan LoginEvents();
void SetLoginEvents(LoginEventChan ch);

// Counts connection events by code (1 to 9; others are ignored) and sends, per tick, their
// cumulative counts and the tracked connections (opened minus closed, never below 0), with what
// the connection handlers lost by reason ("agents.<agent>.decoder.<reason>.tput", those above 0).
void SampleSnifferEvents(const OwnMetricsSettings& settings, const ConnEventChan& events, const TickChan& ticks,
                         const StatsChan& stats);

// What the packet-statistics loop reads; the defaults are the sniffer's.
struct PacketStatsSource {
  std::function<Result<proto::pcap::stat::Stat>()> stats;  // end of data: the sniffer is not running
  std::function<std::pair<uint64_t, uint64_t>()> global;   // request and response bytes of all sniffers
  std::function<bool()> alive;                             // whether the metric aggregator is alive
  uint64_t subsampleFactor = 1;
};
PacketStatsSource SnifferStatsSource(std::shared_ptr<proto::tcp::sniffer::TcpConnectionSniffer> sniffer);

// Per tick, the device's capture statistics; with hostBytes and while the metric aggregator is
// alive also the host's byte counters times the subsample factor. An end of data before the first
// good read skips the tick (the sniffer may not be registered yet); after one it ends the loop.
void SamplePacketStats(const std::string& device, const PacketStatsSource& src, const TickChan& ticks,
                       const StatsChan& stats, uint64_t hostID, bool hostBytes, bool dryRun);
void SamplePacketStats(const std::string& device, std::shared_ptr<proto::tcp::sniffer::TcpConnectionSniffer> sniffer,
                       const TickChan& ticks, const StatsChan& stats, uint64_t hostID, bool hostBytes, bool dryRun);

// Counts login events from LoginEvents() by kind and sends the counts of each tick (then zero).
// When LoginEvents() closes it clears it, closes done (when given) and returns.
void SampleLoginFailureEvents(const TickChan& ticks, const StatsChan& stats, uint64_t hostID, bool dryRun,
                              platform::chan::Signal* done);

// Per tick, the number of connection response times received and their sum in microseconds (a
// time of 0 or less counts as 1 µs).
void SampleSynResponseEvents(const std::shared_ptr<platform::chan::Chan<platform::clock::Duration>>& durations,
                             const TickChan& ticks, const StatsChan& stats, uint64_t hostID, bool dryRun);

}  // namespace zr::agents::queryagent
