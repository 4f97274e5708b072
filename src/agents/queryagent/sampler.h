#pragma once
// The sampler: for every query event it offers the digest to the digest queue (and logs each
// newly queued digest to the CSV query log), runs the sample filter chain, hands a chosen sample
// to the metrics-agent link without blocking, and reports each outcome as a code for digest
// tracking.
#include <cstdint>
#include <memory>
#include <vector>

#include "agents/proto/query/query.h"
#include "agents/queryagent/digests.h"
#include "agents/queryagent/filter/drop_unsampled/drop_unsampled.h"
#include "agents/queryagent/filter/drop_zorvane_queries/drop_zorvane_queries.h"
#include "agents/queryagent/filter/eligible/eligible.h"
#include "agents/queryagent/filter/filter.h"
#include "agents/queryagent/filter/limit/limit.h"
#include "agents/queryagent/filter/long_running/long_running.h"
#include "agents/queryagent/filter/pattern/pattern.h"
#include "agents/queryagent/filter/probability/probability.h"
#include "agents/queryagent/filter/query_error/query_error.h"
#include "agents/queryagent/querylog.h"
#include "api-client/records.h"
#include "platform/chan/chan.h"
#include "platform/clock/clock.h"
#include "platform/error.h"

namespace zr::agents::queryagent {

// Outcome codes, sent per sample and per new digest.
using SampleDigestState = uint8_t;
inline constexpr SampleDigestState SampleSent = 0;
inline constexpr SampleDigestState SampleSendFailed = 1;
inline constexpr SampleDigestState SampleAudit = 2;
inline constexpr SampleDigestState SampleImportant = 3;
inline constexpr SampleDigestState SampleRateLimited = 4;
inline constexpr SampleDigestState SampleDropped = 5;
inline constexpr SampleDigestState DigestQueued = 6;
inline constexpr SampleDigestState DigestDiscarded = 7;

using SamplePtr = std::shared_ptr<api_client::QuerySample>;
using EventChan = std::shared_ptr<platform::chan::Chan<proto::query::QueryEventPtr>>;
using SampleChan = std::shared_ptr<platform::chan::Chan<SamplePtr>>;
using StateChan = std::shared_ptr<platform::chan::Chan<SampleDigestState>>;

// Filters the driver builds once and hands to every sampler: audit, audit-first and debug ids,
// in that order, and the white/black pattern filter. Set before the first sampler starts.
extern std::vector<filter::FilterPtr> ExtraSampleFilters;
extern std::shared_ptr<filter::pattern::PatternFilter> SamplePatternFilter;
// The open CSV query log, or none; the driver flushes it once a second.
extern std::shared_ptr<QueryLog> QueryLogWriter;

// Events of other decoders may carry a plan text.
class QueryEventWithPlan {
 public:
  virtual ~QueryEventWithPlan() = default;
  virtual std::string Plan() const = 0;
};

struct SamplerConfig {
  double sampleMinFamilyTime = 1;  // seconds; 0 or less: no long-running samples
  double sampleInterval = 360;     // seconds; below 1: no probability samples
  int64_t maxSampleSlots = 7500;
  int64_t sampleRateLimit = 120;  // per clock minute; below 1: no limit
  int64_t maxSampleLength = 4096;
  int64_t maxImportantSampleLength = 16384;
  bool dryRun = false;
  uint64_t hostID = 0;
  std::vector<filter::FilterPtr> extraFilters;
  std::shared_ptr<filter::pattern::PatternFilter> patternFilter;
  std::shared_ptr<QueryLog> queryLog;  // none: no rows
  platform::clock::Clock* clock = &platform::clock::Real();
};

// The configuration from the process settings and the driver's filters and query log.
SamplerConfig ConfigFromSettings();

// The chain in its fixed order: eligible, long-running, probability, error, limit, the extra
// filters, drop-unsampled, drop-own-queries, pattern. An error when a sketch cannot be built.
zr::Result<filter::FilterChain> NewSampleChain(const SamplerConfig& cfg);

// The same chain with its own filters called directly, not through a virtual call each: what the
// sampler runs for every event. Check gives what NewSampleChain's chain gives.
class SampleChain {
 public:
  // An error when a sketch cannot be built.
  static zr::Result<SampleChain> New(const SamplerConfig& cfg);
  // Inline: the sampler's loop calls it for every event, and each filter's class is final, so that
  // these calls are inlined as well. A drop ends the chain, as in FilterChain.
  [[gnu::always_inline]] filter::Result Check(filter::Time now, const filter::Event& e) {
    filter::Result r = eligible_->Check(now, e, filter::Result());
    if (r.Drop()) return r;
    if (longRunning_) {
      r = longRunning_->Check(now, e, r);
      if (r.Drop()) return r;
    }
    if (probability_) {
      if (now != lastNow_) {
        lastNow_ = now;
        lastSecond_ = filter::CheckSecond(now);
      }
      r = probability_->CheckIn(lastSecond_, e, r);
      if (r.Drop()) return r;
    }
    r = error_->Check(now, e, r);
    if (r.Drop()) return r;
    if (limit_) {
      r = limit_->Check(now, e, r);
      if (r.Drop()) return r;
    }
    for (const auto& f : extras_) {
      r = f->Check(now, e, r);
      if (r.Drop()) return r;
    }
    r = dropUnsampled_->Check(now, e, r);
    if (r.Drop()) return r;
    r = dropOwn_->Check(now, e, r);
    if (r.Drop() || !pattern_) return r;
    return pattern_->Check(now, e, r);
  }
  // The filters in order, the absent ones left out.
  std::vector<filter::FilterPtr> Filters() const;

 private:
  std::shared_ptr<filter::eligible::EligibleFilter> eligible_;
  std::shared_ptr<filter::long_running::LongRunningFilter> longRunning_;  // absent: none
  std::shared_ptr<filter::probability::ProbabilityFilter> probability_;   // absent: none
  std::shared_ptr<filter::query_error::ErrorFilter> error_;
  std::shared_ptr<filter::limit::LimitFilter> limit_;  // absent: no limit
  std::vector<filter::FilterPtr> extras_;              // without absent ones and DummyFilters
  std::shared_ptr<filter::drop_unsampled::DropUnsampledFilter> dropUnsampled_;
  std::shared_ptr<filter::drop_zorvane_queries::DropZorvaneQueriesFilter> dropOwn_;
  std::shared_ptr<filter::pattern::PatternFilter> pattern_;  // absent: none
  // The check second of the last time seen: the events of a batch share one.
  filter::Time lastNow_{};
  uint32_t lastSecond_ = filter::CheckSecond(filter::Time{});
};

// Runs until events is closed and drained. queue, samples and states may each be absent.
zr::Status SampleStats(const SamplerConfig& cfg, const EventChan& events, DigestQueue* queue, const SampleChan& samples,
                       const StateChan& states, bool markTruncatedDigests);

}  // namespace zr::agents::queryagent
