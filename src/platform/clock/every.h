#pragma once
// At most once per period, for the log lines that a peer or a retry loop would otherwise repeat
// without end.
#include <atomic>
#include <cstdint>
#include <limits>

#include "platform/clock/clock.h"

namespace zr::platform::clock {

class Every {
 public:
  explicit Every(Duration period) : period_(period) {}
  // True at the first call, then once period has passed since the last true (or when the time
  // went back); safe for concurrent use.
  bool Due(Time now) {
    const int64_t t = now.time_since_epoch().count();
    int64_t last = last_.load(std::memory_order_relaxed);
    for (;;) {
      if (last != kNever && t >= last && t - last < period_.count()) return false;
      if (last_.compare_exchange_weak(last, t, std::memory_order_relaxed)) return true;
    }
  }

 private:
  static constexpr int64_t kNever = std::numeric_limits<int64_t>::min();
  const Duration period_;
  std::atomic<int64_t> last_{kNever};
};

}  // namespace zr::platform::clock
