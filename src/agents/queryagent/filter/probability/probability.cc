/*
 * Decides a query's draw: a per-second table answers repeats, the sketch holds each id's last
 * drawn second, and one counter caps samples per second.
 */
#include "agents/queryagent/filter/probability/probability.h"

#include "platform/rand/rand.h"

namespace zr::agents::queryagent::filter::probability {

bool ProbabilityFilter::DrawnNow(uint64_t id, uint32_t t) {
  static_assert(kDrawnSlots == 64, "DrawnSlot picks one of 64");
  // A first call or a new second clears the table and answers not drawn.
  if (!drawnStarted_ || drawnSecond_ != t) {
    drawn_.fill(Drawn{});
    drawnSecond_ = t;
    drawnStarted_ = true;
    return false;
  }
  return DrawnThisSecond(id);
}

void ProbabilityFilter::NoteDrawn(uint64_t id) { drawn_[DrawnSlot(id)] = Drawn{id, true}; }

Result ProbabilityFilter::Draw(uint64_t id, uint32_t t, Result result) {
  if (DrawnNow(id, t)) return result;
  const uint32_t last = sketch_.Lookup(id);
  if (last == t) {
    // No slot of id holds less than t, and this second's writes are all of t.
    NoteDrawn(id);
    return result;
  }
  const double gap = static_cast<double>(static_cast<uint32_t>(t - last));
  // Unimportant events drawn less than an interval ago skip the draw and write nothing.
  if (result.Unimportant() && gap < sampleInterval_) return result;
  const double r = platform::rand::Float64();
  // With an interval of 10 and a gap of 5 the draw succeeds when r >= 0.5.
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
  // Recorded even without a sample, so the next gap starts here.
  sketch_.Update(id, t);
  NoteDrawn(id);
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
