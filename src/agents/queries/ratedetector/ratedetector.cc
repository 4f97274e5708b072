/*
 * Inc adds to the current 90-second bucket and counts the distinct seconds that had calls. The
 * first call in a new bucket closes the old one into its average rate, its change from the bucket
 * before (decay_), and the run of closed buckets at or above the threshold. Primed adds up forward
 * clock time for warm-up.
 */
#include "agents/queries/ratedetector/ratedetector.h"

#include <chrono>

#include "platform/gofmt/gofmt.h"

namespace zr::agents::queries::ratedetector {

namespace {
int64_t UnixSeconds(platform::clock::Time t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}
// Bucket numbers truncate toward zero, as integer division does.
int64_t Bucket(int64_t t) { return t / Detector::kBucketWidth; }
}  // namespace

Detector::Detector(double threshold, platform::clock::Clock& clock)
    : threshold_(threshold), clock_(&clock), lastNow_(clock.Now()) {
  startingTime_ = UnixSeconds(lastNow_);
}

Detector New(double threshold, platform::clock::Clock& clock) { return Detector(threshold, clock); }

void Detector::Inc(double v, int64_t t) {
  // The first call always lands here, since currentTime_ starts at 0. The run checks the rate
  // closed before this one: buckets of 20 against 10 reach 1 only when the second bucket closes.
  if (Bucket(t) != Bucket(currentTime_)) {
    const double old = previousAvgRate_;
    if (old >= threshold_) {
      iterationsOverThreshold_++;
    } else {
      iterationsOverThreshold_ = 0;
    }
    previousAvgRate_ = numSeconds_ > 0 ? currentValue_ / numSeconds_ : 0;
    decay_ = previousAvgRate_ - old;
    numSeconds_ = 0;
    currentValue_ = 0;
  }
  currentValue_ += v;
  // A second counts once: 3 and 4 at one second, then 0 at the next, give 7 over 2, or 3.5.
  if (currentTime_ < t) numSeconds_ += 1;
  currentTime_ = t;
}

double Detector::Rate() const {
  if (!HighRate() && previousAvgRate_ >= threshold_) return threshold_ - 1;
  return previousAvgRate_;
}

bool Detector::Primed() {
  const auto now = clock_->Now();
  if (now > lastNow_) elapsed_ += now - lastNow_;
  lastNow_ = now;
  // Whole buckets elapsed: under 180 s it is never primed, from 360 s always, and in between only
  // while no run is going.
  const int64_t e = std::chrono::duration_cast<std::chrono::seconds>(elapsed_).count() / kBucketWidth;
  if (e < 2) return false;
  if (e >= 4) return true;
  return iterationsOverThreshold_ == 0;
}

std::string Detector::String() const {
  return platform::gofmt::Sprintf("%0.2f\t%0.2f\t%d\t%v", previousAvgRate_, decay_, iterationsOverThreshold_,
                                  HighRate());
}

}  // namespace zr::agents::queries::ratedetector
