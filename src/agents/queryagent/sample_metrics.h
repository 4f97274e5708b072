#pragma once
// Digest tracking: the sampler's outcome codes become the agent's sampling counters once a
// second, and a rate detector watches newly queued digests. A rate that stays high raises the
// protocol's digest level (fewer distinct digests) and tells the service once per step.
#include <cstdint>
#include <memory>
#include <string>

#include "agents/dbagent/dbagent.h"
#include "agents/queryagent/sampler.h"
#include "platform/clock/clock.h"

namespace zr::agents::queryagent {

class DigestLevel {
 public:
  virtual ~DigestLevel() = default;
  // One step up, applied; false, with nothing changed, at the highest level.
  virtual bool Increase() = 0;
  // Back to level 0, applied.
  virtual void Reset() = 0;
};

// The level of an agent metric name: "zr_mongo_query", "zr_mysql_query", "zr_pgsql_query" or
// "zr_redis_query"; none for any other name.
std::shared_ptr<DigestLevel> LevelOf(const std::string& agentMetricName);

// Counts states until states or tick is closed; each tick sends the counters (unless dryRun) on
// stats, waiting while it is full. Events go to api (may be absent) on a task of their own, so a
// slow service never holds up the counting.
void TrackSamplesDigests(std::shared_ptr<dbagent::EventPoster> api, StateChan states, dbagent::TickChan tick,
                         dbagent::StatsChan stats, uint64_t host, bool dryRun,
                         platform::clock::Clock& clock = platform::clock::Real());

}  // namespace zr::agents::queryagent
