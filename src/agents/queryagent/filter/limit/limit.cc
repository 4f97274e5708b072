/*
 * Spends one unit of the audited or the other per-minute budget for each important sample,
 * refilling both when the check minute changes and refusing with RATELIMITED once one is empty.
 */
#include "agents/queryagent/filter/limit/limit.h"

#include "log/log.h"

namespace zr::agents::queryagent::filter::limit {

Result LimitFilter::Spend(Time now, const Event& event, Result result) {
  const bool audited = result.Audit();
  uint32_t& counter = audited ? auditedRemaining_ : remaining_;
  const uint32_t m = CheckMinute(now);
  if (last_ != m) {
    last_ = m;
    remaining_ = auditedRemaining_ = max_;
  } else if (counter == 0) {
    log::Debugf("rate limiting sample for %016x/%s", event.QueryID(), event.Action());
    return result.Without(SAMPLE).With(RATELIMITED);
  }
  if (!audited) {
    // A second non-audited sample of one id in the same minute is refused before any budget is
    // spent, and without the log line.
    if (sampled_.Lookup(event.QueryID()) == last_) return result.Without(SAMPLE).With(RATELIMITED);
    sampled_.Update(event.QueryID(), last_);
  }
  counter--;
  return result;
}

zr::Result<FilterPtr> New(int64_t perMinute) {
  // Zero or negative budgets switch the filter off.
  if (perMinute < 1) return FilterPtr(std::make_shared<DummyFilter>());
  if (perMinute > UINT32_MAX) return Err("sample rate limit too large");
  auto sk = core::stats::sketch::lastseen32::NewSketch(perMinute);
  if (!sk) return Err(sk.error());
  auto f = std::make_shared<LimitFilter>();
  f->sampled_ = std::move(*sk);
  f->remaining_ = f->auditedRemaining_ = f->max_ = static_cast<uint32_t>(perMinute);
  return FilterPtr(std::move(f));
}

}  // namespace zr::agents::queryagent::filter::limit
