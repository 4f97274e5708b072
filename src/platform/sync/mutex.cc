#include "platform/sync/mutex.h"

#include "platform/sync/futex.h"

namespace zr::platform::sync {
namespace {

constexpr int kSpin = 100;

}  // namespace

void Mutex::LockSlow() {
  for (int i = 0; i < kSpin; i++) {
    CpuRelax();
    std::uint32_t c = state_.load(std::memory_order_relaxed);
    if (c == kFree && state_.compare_exchange_weak(c, kLocked, std::memory_order_acquire)) return;
    if (c == kContended) break;  // others sleep already: queue behind them
  }
  // From here on the word says kContended while anyone may sleep, so unlock wakes one.
  while (state_.exchange(kContended, std::memory_order_acquire) != kFree) {
    FutexWait(state_, kContended);
  }
}

void Mutex::WakeOne() { FutexWake(state_, 1); }

}  // namespace zr::platform::sync
