#include "platform/sync/parker.h"

#include "platform/sync/futex.h"

namespace zr::platform::sync {
namespace {

// About 3 microseconds: on a busy channel the wake-up usually comes within that, and then
// neither side makes a system call; an idle waiter costs nothing after it.
constexpr int kSpin = 128;
// A thread whose waits keep ending asleep (a consumer woken once per burst of its producer)
// spins less, down to kMinSpin: the spin would only burn its CPU. Every kProbe-th wait spins in
// full, so a thread whose wake-ups come quickly again is back to the full spin soon.
constexpr int kMinSpin = 8;
constexpr unsigned kProbe = 16;
thread_local int spinLimit = kSpin;
thread_local unsigned waits = 0;

}  // namespace

void Parker::Signal(std::uint32_t bit) {
  std::uint32_t old = state_.fetch_or(bit, std::memory_order_acq_rel);
  if (old & kSleeping) FutexWake(state_);
}

bool Parker::Wait(std::uint32_t mask, const std::chrono::steady_clock::time_point* deadline) {
  std::uint32_t s = state_.load(std::memory_order_acquire);
  const int spin = ++waits % kProbe == 0 ? kSpin : spinLimit;
  for (int i = 0; i < spin && !(s & mask); i++) {
    CpuRelax();
    s = state_.load(std::memory_order_acquire);
  }
  if (s & mask) {
    spinLimit = kSpin;
  } else if (spinLimit > kMinSpin) {
    spinLimit /= 2;
  }
  for (;;) {
    if (s & mask) break;
    if (!(s & kSleeping)) {
      if (!state_.compare_exchange_weak(s, s | kSleeping, std::memory_order_acq_rel)) continue;
      s |= kSleeping;
    }
    if (!FutexWait(state_, s, deadline)) {
      s = state_.load(std::memory_order_acquire);
      break;
    }
    s = state_.load(std::memory_order_acquire);
  }
  if (s & kSleeping) state_.fetch_and(~kSleeping, std::memory_order_acq_rel);
  return (s & mask) != 0;
}

}  // namespace zr::platform::sync
