#pragma once
// Query tag upload: every (query, tag name, value) seen on an execution reaches the service once.
// ProcessTags filters the tags the aggregator offers, remembers in a fixed-size sketch which
// triples it took, gathers the new ones by query and uploads them about once a minute, one upload
// at a time, while counting what it saw each second.
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "agents/dbagent/dbagent.h"
#include "agents/dbagent/settings.h"
#include "api-client/records.h"
#include "api-client/services.h"
#include "platform/clock/clock.h"
#include "platform/error.h"

namespace zr::agents::dbagent {

// Slots of the query-tag channel the aggregator offers to.
inline constexpr std::size_t kQueryTagSlots = 4096;
// Tags one batch may take: from the first upload on, each upload raises it by one step.
inline constexpr int64_t kFirstTagLimit = 300;
inline constexpr int64_t kMaxTagLimit = 3000;
inline constexpr int64_t kTagLimitStep = (kMaxTagLimit - kFirstTagLimit) / 60;
// The longest the final upload at shutdown is waited for, a running upload included.
inline constexpr platform::clock::Duration kFinalTagUploadWait = std::chrono::seconds(3);

// Told of every batch whose upload starts, on the ProcessTags task.
class ResultReporter {
 public:
  virtual ~ResultReporter() = default;
  virtual void Report(std::span<const api_client::Query> queries) = 0;
};

// Writes "Sent tags for %d queries" at DEBUG.
class ResultLogger final : public ResultReporter {
 public:
  void Report(std::span<const api_client::Query> queries) override;
};

// What the tag loop reads of the configuration, made once by the configuration step
// (TagSettingsFromOptions).
struct TagSettings {
  uint64_t hostID = 0;
  int64_t maxTagSlots = 1000000;  // size of the sketch of the tags taken
  bool dryRun = false;            // nothing is uploaded
  TagNameSet allowlist;           // when not empty, the only names taken
  TagNameSet denylist;            // without an allowlist, the names left out
};

using TagBatch = std::unordered_map<uint64_t, std::vector<QueryTag>>;

// One upload record per query id other than 0, its values listed by name in arrival order.
std::vector<api_client::Query> buildPayload(const TagBatch& batch);
// One PUT /queries; true on a 2xx answer. Failures are logged as "can't update tags: ...".
bool sendTags(std::span<const api_client::Query> queries, api_client::QueriesUploader& client);

// Runs on settings until tags or tick is closed, then, within kFinalTagUploadWait, takes the tags offered until
// tags is closed and uploads what it holds once (after a running upload has returned). client and stats may be absent.
// A failed upload's tags go into the next batch ahead of newer ones: while an upload runs, the batch keeps places for
// its tags and refuses the newest instead (not entered as seen, so taken at a later offer). An error when the sketch of
// max-tag-slots cannot be built. uploaded, when given, runs once an upload has handed the token
// back (tests wait on it).
Status ProcessTags(const TagSettings& settings, QueryTagChan tags, TickChan tick,
                   std::shared_ptr<api_client::QueriesUploader> client, ResultReporter& reporter,
                   const std::string& name, StatsChan stats, platform::clock::Clock& clock = platform::clock::Real(),
                   std::function<void()> uploaded = nullptr);

}  // namespace zr::agents::dbagent
