#pragma once
// The per-second metric aggregator of the query pipeline: every query event adds to the families
// of its statement, the totals and its dimensions (database, user, client, verb, comment tags);
// once a second the families become one telemetry sample.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "agents/checkin/checkin.h"
#include "agents/proto/query/query.h"
#include "api-client/client.h"
#include "api-client/records.h"
#include "core/polytick/polytick.h"
#include "core/telemetry/telemetry.h"
#include "platform/chan/chan.h"
#include "platform/clock/clock.h"
#include "platform/error.h"

namespace zr::agents::dbagent {

// One comment tag (or dimension) of one query, offered for upload.
struct QueryTag {
  uint64_t Query = 0;
  std::string Key;
  std::string Value;
  bool operator==(const QueryTag&) const = default;
};

using EventChan = std::shared_ptr<platform::chan::Chan<proto::query::QueryEventPtr>>;
using StatsChan = std::shared_ptr<platform::chan::Chan<core::telemetry::Sample>>;
using TickChan = core::polytick::TickChan;
using QueryTagChan = std::shared_ptr<platform::chan::Chan<QueryTag>>;
// Stops a tag name from being extracted from later statements.
using TagBlocker = std::function<void(const std::string& name)>;

// What the metrics loop reads of the configuration, made once by the configuration step
// (MetricsSettingsFromOptions). The loop's caller keeps it across the loop's restarts: tag
// metrics the protection switched off stay off.
struct MetricsSettings {
  uint64_t hostID = 0;
  std::string agentMetricName;   // the agent kind in "agents.<name>." metrics
  std::string dbType;            // the protocol word of error metric names; empty: none
  uint64_t subsampleFactor = 1;  // scale of counts under connection subsampling
  bool disableTagging = false;   // the tag-rate protection may switch it on
  bool disableDbMetrics = false;
  bool disableUserMetrics = false;
  bool disableCallerMetrics = false;
  bool digestMetrics = true;  // digits of database keys become '?'
  bool sendSqlBytes = false;
  bool dryRun = false;
  int64_t maxSampleSlots = 7500;  // size of the tag-rate sketch
  double maxAvgDigestRate = 10;
};

// A service event; the tag-rate protection sets Start, UUID, Host, Type, Metric, Level, Message.
using ServiceEvent = api_client::Event;

// What the metrics loop needs of the service API: one event posted to "/events". Called on the
// loop's own poster task, never on the metrics task.
class EventPoster {
 public:
  virtual ~EventPoster() = default;
  virtual Status Create(const ServiceEvent& e) = 0;
};

// The poster of a service API client: its events service.
std::shared_ptr<EventPoster> ClientPoster(std::shared_ptr<api_client::Client> client);

// Runs the aggregator on settings until tick is closed, or (outside dry-run) until events is closed, after
// sending what was counted since the last sample. blocker, queryTags, api and state may be absent.
// clock drives the quantile throttle, the liveness stamp and the misfire window.
void SampleMetrics(MetricsSettings& settings, EventChan events, StatsChan stats, TickChan tick, TickChan minute,
                   TagBlocker blocker, QueryTagChan queryTags, std::shared_ptr<api_client::Client> api,
                   std::shared_ptr<checkin::State> state, platform::clock::Clock& clock = platform::clock::Real());
// The same with the API reached through poster (tests and tools).
void SampleMetricsWith(MetricsSettings& settings, EventChan events, StatsChan stats, TickChan tick, TickChan minute,
                       TagBlocker blocker, QueryTagChan queryTags, std::shared_ptr<EventPoster> poster,
                       std::shared_ptr<checkin::State> state, platform::clock::Clock& clock = platform::clock::Real());

}  // namespace zr::agents::dbagent
