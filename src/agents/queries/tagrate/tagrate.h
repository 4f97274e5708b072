#pragma once
// A rate detector fed with the comment-tag pairs (name=value) that are new, or unseen for at
// least the time threshold, as remembered by a last-seen sketch.
#include <cstdint>
#include <string_view>

#include "agents/queries/ratedetector/ratedetector.h"
#include "core/stats/sketch/lastseen32p/lastseen32p.h"
#include "core/ts/ts.h"
#include "platform/error.h"

namespace zr::agents::queries::tagrate {

class Detector {
 public:
  Detector(core::stats::sketch::lastseen32p::Sketch sketch, ratedetector::Detector rate, core::ts::Ts timeThreshold)
      : sketch_(std::move(sketch)), rateDetector_(std::move(rate)), timeThreshold_(timeThreshold) {}

  void AddTag(std::string_view name, std::string_view value, core::ts::Ts now) { AddKey(Key(name, value), now); }
  // The sketch key of the pair name=value, for a caller that sees the same pair often.
  static uint64_t Key(std::string_view name, std::string_view value);
  // AddTag of the pair whose Key is key.
  void AddKey(uint64_t key, core::ts::Ts now);
  bool HighRate() const { return rateDetector_.HighRate(); }
  bool Primed() { return rateDetector_.Primed(); }
  double RealRate() const { return rateDetector_.RealRate(); }

 private:
  core::stats::sketch::lastseen32p::Sketch sketch_;
  ratedetector::Detector rateDetector_;
  core::ts::Ts timeThreshold_;
};

// The sketch is sized max(maxSlots, int(2 x rate) x timeThreshold); a size no sketch can have is
// the error "NewSketch unsupported size".
Result<Detector> NewDetector(int64_t maxSlots, core::ts::Ts timeThreshold, double rate,
                             platform::clock::Clock& clock = platform::clock::Real());

}  // namespace zr::agents::queries::tagrate
