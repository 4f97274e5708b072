/*
 * Marks executions of queries whose text once matched an RE2 pattern as important and audited. An
 * LRU set of matched ids means the text is searched only for unknown ids. A last-seen sketch of
 * the check second each id was last sampled chooses between SAMPLE and RATELIMITED.
 */
#include "agents/queryagent/filter/audit/audit.h"

namespace zr::agents::queryagent::filter::audit {

Result AuditFilter::Check(Time now, const Event& event, Result result) {
  const uint64_t id = event.QueryID();
  if (!audited_.Refresh(id)) {
    // A text that does not match leaves the result unchanged and the id unremembered.
    if (!RE2::PartialMatch(event.Text(), *pattern_)) return result;
    audited_.Push(id);
  }
  const uint32_t t = CheckSecond(now);
  // A stored second below the current one means no sample yet this second; the update stamps it.
  if (sampled_.Lookup(id) < t) {
    sampled_.Update(id, t);
    return result.With(SAMPLE | IMPORTANT | AUDIT);
  }
  return result.With(IMPORTANT | AUDIT | RATELIMITED);
}

zr::Result<FilterPtr> New(const std::string& pattern, int64_t capacity) {
  RE2::Options opts;
  opts.set_log_errors(false);
  auto re = std::make_unique<RE2>(pattern, opts);
  if (!re->ok()) return Err("Invalid audit pattern: " + re->error());
  if (capacity < 1 || capacity > int64_t{proto::utils::kMaxLruCapacity}) {
    return Err("invalid audited query capacity " + std::to_string(capacity));
  }
  auto sk = core::stats::sketch::lastseen32::NewSketch(kSampledSlots);
  if (!sk) return Err(sk.error());
  return FilterPtr(std::make_shared<AuditFilter>(
      std::move(re), proto::utils::u64lru::New(static_cast<proto::utils::u64lru::IdxType>(capacity)), std::move(*sk)));
}

}  // namespace zr::agents::queryagent::filter::audit
