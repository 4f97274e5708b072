/*
 * Turns configuration into the sample filter chain and runs the sampler loop over query events.
 * ConfigFromSettings gathers the process settings and the driver-set globals into a SamplerConfig.
 * SampleChain::New builds the filters from that config and leaves out those the config switches
 * off. NewSampleChain wraps the same filters in a generic FilterChain. SampleStats reads events in
 * batches and offers each batch's digests to the queue in one call. For each event it then reports
 * the queue outcome, runs the chain and sends any chosen sample without blocking, flushing the
 * batch's outcome codes before it waits for more events.
 */
#include "agents/queryagent/sampler.h"

#include "agents/dbagent/settings.h"
#include "log/log.h"
#include "platform/clock/seconds.h"

namespace zr::agents::queryagent {

// ConfigFromSettings copies these pointers, not the filters, so every config built from settings
// shares the same filter objects and their state.
std::vector<filter::FilterPtr> ExtraSampleFilters;
std::shared_ptr<filter::pattern::PatternFilter> SamplePatternFilter;
std::shared_ptr<QueryLog> QueryLogWriter;

SamplerConfig ConfigFromSettings() {
  SamplerConfig c;
  c.sampleMinFamilyTime = dbagent::SampleMinFamilyTime;
  c.sampleInterval = dbagent::SampleInterval;
  c.maxSampleSlots = dbagent::MaxSampleSlots;
  c.sampleRateLimit = dbagent::SampleRateLimit;
  c.maxSampleLength = dbagent::MaxSampleLength;
  c.maxImportantSampleLength = dbagent::MaxImportantSampleLength;
  c.dryRun = dbagent::DryRun;
  c.hostID = dbagent::HostID;
  c.extraFilters = ExtraSampleFilters;
  c.patternFilter = SamplePatternFilter;
  // The writer is passed on only while the QueryLog setting is non-empty. With the setting empty
  // the config carries no log even if QueryLogWriter is set, and no rows are written.
  if (!dbagent::QueryLog.empty()) c.queryLog = QueryLogWriter;
  return c;
}

zr::Result<SampleChain> SampleChain::New(const SamplerConfig& cfg) {
  SampleChain c;
  c.eligible_ = std::make_shared<filter::eligible::EligibleFilter>();
  // A minimum of 0 or less leaves longRunning_ null, so Check skips that step and Filters leaves
  // it out.
  if (cfg.sampleMinFamilyTime > 0) {
    c.longRunning_ = std::make_shared<filter::long_running::LongRunningFilter>(cfg.sampleMinFamilyTime);
  }
  // Both values must be usable: an interval of 0.5 or a slot count of 0 builds no probability
  // filter. A failed build, such as a slot count too large for its sketch, ends New with that
  // error.
  if (cfg.sampleInterval >= 1 && cfg.maxSampleSlots > 0) {
    auto p = filter::probability::New(cfg.sampleInterval, cfg.maxSampleSlots);
    if (!p) return Err(p.error());
    c.probability_ = std::static_pointer_cast<filter::probability::ProbabilityFilter>(*p);
  }
  c.error_ = std::make_shared<filter::query_error::ErrorFilter>();
  auto lim = filter::limit::New(cfg.sampleRateLimit);
  if (!lim) return Err(lim.error());
  // Below a budget of 1 it is a DummyFilter: no limit.
  c.limit_ = std::dynamic_pointer_cast<filter::limit::LimitFilter>(*lim);
  // Null entries and DummyFilters are skipped so Check makes no call for them. The rest keep their
  // configured order.
  for (const auto& f : cfg.extraFilters) {
    if (f != nullptr && dynamic_cast<filter::DummyFilter*>(f.get()) == nullptr) c.extras_.push_back(f);
  }
  c.dropUnsampled_ = std::make_shared<filter::drop_unsampled::DropUnsampledFilter>();
  c.dropOwn_ = std::make_shared<filter::drop_zorvane_queries::DropZorvaneQueriesFilter>();
  // May be null, in which case Check returns right after dropOwn_.
  c.pattern_ = cfg.patternFilter;
  return c;
}

// The fixed positions come first, then the extras, then the last three, with null members skipped.
// The count therefore runs from 4 (the always-built filters) to 8 plus the number of extras.
std::vector<filter::FilterPtr> SampleChain::Filters() const {
  std::vector<filter::FilterPtr> fs;
  for (const filter::FilterPtr& f :
       {filter::FilterPtr(eligible_), filter::FilterPtr(longRunning_), filter::FilterPtr(probability_),
        filter::FilterPtr(error_), filter::FilterPtr(limit_)}) {
    if (f) fs.push_back(f);
  }
  fs.insert(fs.end(), extras_.begin(), extras_.end());
  for (const filter::FilterPtr& f :
       {filter::FilterPtr(dropUnsampled_), filter::FilterPtr(dropOwn_), filter::FilterPtr(pattern_)}) {
    if (f) fs.push_back(f);
  }
  return fs;
}

zr::Result<filter::FilterChain> NewSampleChain(const SamplerConfig& cfg) {
  auto c = SampleChain::New(cfg);
  if (!c) return Err(c.error());
  // The generic chain holds the very filter objects the SampleChain built. Extras and the pattern
  // filter are the config's own pointers, so two chains built from one config share their state.
  return filter::NewFilterChain(c->Filters());
}

namespace {

// Upper bound on events taken per RecvBatch call. It also sizes the reserved buffers so they do
// not grow inside the loop.
constexpr std::size_t kSampleBatch = 256;
// The status the offer pass gives a blacklisted event, so that the pass over the batch need not ask it again.
constexpr QueueStatus kBlacklisted = 0xFF;

}  // namespace

zr::Status SampleStats(const SamplerConfig& cfg, const EventChan& events, DigestQueue* queue, const SampleChan& samples,
                       const StateChan& states, bool markTruncatedDigests) {
  // Each call builds its own chain, so the fixed filters' state belongs to this sampler, while
  // extras and the pattern filter still come from the shared config.
  auto chain = SampleChain::New(cfg);
  if (!chain) return Err(chain.error());
  // Events are taken in batches: one lock and at most one wake-up for all that arrived at once.
  std::vector<proto::query::QueryEventPtr> batch;
  batch.reserve(kSampleBatch);
  // The codes of a batch go out together, in order, before the next wait for events: handing
  // the tracker one code at a time costs a wake-up of its parked thread per event.
  std::vector<SampleDigestState> codes;
  codes.reserve(5 * kSampleBatch);  // at most five codes per event
  std::vector<DigestQueue::Offer> offers;
  std::vector<std::size_t> offered;  // the index in the batch of each offer
  std::vector<QueueStatus> statuses, offerStatuses;
  offers.reserve(kSampleBatch);
  offered.reserve(kSampleBatch);
  statuses.reserve(kSampleBatch);
  offerStatuses.reserve(kSampleBatch);
  // Codes are collected only when a states channel exists; otherwise every report is a no-op.
  auto report = [&](SampleDigestState code) {
    if (states) codes.push_back(code);
  };
  for (;;) {
    // Flushing at the top also sends the last batch's codes: after the final batch the loop
    // returns here once more before RecvBatch gives 0 on the closed, drained channel.
    if (!codes.empty()) {
      states->SendBatch(codes);
      codes.clear();
    }
    batch.clear();
    if (events->RecvBatch(batch, kSampleBatch) == 0) break;
    // The events of a batch arrived together: one reading of the clock serves them all.
    const platform::clock::Time now = samples ? cfg.clock->Now() : platform::clock::Time{};
    // The batch's digests are offered under one lock of the queue, each event's status kept for
    // its turn below (0: not offered; kBlacklisted: not to be looked at).
    statuses.assign(batch.size(), 0);
    // Under dry-run the queue is untouched, so no digest codes and no query-log rows come out.
    // Statuses then stay 0 and blacklisting is asked per event below.
    const bool offering = queue != nullptr && !cfg.dryRun;
    if (offering) {
      offers.clear();
      offered.clear();
      for (std::size_t i = 0; i < batch.size(); i++) {
        const proto::query::QueryEvent& e = *batch[i];
        if (e.IsBlacklisted()) {
          statuses[i] = kBlacklisted;
          continue;
        }
        const std::string& digest = e.Digest();
        // An event with no digest is not offered: its status stays 0 and it gets no digest code.
        if (digest.empty()) continue;
        offers.push_back({e.QueryID(), digest});
        offered.push_back(i);
      }
      offerStatuses.resize(offers.size());
      // offerStatuses is sized first so the queue writes one status per offer, in offer order, and
      // offered maps each status back to its event.
      queue->QueueQueryDigests(offers, offerStatuses);
      for (std::size_t k = 0; k < offered.size(); k++) statuses[offered[k]] = offerStatuses[k];
    }
    for (std::size_t i = 0; i < batch.size(); i++) {
      const proto::query::QueryEvent& e = *batch[i];
      // When nothing was offered, the first pass never marked blacklisted events, so the event is
      // asked directly.
      if (offering ? statuses[i] == kBlacklisted : e.IsBlacklisted()) continue;
      // Status 0 means the event was not offered in this batch, so no digest code is reported for
      // it.
      if (statuses[i] != 0) {
        switch (const QueueStatus st = statuses[i]) {
          case QueueStatusQueued:
            report(DigestQueued);
            // Only a newly queued digest writes a query-log row; a known one writes none.
            if (cfg.queryLog) logQuery(*cfg.queryLog, e);
            break;
          case QueueStatusKnown: break;
          case QueueStatusFull: report(DigestDiscarded); break;
          default: log::Debugf("Unknown status queueing digest: %v", st);
        }
      }
      // With no samples channel only the digest step runs: no chain check and no result codes.
      if (!samples) continue;
      const filter::Result r = chain->Check(now, e);
      // The flag codes go out in a fixed order before the drop or send code. An important,
      // rate-limited event that is then dropped gives 3, 4, 5.
      if (r.Important()) report(SampleImportant);
      if (r.Audit()) report(SampleAudit);
      if (r.RateLimited()) report(SampleRateLimited);
      if (r.Drop()) {
        report(SampleDropped);
        continue;
      }
      // An event that is neither dropped nor sampled ends here with no further code.
      if (!r.Sample()) continue;
      const uint64_t id = e.QueryID();
      // Query id 0 gets no sample and no send code, though its flag codes were already reported.
      if (id == 0) continue;
      auto s = std::make_shared<api_client::QuerySample>();
      s->Text = e.Text();
      const bool td = markTruncatedDigests && e.DigestIsTruncated();
      const std::size_t limit =
          static_cast<std::size_t>(r.Important() ? cfg.maxImportantSampleLength : cfg.maxSampleLength);
      // The test is strictly greater, so text exactly at the limit is kept whole: 10 bytes with a
      // limit of 10 is not cut.
      const bool longer = s->Text.size() > limit;
      // Truncated is also set when the caller asked for truncated digests to be marked and this
      // digest was cut, even if the text fits. That case keeps the text and logs the second
      // message.
      const bool cut = td || longer;
      const char* kind = r.Important() ? "important query" : "query";
      if (longer) {
        s->Text.resize(limit);
        log::Debugf("Sample text for %s %016x/%s is too long, truncating sample.", kind, id, e.Action());
      } else if (cut) {
        log::Debugf("Sample text for %s %016x/%s was truncated.", kind, id, e.Action());
      } else {
        log::Debugf("capturing sample for %016x/%s db=%q len=%d warn=%t error=%t tags=%d", id, e.Action(), e.Database(),
                    s->Text.size(), e.Warnings() > 0, !e.Error().empty(), e.Tags().size());
      }
      s->Query = id;
      s->Database = e.Database();
      s->User = e.User();
      s->Origin = e.Origin();
      s->ApplicationName = e.ApplicationName();
      s->Host = cfg.hostID;
      // Seconds are floored, so 100.999999999 s after the epoch becomes 100, then narrowed to 32
      // bits.
      s->Ts = static_cast<uint32_t>(std::chrono::floor<std::chrono::seconds>(e.Timestamp().time_since_epoch()).count());
      s->Latency = platform::clock::Seconds(e.Duration().count());
      s->Truncated = cut;
      s->SampleError = e.Error();
      s->SampleWarnings = e.Warnings();
      s->ConnectionId = e.ConnectionId();
      s->TextEmptyReason = e.TextEmptyReason();
      // Plan and Internal are set only for events whose class also derives from these types, and
      // only when the value is non-empty.
      if (const auto* wp = dynamic_cast<const QueryEventWithPlan*>(&e)) {
        if (std::string plan = wp->Plan(); !plan.empty()) s->Plan = std::move(plan);
      }
      if (const auto* wi = dynamic_cast<const proto::query::QueryEventInternal*>(&e)) {
        if (auto m = wi->Internal(); !m.empty()) s->Internal = std::move(m);
      }
      // TrySend does not wait. When the channel has no room the sample is dropped, logged and
      // reported, and the loop goes on to the next event.
      if (samples->TrySend(std::move(s))) {
        report(SampleSent);
      } else {
        log::Debugf("unable to send sample for %016x/%s", id, e.Action());
        report(SampleSendFailed);
      }
    }
  }
  return {};
}

}  // namespace zr::agents::queryagent
