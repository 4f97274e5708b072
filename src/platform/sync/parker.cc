#include "platform/sync/parker.h"

#include "platform/sync/futex.h"

namespace zr::platform::sync {
namespace {

// About 3 microseconds: on a busy channel the wake-up usually comes within that, and then
// neither side makes a system call; an idle waiter costs nothing after it.
constexpr int kSpin = 128;

}  // namespace

void Parker::Signal(std::uint32_t bit) {
  std::uint32_t old = state_.fetch_or(bit, std::memory_order_acq_rel);
  if (old & kSleeping) FutexWake(state_);
}

bool Parker::Wait(std::uint32_t mask, const std::chrono::steady_clock::time_point* deadline) {
  std::uint32_t s = state_.load(std::memory_order_acquire);
  for (int i = 0; i < kSpin && !(s & mask); i++) {
    CpuRelax();
    s = state_.load(std::memory_order_acquire);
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
