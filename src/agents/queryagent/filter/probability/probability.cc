#include "agents/queryagent/filter/probability/probability.h"

#include "platform/rand/rand.h"

namespace zr::agents::queryagent::filter::probability {

Result ProbabilityFilter::Check(Time now, const Event& event, Result result) {
  const uint64_t id = event.QueryID();
  const uint32_t t = CheckSecond(now);
  const uint32_t last = sketch_.Lookup(id);
  if (last == t) return result;
  const double gap = static_cast<double>(static_cast<uint32_t>(t - last));
  if (result.Unimportant() && gap < sampleInterval_) return result;
  const double r = platform::rand::Float64();
  if (gap / sampleInterval_ >= 1 - r) {
    if (rateLimitTime_ != t) {
      rateLimitTime_ = t;
      rateLimitRemaining_ = kSamplesPerSecond;
    }
    if (rateLimitRemaining_ > 0) {
      rateLimitRemaining_--;
      result = result.With(SAMPLE);
    }
  }
  sketch_.Update(id, t);
  return result;
}

zr::Result<FilterPtr> New(double sampleInterval, int64_t slots) {
  auto sk = core::stats::sketch::lastseen32::NewSketch(slots);
  if (!sk) return Err(sk.error());
  auto f = std::make_shared<ProbabilityFilter>();
  f->sampleInterval_ = sampleInterval;
  f->sketch_ = std::move(*sk);
  return FilterPtr(std::move(f));
}

}  // namespace zr::agents::queryagent::filter::probability
