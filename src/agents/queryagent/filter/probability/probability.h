#pragma once
// Samples a query by chance: the longer since its last draw, the likelier, certain after one
// interval; at most one draw per query and second and at most five samples per second in all.
#include <array>
#include <cstddef>
#include <cstdint>

#include "agents/queryagent/filter/filter.h"
#include "core/stats/sketch/lastseen32/lastseen32.h"
#include "platform/error.h"

namespace zr::agents::queryagent::filter::probability {

inline constexpr uint32_t kSamplesPerSecond = 5;

class ProbabilityFilter final : public Filter {
 public:
  // A query drawn already in this second passes at once; any other takes the draw's steps.
  Result Check(Time now, const Event& event, Result result) override {
    return CheckIn(CheckSecond(now), event, result);
  }
  // Check for a caller that has the check second already.
  Result CheckIn(uint32_t t, const Event& event, Result result) {
    const uint64_t id = event.QueryID();
    if (drawnStarted_ && drawnSecond_ == t && DrawnThisSecond(id)) return result;
    return Draw(id, t, result);
  }

 private:
  friend zr::Result<FilterPtr> New(double sampleInterval, int64_t slots);
  // The rest of Check: a new second, or a query not drawn in it yet.
  [[gnu::noinline]] Result Draw(uint64_t id, uint32_t t, Result result);
  // The top six bits of a multiplicative hash: one of 64 slots.
  static std::size_t DrawnSlot(uint64_t id) { return static_cast<std::size_t>((id * 0x9E3779B97F4A7C15ull) >> 58); }
  // Whether id is known to have been drawn in drawnSecond_.
  bool DrawnThisSecond(uint64_t id) const {
    const Drawn& d = drawn_[DrawnSlot(id)];
    return d.set && d.id == id;
  }
  // Whether id is known to have been drawn in second t; starts a fresh second when t is new.
  bool DrawnNow(uint64_t id, uint32_t t);
  void NoteDrawn(uint64_t id);

  double sampleInterval_ = 0;
  core::stats::sketch::lastseen32::Sketch sketch_;  // check second of each id's last draw
  // The ids drawn in drawnSecond_, by a hash of the id (a later one takes the slot): a workload
  // repeats a few queries many times a second, and these skip the sketch's seven reads. While
  // the second is unchanged every sketch write is of that second, so such an id's slots all
  // still hold it, exactly what the sketch would answer.
  struct Drawn {
    uint64_t id = 0;
    bool set = false;
  };
  static constexpr std::size_t kDrawnSlots = 64;
  std::array<Drawn, kDrawnSlots> drawn_{};
  uint32_t drawnSecond_ = 0;
  bool drawnStarted_ = false;
  uint32_t rateLimitTime_ = 0;
  uint32_t rateLimitRemaining_ = 0;
};

// The filter with a sketch of slots; the sketch's error when that size cannot be built.
zr::Result<FilterPtr> New(double sampleInterval, int64_t slots);

}  // namespace zr::agents::queryagent::filter::probability
