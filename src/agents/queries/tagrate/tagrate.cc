/*
 * Feeds a rate detector with the tag pairs that a last-seen sketch reports as new or unseen for
 * the threshold. The sketch is keyed by a 64-bit hash of name=value, and NewDetector sizes it.
 */
#include "agents/queries/tagrate/tagrate.h"

#include <algorithm>
#include <cmath>

#include "core/stats/sketch/lastseen/primes.h"
#include "core/stats/sketch/setbyte/setbyte.h"

namespace zr::agents::queries::tagrate {

uint64_t Detector::Key(std::string_view name, std::string_view value) {
  return core::stats::sketch::setbyte::keyTo64(name, "=", value);
}

void Detector::AddKey(uint64_t key, core::ts::Ts now) {
  auto [last, answer] = sketch_.LookupAndUpdate(key, now.v);
  // Counted unless the sketch answers 2 and the pair was last seen after now minus the threshold.
  // With threshold 60 and a sighting at 1000, a repeat at 1059 is skipped (1000 > 999), but one at
  // 1060 counts (1000 <= 1000).
  if (answer != 2 || last <= now.v - timeThreshold_.v) rateDetector_.Inc(1, now.v);
}

Result<Detector> NewDetector(int64_t maxSlots, core::ts::Ts timeThreshold, double rate, platform::clock::Clock& clock) {
  // Beyond the largest sketch the product cannot matter; keep it from overflowing on the way.
  const double twice = std::trunc(2 * rate);
  int64_t bySlots = core::stats::sketch::lastseen::kMaxSize + 1;
  if (std::isfinite(twice) && twice * timeThreshold.v <= static_cast<double>(bySlots)) {
    bySlots = static_cast<int64_t>(twice) * timeThreshold.v;
  }
  auto sketch = core::stats::sketch::lastseen32p::NewSketch(std::max(maxSlots, bySlots));
  if (!sketch) return Err(sketch.error());
  return Detector(std::move(*sketch), ratedetector::New(rate, clock), timeThreshold);
}

}  // namespace zr::agents::queries::tagrate
