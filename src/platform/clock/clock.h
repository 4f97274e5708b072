#pragma once
// Time for every loop whose behaviour depends on it. Production code takes a Clock& (normally
// Real()); tests pass a FakeClock and step it, so minutes of schedule run in milliseconds.
#include <time.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <list>
#include <mutex>

#include "platform/sync/lock.h"
#include "platform/sync/parker.h"

namespace zr::platform::clock {

using sync::Parker;

using Duration = std::chrono::nanoseconds;
// Wall-clock time since the Unix epoch.
using Time = std::chrono::sys_time<Duration>;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Time Now() = 0;
  // Blocks until p is woken or this clock reaches deadline. True when p was woken; false means
  // the deadline has passed.
  virtual bool ParkUntil(Parker& p, Time deadline) = 0;

  void Sleep(Duration d) { SleepUntil(Now() + d); }
  void SleepUntil(Time t) {
    Parker p;
    ParkUntil(p, t);
  }
  Duration Since(Time t) { return Now() - t; }
};

// The system's clock.
Clock& Real();
// The system's clock at the resolution of the kernel's tick (a few milliseconds), without the call
// through the clock: for stamps that run per exchange and need no finer one. It reads what the
// kernel stored at its last tick (so it trails by a tick, more while a tick runs late), a few
// nanoseconds, where the precise clock costs some 30 under a hypervisor's clock source.
inline Time SystemNowCoarse() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME_COARSE, &ts);
  return Time(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
}

// A clock that moves only when told. Threads parked on it (Sleep, Select deadlines) wake when Set
// or Advance moves the time to or past their deadline.
class FakeClock : public Clock {
 public:
  // 2021-01-01T00:00:00Z: far from the zero time, which some code treats as "never".
  static constexpr Time kDefaultStart = Time(std::chrono::seconds(1609459200));

  explicit FakeClock(Time start = kDefaultStart) : now_(start) {}
  Time Now() override;
  bool ParkUntil(Parker& p, Time deadline) override;

  void Set(Time t);
  void Advance(Duration d);
  // Threads parked on this clock with a deadline still ahead.
  std::size_t Waiters();
  // Blocks until at least n threads are parked on this clock, so a test can step time only once
  // the code under test is waiting for it.
  void BlockUntilWaiters(std::size_t n);

 private:
  struct Sleeper {
    Parker* parker;
    Time deadline;
  };
  void WakeDue() REQUIRES(mu_);

  platform::sync::BlockingMutex mu_;
  platform::sync::CondVar parked_;  // signalled when a sleeper registers
  Time now_ GUARDED_BY(mu_);
  std::list<Sleeper*> sleepers_ GUARDED_BY(mu_);
};

}  // namespace zr::platform::clock
