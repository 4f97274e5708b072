#include "platform/clock/clock.h"

#include <algorithm>
#include <limits>

#include "platform/clock/seconds.h"

namespace zr::platform::clock {
namespace {

class RealClock : public Clock {
 public:
  Time Now() override { return std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now()); }
  bool ParkUntil(Parker& p, Time deadline) override {
    for (;;) {
      // Waits run on the monotonic clock; a wall-clock step only moves the deadline's check.
      Duration left = deadline - Now();
      if (left <= Duration::zero()) return p.Woken();
      if (p.ParkUntil(std::chrono::steady_clock::now() + left)) return true;
    }
  }
};

}  // namespace

Clock& Real() {
  static RealClock* clock = new RealClock();  // never destroyed: detached tasks may outlive main
  return *clock;
}

Time FakeClock::Now() {
  platform::sync::MutexLock lock(mu_);
  return now_;
}

bool FakeClock::ParkUntil(Parker& p, Time deadline) {
  Sleeper s{&p, deadline};
  {
    platform::sync::MutexLock lock(mu_);
    if (now_ >= deadline) return p.Woken();
    sleepers_.push_back(&s);
    parked_.notify_all();
  }
  bool woken = p.ParkUntilAlarm();
  platform::sync::MutexLock lock(mu_);
  // WakeDue has removed it when the deadline passed; a wake-up by the event leaves it here.
  auto it = std::find(sleepers_.begin(), sleepers_.end(), &s);
  if (it != sleepers_.end()) sleepers_.erase(it);
  return woken || p.Woken();
}

void FakeClock::WakeDue() {
  for (auto it = sleepers_.begin(); it != sleepers_.end();) {
    if ((*it)->deadline <= now_) {
      (*it)->parker->Alarm();
      it = sleepers_.erase(it);
    } else {
      ++it;
    }
  }
}

void FakeClock::Set(Time t) {
  platform::sync::MutexLock lock(mu_);
  now_ = t;
  WakeDue();
}

void FakeClock::Advance(Duration d) {
  platform::sync::MutexLock lock(mu_);
  now_ += d;
  WakeDue();
}

std::size_t FakeClock::Waiters() {
  platform::sync::MutexLock lock(mu_);
  return sleepers_.size();
}

void FakeClock::BlockUntilWaiters(std::size_t n) {
  platform::sync::UniqueLock lock(mu_);
  while (sleepers_.size() < n) parked_.wait(lock);
}

}  // namespace zr::platform::clock

namespace zr::platform::clock {

std::optional<int64_t> LeastAboveSeconds(double s) {
  int64_t lo = std::numeric_limits<int64_t>::min(), hi = std::numeric_limits<int64_t>::max();
  if (!(Seconds(hi) > s)) return std::nullopt;
  if (Seconds(lo) > s) return lo;
  // Seconds(lo) <= s < Seconds(hi): halve the gap, in unsigned steps that cannot overflow.
  while (static_cast<uint64_t>(hi) - static_cast<uint64_t>(lo) > 1) {
    const int64_t mid = lo + static_cast<int64_t>((static_cast<uint64_t>(hi) - static_cast<uint64_t>(lo)) / 2);
    (Seconds(mid) > s ? hi : lo) = mid;
  }
  return hi;
}

}  // namespace zr::platform::clock
