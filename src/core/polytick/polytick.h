#pragma once
// One periodic tick aligned to the wall clock, fanned out to named subscriptions. A subscription's
// channel holds one tick and the ticker never waits for a reader: a tick still unread when the
// next one comes is replaced and counted as dropped. Stopping the ticker closes every
// subscription channel; FinishCh closes once it is stopped and the last subscription has gone,
// which is how the driver waits for its loops to end.
//
// The ticker runs while its handle lives: dropping the last handle stops it and waits for its tick
// task, so the clock it was given only has to outlive the handle.
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "platform/chan/chan.h"
#include "platform/clock/clock.h"

namespace zr::core::polytick {

using platform::clock::Duration;
using platform::clock::Time;
using TickChan = std::shared_ptr<platform::chan::Chan<Time>>;

class Subscriber {
 public:
  virtual ~Subscriber() = default;
  // The tick channel; the first call starts deliveries to it.
  virtual TickChan C() = 0;
  virtual const std::string& Name() const = 0;
  // Closes the channel; the name stays registered until Unsubscribe.
  virtual void Nuke() = 0;
  // For pct 1 to 99, closes the channel once fewer than 100 - pct percent of the recent ticks
  // could be delivered (a run of drops counts once); any other pct turns the rule off.
  virtual void NukeOnDroppedRate(int64_t pct) = 0;
  virtual bool NukedByDroppedRate() = 0;
  // Delivers every period-th tick, the first after period - phase - 1 skipped ones (none when
  // phase is outside 0 .. period-1); a period below 1 pauses deliveries.
  virtual void SetPeriod(int64_t period, int64_t phase) = 0;
  virtual void Unsubscribe() = 0;
};

class Ticker {
 public:
  virtual ~Ticker() = default;
  // Ticks dropped over all subscriptions since the ticker was made.
  virtual int64_t Dropped() = 0;
  // Each registered name's dropped count, and "ticker" with the total.
  virtual std::map<std::string, int64_t> DroppedDetails() = 0;
  // A registration without ticks (its channel is closed at once) that keeps the ticker from
  // finishing until it is unsubscribed.
  virtual std::shared_ptr<Subscriber> DrySubscribe(const std::string& name) = 0;
  virtual platform::chan::Signal FinishCh() = 0;
  virtual bool IsSubscribed(const std::string& name) = 0;
  virtual void Stop() = 0;
  virtual platform::chan::Signal StopCh() = 0;
  virtual bool Stopped() = 0;
  // A subscription of that name; an earlier one of the same name is closed, its dropped count
  // carried over.
  virtual std::shared_ptr<Subscriber> Subscribe(const std::string& name) = 0;
  // Stops the ticker when done closes first. Returns this ticker.
  virtual std::shared_ptr<Ticker> WithContext(platform::chan::Signal done) = 0;
};

// Ticks every period. With offset >= 0 the first tick comes at once at the next instant whose
// Unix nanoseconds modulo period equal offset (a period of 1 s with offset 1 s ticks on whole
// seconds); with a negative offset it ticks every period from the start. A period below 1 ns
// panics in the tick task.
std::shared_ptr<Ticker> New(Duration period, Duration offset, platform::clock::Clock& clock = platform::clock::Real());

}  // namespace zr::core::polytick
